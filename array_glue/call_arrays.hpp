// The arrays of one call, and the results it makes through NumPy.
//
// A result is made through the calling module's global `np`, looked up at each call as Python code
// would look it up; a stand-in may return anything, and making a result runs Python code, which
// can change whatever Python can reach. Hence the one rule of every call that makes results:
// - what a result is (its entry count or shape, the spacing of its entries, and that it shares
//   no memory with another array of the call) is checked as it is made: a bound view holds its
//   buffer, so extents and memory stay as checked until the call ends;
// - what a pass relies on in the contents of the caller's arrays (an order that is a
//   permutation, ranges inside src) is checked after the last result made before that pass, and
//   the pass still bounds every entry it reads, since other threads may write the arrays while
//   it runs without the interpreter lock.
#pragma once

#include "array_glue/numpy_results.hpp"
#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/view.hpp"

namespace norvale::array_glue {

// How a call makes one of its results: np.<function>(size or shape, dtype).
struct ResultSpec {
    const frame::Name &function;  // np.empty, np.zeros
    Dtype dtype;
    const char *name;              // in messages, e.g. "inverse_ndarray"
    bool adjacent = true;          // its entries must lie next to each other
    DtypeAs as = DtypeAs::positional;
    bool ndarray_only = false;     // anything but a NumPy array is TypeError "Cannot convert ..."
};

class CallArrays {
public:
    // An array the call reads or writes, under the name that overlap messages give it. It must
    // not share memory with a result made before it (ValueError "<result> must not share memory
    // with <name>"). 0 or -1.
    [[nodiscard]] int add(const frame::ByteSpan &span, const char *name) noexcept;
    [[nodiscard]] int add(const frame::BoundView &view, const char *name) noexcept {
        return add(view.byte_span(), name);
    }

    // np.<function>(count, dtype), bound as `view`: `count` entries sharing memory with no array
    // added before; then added itself. Empty, with the exception set, on failure.
    template <typename V>
    frame::Ref make(V &view, const ResultSpec &spec, Py_ssize_t count) noexcept {
        return make(view, V::decl, spec, count, -1);
    }

    // np.<function>((rows, columns), dtype), bound as `view`, likewise.
    template <typename V>
    frame::Ref make_matrix(V &view, const ResultSpec &spec, Py_ssize_t rows, Py_ssize_t columns) noexcept {
        return make(view, V::decl, spec, rows, columns);
    }

private:
    struct Entry {
        frame::ByteSpan span;
        const char *name;
        bool result;
    };
    // A call names its arrays in its code; more than this many would be a fault of that code,
    // reported as SystemError rather than checking fewer overlaps.
    static constexpr int most = 16;
    Entry arrays_[most];
    int count_ = 0;

    int keep(const frame::ByteSpan &span, const char *name, bool result) noexcept;

    // columns < 0: a vector of `rows` entries.
    frame::Ref make(frame::BoundView &view, const frame::ViewDecl &decl, const ResultSpec &spec, Py_ssize_t rows,
                    Py_ssize_t columns) noexcept;
};

}  // namespace norvale::array_glue
