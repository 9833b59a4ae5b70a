// norvale.cython.permute_rows: reorder the rows of an array in place, with one row of scratch.
//
// The order array itself holds all bookkeeping: the marks of the permutation check, rows of up
// to 8 bytes on their way (gathered into it and given back), or, for wider rows, which
// positions the cycle walk has settled; so nothing grows with the number of rows.
#include <cstddef>
#include <cstdint>

#include "array_glue/kernel_calls.hpp"
#include "array_glue/call_arrays.hpp"
#include "array_glue/permutations.hpp"
#include "array_glue/rows.hpp"
#include "frame/frame.hpp"
#include "kernels/rows/permute.hpp"

using namespace norvale;
using namespace norvale::frame::common;
namespace glue = norvale::array_glue;

namespace {

frame::Name name_array{"array"};
frame::Name name_indices{"indices"};

using IndicesView = View<elem::intp, 1, frame::Access::writable, frame::Contiguity::c_contiguous>;
using ScratchView = View<elem::uint8>;

// np.empty(row size, np.uint8): the one row of scratch.
const glue::ResultSpec tmp_spec{.function = glue::np::empty, .dtype = glue::numpy_dtype(glue::np::uint8), .name = "tmp"};

Result permute_rows_body(frame::FunctionObject &, PyObject *const *args) {
    PyObject *array = args[0], *indices_arg = args[1];

    glue::RowBytes rows;
    if (glue::read_rows(array, glue::DtypeArgument::keyword, rows) < 0) return fail();
    const Py_ssize_t n = rows.length;

    IndicesView indices;
    if (indices.bind(indices_arg) < 0) return fail();
    // The walks never read indices through the rows they move.
    if (glue::check_one_entry_per_row("indices", indices.size(), n) < 0 ||
        frame::refuse_shared_memory(indices.byte_span(), "indices", rows.span(), "the rows of array") < 0)
        return fail();

    glue::CallArrays arrays;
    if (arrays.add(indices, "indices") < 0 || arrays.add(rows.span(), "the rows of array") < 0) return fail();
    ScratchView tmp;
    Ref tmp_ndarray = arrays.make(tmp, tmp_spec, Py_ssize_t(rows.itemsize));
    if (!tmp_ndarray) return fail();

    // The permutation is checked in the same pass without the lock as the reorder that relies on
    // it; nothing moves unless it is a permutation, and the reorder bounds every entry it reads.
    std::intptr_t bad = kernels::permutation_ok;
    if (glue::run_unlocked("indices", [&] {
            kernels::Status status;
            bad = kernels::permute({rows.first, rows.stride}, rows.itemsize, glue::entries(indices), n, tmp.bytes(),
                                   status);
            return status;
        }) < 0)
        return fail();
    if (bad != kernels::permutation_ok)
        return glue::refuse_permutation("indices", bad, glue::entries(indices)[bad], n), fail();
    return Ref::borrow(Py_None);
}

const frame::Name *const parameters[] = {&name_array, &name_indices};
const char *const permute_rows_locals[] = {"base", "data", "length", "stride", "itemsize", "indices_view",
                                           "tmp",  "i",    "j",      "k"};

constexpr frame::FunctionDef permute_rows_def = frame::function_def(
    "permute_rows",
    "permute_rows(array, indices)\n"
    "\n"
    "Reorder the first or only axis of 'array' into the order given by 'indices', without\n"
    "consuming additional input-sized memory. Both arrays are modified in the process: the\n"
    "indices cannot be reused afterwards!\n"
    "\n"
    ":param array: (ndarray) Array to be reordered, ndim=1 or more. The elements of axis 0\n"
    "                        must be either single values or C-contiguous arrays.\n"
    "\n"
    ":param indices: (ndarray, np.intp, ndim=1) Desired order. Must be C-contiguous.",
    frame::parameters<2>(parameters), frame::locals(permute_rows_locals), permute_rows_body);

// import numpy as np, then the C-API binding, then the function.
int module_body(PyObject *globals) {
    if (frame::set_global(globals, "np", frame::import_module("numpy")) < 0) return -1;
    if (frame::bind_numpy_in_body() < 0) return -1;
    return frame::set_global(globals, "permute_rows", frame::make_function(permute_rows_def, globals));
}

}  // namespace

const frame::ModuleConfig frame::this_module = {
    .name = "permute_rows",
    .dotted = "norvale.cython.permute_rows",
    .source = "norvale/cython/permute_rows.cpp",
    .body = module_body,
    .numpy = frame::NumpyBinding::in_body,
};

PyMODINIT_FUNC PyInit_permute_rows() { return PyModuleDef_Init(&frame::module_def); }
