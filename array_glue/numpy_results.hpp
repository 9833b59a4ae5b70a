// Calls into NumPy through the calling module's global `np`, looked up at each call as Python
// code would look it up, so a caller who rebinds `np` changes what the next call makes (the
// results a call makes and their checks: call_arrays.hpp).
#pragma once

#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/view.hpp"

namespace norvale::array_glue {

// The dtype argument: an attribute of `np` (looked up after the function), or a fixed object.
struct Dtype {
    const frame::Name *numpy_attribute;
    PyObject *object;
};
inline Dtype numpy_dtype(const frame::Name &attribute) noexcept { return {&attribute, nullptr}; }
inline Dtype given_dtype(PyObject *object) noexcept { return {nullptr, object}; }

enum class DtypeAs { positional, keyword };

// The attributes of `np` that the modules make their arrays with.
namespace np {
extern frame::Name empty, zeros, frombuffer, prod, intp, uint8, bool_;
}  // namespace np

// np.<attribute> of the calling module's `np`.
frame::Ref numpy_attribute(const frame::Name &attribute) noexcept;

// np.<function>(first, dtype) or np.<function>(first, dtype=dtype): `first` a size, a shape, a
// buffer for np.frombuffer.
frame::Ref call_numpy(const frame::Name &function, Py_ssize_t size, Dtype dtype,
                      DtypeAs as = DtypeAs::positional) noexcept;
frame::Ref call_numpy(const frame::Name &function, PyObject *first, Dtype dtype,
                      DtypeAs as = DtypeAs::positional) noexcept;

}  // namespace norvale::array_glue
