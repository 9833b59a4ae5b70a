// What a module keeps for the life of the process, each object with one owner, declared where it
// is used.
//
// Module state lives until the process ends: the interpreter never unloads an extension module,
// and a destructor run at exit would release objects after the interpreter is gone. So a Kept
// object is held once and never released.
//
// A Constant is a Kept object that the frame makes at exec, right after the names, for every
// module that links the file declaring it: constants, types and prebuilt tuples are made at
// import, never on first use inside a call, and no module can forget one.
//
//     frame::Constant zero{[]() noexcept { return PyLong_FromLong(0); }};
#pragma once

#include "frame/ref.hpp"

namespace norvale::frame {

class Kept {
public:
    constexpr Kept() noexcept = default;
    Kept(const Kept &) = delete;
    Kept &operator=(const Kept &) = delete;

    PyObject *get() const noexcept { return object_; }
    template <typename T>
    T *as() const noexcept {
        return reinterpret_cast<T *>(object_);
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Holds `object` from now on; a Kept object is set once, and later calls change nothing.
    void keep(Ref object) noexcept {
        if (!object_) object_ = object.release();
    }

protected:
    PyObject *object_ = nullptr;
};

class Constant : public Kept {
public:
    // Makes the object: a new reference, or nullptr with the exception set (without one, the
    // frame reports MemoryError, the one way the interpreter's makers fail silently).
    using Maker = PyObject *(*)() noexcept;

    explicit Constant(Maker make) noexcept;

    // The object, made now if it was not yet: for a constant made from another one.
    PyObject *made() noexcept;

    // Makes every declared constant not yet made (an import retried after a failed exec keeps
    // what the first attempt made). 0, or -1 with the exception set.
    static int make_all() noexcept;

private:
    Maker make_;
    Constant *next_;
};

}  // namespace norvale::frame
