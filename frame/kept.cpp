#include "frame/kept.hpp"

namespace norvale::frame {

namespace {
constinit Constant *first_constant = nullptr;
constinit Constant **last_link = &first_constant;
}  // namespace

// Appended, so that the constants of one file are made in the order they are declared.
Constant::Constant(Maker make) noexcept : make_(make), next_(nullptr) {
    *last_link = this;
    last_link = &next_;
}

PyObject *Constant::made() noexcept {
    if (object_) return object_;
    object_ = make_();
    if (!object_ && !PyErr_Occurred()) PyErr_NoMemory();
    return object_;
}

int Constant::make_all() noexcept {
    for (Constant *constant = first_constant; constant; constant = constant->next_)
        if (!constant->made()) return -1;
    return 0;
}

}  // namespace norvale::frame
