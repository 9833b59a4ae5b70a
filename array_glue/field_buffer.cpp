/*
 * Defines a Python type that exports the memory of a bound view as a read-only buffer.
 * new_field_buffer copies the view, which keeps the view's buffer held, and records the item size,
 * a format letter and up to two axes of shape and strides. get_buffer answers each request from
 * those fields, refusing writable requests and any contiguity the layout lacks. dealloc destroys
 * the copied view by hand. The type itself is made once, at module exec.
 */
#include "array_glue/field_buffer.hpp"

#include <new>

#include "frame/kept.hpp"
#include "frame/module.hpp"

namespace norvale::array_glue {

namespace {

struct FieldBuffer {
    PyObject_HEAD
    frame::BoundView view;
    const char *format;
    Py_ssize_t itemsize;
    int ndim;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

// Walks the axes from last to first; each stride must equal the item size times the extents of the
// later axes. Axes of extent 0 or 1 skip the test. Example: itemsize 1 and shape (3, 4) need
// stride 1 on axis 1 and stride 4 on axis 0.
bool c_contiguous(const FieldBuffer &b) noexcept {
    Py_ssize_t expected = b.itemsize;
    for (int axis = b.ndim - 1; axis >= 0; --axis) {
        if (b.shape[axis] > 1 && b.strides[axis] != expected) return false;
        expected *= b.shape[axis];
    }
    return true;
}

// The same test, walking from the first axis.
bool f_contiguous(const FieldBuffer &b) noexcept {
    Py_ssize_t expected = b.itemsize;
    for (int axis = 0; axis < b.ndim; ++axis) {
        if (b.shape[axis] > 1 && b.strides[axis] != expected) return false;
        expected *= b.shape[axis];
    }
    return true;
}

int get_buffer(PyObject *self, Py_buffer *view, int flags) noexcept {
    auto &b = *reinterpret_cast<FieldBuffer *>(self);
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "the buffer is read-only");
        return -1;
    }
    const bool c = c_contiguous(b), f = f_contiguous(b);
    // A consumer that gets no strides assumes C layout, so a layout that is not C-contiguous is
    // refused unless strides are requested.
    const bool wants_strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    if ((!wants_strides && !c) || ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c) ||
        ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f) ||
        ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c && !f)) {
        PyErr_SetString(PyExc_BufferError, "the buffer does not have the requested contiguity");
        return -1;
    }
    // A view with no bytes still exports a non-null pointer. len then comes from the extents, and
    // is 0 when any axis is empty.
    static char empty[1];
    Py_ssize_t items = 1;
    for (int axis = 0; axis < b.ndim; ++axis) items *= b.shape[axis];
    view->buf = b.view.bytes() ? b.view.bytes() : empty;
    // The exported buffer holds a reference to this object, so the copied view and its memory stay
    // alive until the buffer is released.
    view->obj = Py_NewRef(self);
    view->len = items * b.itemsize;
    view->readonly = 1;
    view->itemsize = b.itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char *>(b.format) : nullptr;
    view->ndim = b.ndim;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? b.shape : nullptr;
    view->strides = wants_strides ? b.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    // The view was built with placement new, so its destructor is run by hand before the memory is
    // freed. Each instance of a heap type holds a reference to its type, which is dropped last.
    reinterpret_cast<FieldBuffer *>(self)->view.~BoundView();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *reduce(PyObject *, PyObject *) noexcept {
    // Pickling is refused with TypeError.
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_methods, methods},
    {Py_bf_getbuffer, reinterpret_cast<void *>(get_buffer)},
    {Py_tp_doc, const_cast<char *>("Read-only buffer over the memory of an array argument.")},
    {0, nullptr},
};

// The buffer type of this module file ("<dotted module>.field_buffer"), made at exec.
PyObject *make_field_buffer_type() noexcept {
    // Static storage that lasts for the process; PyOS_snprintf truncates a dotted name longer than
    // the buffer.
    static char name[160];
    PyOS_snprintf(name, sizeof name, "%s.field_buffer", frame::this_module.dotted);
    PyType_Spec layout = {name, int(sizeof(FieldBuffer)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return PyType_FromSpec(&layout);
}

frame::Constant field_buffer_type{make_field_buffer_type};

}  // namespace

frame::Ref new_field_buffer(const frame::BoundView &view, const frame::ViewDecl &decl) noexcept {
    frame::Ref self = frame::Ref::steal(PyType_GenericAlloc(field_buffer_type.as<PyTypeObject>(), 0));
    if (!self) return {};
    auto *b = reinterpret_cast<FieldBuffer *>(self.get());
    // PyType_GenericAlloc only zero-fills the memory, so the view is copy-constructed in place;
    // the copy holds the caller's buffer for the object's life.
    new (&b->view) frame::BoundView(view);
    const frame::ElementType &element = *decl.type;
    b->itemsize = Py_ssize_t(element.size);
    // "B" for unsigned elements. Otherwise "l" when long has the element's size, else "q".
    // Example: 8-byte elements with a 4-byte long give "q".
    b->format = element.kind == frame::Kind::unsigned_integer ? "B" : (sizeof(long) == element.size ? "l" : "q");
    b->ndim = decl.ndim;
    // Axes past ndim are set to 0.
    for (int axis = 0; axis < 2; ++axis) {
        b->shape[axis] = axis < b->ndim ? view.extent(axis) : 0;
        b->strides[axis] = axis < b->ndim ? view.stride(axis) : 0;
    }
    return self;
}

}  // namespace norvale::array_glue
