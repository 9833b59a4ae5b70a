/*
 * Calls NumPy through the calling module's global np, looking up the function, and then a dtype
 * attribute when one is named, on every call. The call is np.<function>(first, dtype), with the
 * dtype passed positionally or as a keyword.
 */
#include "array_glue/numpy_results.hpp"

#include "frame/globals.hpp"

namespace norvale::array_glue {

namespace {

frame::Name name_np{"np"};
frame::Name name_dtype{"dtype"};
frame::KeywordName dtype_keyword{name_dtype};

}  // namespace

namespace np {
frame::Name empty{"empty"}, zeros{"zeros"}, frombuffer{"frombuffer"}, prod{"prod"}, intp{"intp"}, uint8{"uint8"},
    bool_{"bool_"};
}  // namespace np

frame::Ref numpy_attribute(const frame::Name &attribute) noexcept { return frame::get_global_attr(name_np, attribute); }

frame::Ref call_numpy(const frame::Name &function, PyObject *first, Dtype dtype, DtypeAs as) noexcept {
    frame::Ref make = numpy_attribute(function);
    if (!make) return {};
    // A fixed dtype object is borrowed, not looked up.
    frame::Ref type = dtype.numpy_attribute ? numpy_attribute(*dtype.numpy_attribute) : frame::Ref::borrow(dtype.object);
    if (!type) return {};
    PyObject *args[] = {first, type.get()};
    // Positional gives two arguments. Keyword passes one positional argument and names the second
    // "dtype" through the kwnames tuple.
    if (as == DtypeAs::positional) return frame::Ref::steal(PyObject_Vectorcall(make.get(), args, 2, nullptr));
    return frame::Ref::steal(PyObject_Vectorcall(make.get(), args, 1, dtype_keyword.tuple()));
}

frame::Ref call_numpy(const frame::Name &function, Py_ssize_t size, Dtype dtype, DtypeAs as) noexcept {
    // The size becomes a Python int first; if that fails, the result is empty with the exception
    // set.
    frame::Ref count = frame::Ref::steal(PyLong_FromSsize_t(size));
    return count ? call_numpy(function, count.get(), dtype, as) : frame::Ref();
}

}  // namespace norvale::array_glue
