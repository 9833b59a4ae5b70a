/*
 * Imports the Python and NumPy types the modules build on and checks each one's instance size
 * against the size these headers were compiled with, before any code relies on their layout.
 * import_numpy_types walks a fixed table of sixteen expectations through import_checked_type and
 * keeps each type in `imported` for the life of the process. numpy_ndarray_type hands out the kept
 * ndarray once the walk has reached it.
 */
#include "frame/type_imports.hpp"

#include <cstddef>
#include <numpy/ufuncobject.h>
#include <string_view>

#include "frame/kept.hpp"
#include "frame/messages.hpp"
#include "frame/ref.hpp"

namespace norvale::frame {

namespace {

// The ndarray and abstract scalar entries ask only for a bare object header, so any type whose
// instances are at least that large passes.
constexpr Py_ssize_t object_size = sizeof(PyObject);
constexpr Py_ssize_t object_alignment = alignof(PyObject);

// numpy.broadcast: the dimensions block alone, or with the iterator table after it.
constexpr Py_ssize_t broadcast_dimensions_size = offsetof(PyArrayMultiIterObject, iters);

// Must equal the number of rows in the table in import_numpy_types; a static_assert there holds
// the two together.
constexpr int imported_count = 16;
// The imported types, kept for the life of the process as the module's other state.
constinit Kept imported[imported_count];
constinit const Kept *ndarray = nullptr;  // the entry of numpy.ndarray

}  // namespace

PyTypeObject *import_checked_type(const ExpectedType &expected) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule(expected.module));
    if (!module) return nullptr;
    Ref object = Ref::steal(PyObject_GetAttrString(module.get(), expected.name));
    if (!object) return nullptr;
    if (!PyType_Check(object.get())) {
        PyErr_Format(PyExc_TypeError, message::not_a_type, expected.module, expected.name);
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(object.get());
    Py_ssize_t basic = type->tp_basicsize;
    Py_ssize_t item = type->tp_itemsize;
    // A variable-size type counts at least one aligned item: with tp_basicsize 16, tp_itemsize 1
    // and alignment 8, the size compared is 16 + 8 = 24.
    if (item && item < expected.alignment) item = expected.alignment;
    if (basic + item < expected.size) {
        PyErr_Format(PyExc_ValueError, message::size_changed, expected.module, expected.name, expected.size,
                     basic + item);
        return nullptr;
    }
    // Only the fixed part is compared for the warning, and a warning that the warnings filter
    // turns into an error fails the import.
    if (expected.larger == Larger::warn && basic > expected.size) {
        char text[200];
        PyOS_snprintf(text, sizeof text, message::size_changed, expected.module, expected.name, expected.size, basic);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 0) < 0) return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(object.release());
}

int import_numpy_types(BroadcastLayout broadcast) noexcept {
    // With dimensions_only the needed size ends at the offset of `iters`, so the iterator table
    // after it need not be there.
    const Py_ssize_t broadcast_size = broadcast == BroadcastLayout::with_iterators
                                          ? Py_ssize_t(sizeof(PyArrayMultiIterObject))
                                          : broadcast_dimensions_size;
    const ExpectedType table[] = {
        {"builtins", "type", sizeof(PyHeapTypeObject), alignof(PyHeapTypeObject), Larger::warn},
        {"numpy", "dtype", sizeof(PyArray_Descr), alignof(PyArray_Descr), Larger::accept},
        {"numpy", "flatiter", sizeof(PyArrayIterObject), alignof(PyArrayIterObject), Larger::accept},
        {"numpy", "broadcast", broadcast_size, alignof(PyArrayMultiIterObject), Larger::accept},
        {"numpy", "ndarray", object_size, object_alignment, Larger::accept},
        {"numpy", "generic", object_size, object_alignment, Larger::warn},
        {"numpy", "number", object_size, object_alignment, Larger::warn},
        {"numpy", "integer", object_size, object_alignment, Larger::warn},
        {"numpy", "signedinteger", object_size, object_alignment, Larger::warn},
        {"numpy", "unsignedinteger", object_size, object_alignment, Larger::warn},
        {"numpy", "inexact", object_size, object_alignment, Larger::warn},
        {"numpy", "floating", object_size, object_alignment, Larger::warn},
        {"numpy", "complexfloating", object_size, object_alignment, Larger::warn},
        {"numpy", "flexible", object_size, object_alignment, Larger::warn},
        {"numpy", "character", object_size, object_alignment, Larger::warn},
        {"numpy", "ufunc", sizeof(PyUFuncObject), alignof(PyUFuncObject), Larger::accept},
    };
    static_assert(sizeof table / sizeof table[0] == imported_count);
    for (int i = 0; i < imported_count; ++i) {
        // Entries kept by an earlier call are skipped, so an exec retried after a failure imports
        // only the types still missing.
        if (!imported[i]) imported[i].keep(Ref::steal(reinterpret_cast<PyObject *>(import_checked_type(table[i]))));
        if (!imported[i]) return -1;
        if (std::string_view(table[i].name) == "ndarray") ndarray = &imported[i];
    }
    return 0;
}

PyTypeObject *numpy_ndarray_type() noexcept { return ndarray ? ndarray->as<PyTypeObject>() : nullptr; }

}  // namespace norvale::frame
