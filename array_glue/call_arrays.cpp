/*
 * Records every array one call uses, with its byte span and whether the call made it, so overlap
 * checks run against the right earlier arrays. A caller's array passed to add is compared only
 * with results already made. A result from make is checked for type, size and spacing, then
 * compared with every array recorded before it, and is recorded itself. Every recorded array,
 * input or result, goes into one fixed table through keep.
 */
#include "array_glue/call_arrays.hpp"

#include "array_glue/messages.hpp"
#include "frame/type_imports.hpp"

namespace norvale::array_glue {

namespace {

int check_ndarray(PyObject *made) noexcept {
    if (PyObject_TypeCheck(made, frame::numpy_ndarray_type())) return 0;
    PyErr_Format(PyExc_TypeError, message::cannot_convert, Py_TYPE(made)->tp_name, frame::numpy_ndarray_type()->tp_name);
    return -1;
}

// Example: count 3 with 8-byte items needs extent 3 and stride 8. With zero or one entry there is
// no spacing between entries, so any stride passes.
int check_entries(const frame::BoundView &result, Py_ssize_t count, const ResultSpec &spec) noexcept {
    if (result.extent(0) != count) {
        PyErr_Format(PyExc_ValueError, message::wrong_entry_count, spec.name, count, result.extent(0));
        return -1;
    }
    if (spec.adjacent && count > 1 && result.stride(0) != result.item_size()) {
        PyErr_Format(PyExc_ValueError, message::not_contiguous, spec.name);
        return -1;
    }
    return 0;
}

int check_shape(const frame::BoundView &result, Py_ssize_t rows, Py_ssize_t columns, const ResultSpec &spec) noexcept {
    if (result.extent(0) == rows && result.extent(1) == columns) return 0;
    PyErr_Format(PyExc_ValueError, message::wrong_shape, spec.name, rows, columns, result.extent(0), result.extent(1));
    return -1;
}

}  // namespace

int CallArrays::keep(const frame::ByteSpan &span, const char *name, bool result) noexcept {
    // A full table fails the call rather than dropping an entry, which would skip that entry's
    // overlap checks.
    if (count_ == most) {
        PyErr_SetString(PyExc_SystemError, message::too_many_arrays);
        return -1;
    }
    arrays_[count_++] = {span, name, result};
    return 0;
}

int CallArrays::add(const frame::ByteSpan &span, const char *name) noexcept {
    // Only results are compared, so two caller arrays may share memory with each other. The result
    // is named first, giving "<result> must not share memory with <name>".
    for (int i = 0; i < count_; ++i)
        if (arrays_[i].result && frame::refuse_shared_memory(arrays_[i].span, arrays_[i].name, span, name) < 0)
            return -1;
    return keep(span, name, false);
}

frame::Ref CallArrays::make(frame::BoundView &view, const frame::ViewDecl &decl, const ResultSpec &spec,
                            Py_ssize_t rows, Py_ssize_t columns) noexcept {
    frame::Ref made;
    // A negative column count selects the vector form, which takes a size; otherwise the shape is
    // passed as a (rows, columns) tuple.
    if (columns < 0) {
        made = call_numpy(spec.function, rows, spec.dtype, spec.as);
    } else {
        frame::Ref shape = frame::Ref::steal(Py_BuildValue("(nn)", rows, columns));
        if (shape) made = call_numpy(spec.function, shape.get(), spec.dtype, spec.as);
    }
    // Binding comes before the extent checks because extents and strides are read from the bound
    // view, and the view then holds the buffer.
    if (!made || (spec.ndarray_only && check_ndarray(made.get()) < 0) || view.bind(made.get(), decl) < 0) return {};
    if ((columns < 0 ? check_entries(view, rows, spec) : check_shape(view, rows, columns, spec)) < 0) return {};
    const frame::ByteSpan span = view.byte_span();
    // Unlike add, this compares with every earlier entry, inputs and results alike.
    for (int i = 0; i < count_; ++i)
        if (frame::refuse_shared_memory(span, spec.name, arrays_[i].span, arrays_[i].name) < 0) return {};
    if (keep(span, spec.name, true) < 0) return {};
    return made;
}

}  // namespace norvale::array_glue
