// norvale.cython.span_rank: the sort order of byte ranges cut from a 2D byte array, as
// norvale.cython.span_distinct asks for it. The same ranking, with the groups of equal sequences
// the sort finds on its way, is published for span_distinct (array_glue/grouped_ranking.hpp).
#include <cstdint>
#include <memory>
#include <new>

#include "array_glue/byte_ranges.hpp"
#include "array_glue/kernel_calls.hpp"
#include "array_glue/call_arrays.hpp"
#include "frame/frame.hpp"
#include "kernels/spans/spans.hpp"
#include "array_glue/grouped_ranking.hpp"

using namespace norvale;
using namespace norvale::frame::common;
namespace glue = norvale::array_glue;

namespace {

frame::Name name_src{"src"};
frame::Name name_src_indices{"src_indices"};
frame::Name name_starts{"starts"};
frame::Name name_ends{"ends"};

const char span_rank_doc[] =
    "span_rank(const uint8_t[:, :] src, const intp_t[:] src_indices, const intp_t[:] starts, const intp_t[:] ends)\n"
    "\n"
    "Sort order of byte sequences, given source ranges from a 2D byte array.\n"
    "\n"
    "Sequence k is row src_indices[k] of 'src' from column starts[k] up to, not including, column ends[k].\n"
    "Sequences are ordered by their bytes as unsigned values, a proper prefix before the longer sequence;\n"
    "equal sequences keep their input order. Every range must lie inside 'src', else ValueError.\n"
    "\n"
    ":param src: Source array (uint8, ndim=2)\n"
    ":param src_indices: The row indices of 'src' from which to take each sequence.\n"
    ":param starts: Starting column indices of 'src' from which to take each sequence.\n"
    ":param ends: Ending column indices of 'src' from which to take each sequence.\n"
    "\n"
    ":return: New intp array: the indices 0 ... n-1 of the sequences in sorted order.";

using OrderView = frame::View<frame::elem::intp, 1, frame::Access::writable, frame::Contiguity::c_contiguous>;

// np.empty(n, np.intp)
const glue::ResultSpec order_spec{.function = glue::np::empty, .dtype = glue::numpy_dtype(glue::np::intp),
                                  .name = "order_ndarray"};

// A plain call passes no groups to fill (array_glue/grouped_ranking.hpp).
Result rank_body(PyObject *const *args, norvale::array_glue::SortedGroups *sorted) {
    glue::RangeArguments ranges;
    if (ranges.bind(args) < 0) return fail();
    const Py_ssize_t n = ranges.src_indices.size();

    glue::CallArrays arrays;
    if (arrays.add(ranges.src, "the inputs") < 0 || arrays.add(ranges.src_indices, "the inputs") < 0 ||
        arrays.add(ranges.starts, "the inputs") < 0 || arrays.add(ranges.ends, "the inputs") < 0)
        return fail();
    OrderView order_view;
    Ref order_ndarray = arrays.make(order_view, order_spec, n);
    if (!order_ndarray) return fail();

    // The sort marks where sequences change; a plain call gets scratch space for that.
    const bool grouped = sorted && sorted->capacity >= n;
    std::unique_ptr<unsigned char[]> own_starts;
    unsigned char *starts = grouped ? sorted->starts : nullptr;
    if (!starts) {
        own_starts.reset(new (std::nothrow) unsigned char[n > 0 ? std::size_t(n) : 1]);
        if (!own_starts) return PyErr_NoMemory(), fail();
        starts = own_starts.get();
    }
    // The sort checks each range as it reads it, after the last Python code of the call, and
    // stops at the first that does not lie inside src: no order is made then.
    const kernels::RangeSet set = ranges.set();
    std::intptr_t groups = 0;
    kernels::RangeCheck fault;
    if (glue::run_unlocked("the range tables", [&] {
            return kernels::rank_spans(set, n, glue::entries(order_view), starts, grouped ? sorted->heads : nullptr,
                                       groups, fault);
        }) < 0)
        return fail();
    if (fault.fault != kernels::RangeFault::none) return glue::raise_range_fault(set, fault), fail();
    if (grouped) sorted->groups = groups;
    return order_ndarray;
}

Result span_rank_body(frame::FunctionObject &, PyObject *const *args) { return rank_body(args, nullptr); }

const frame::Name *const parameters[] = {&name_src, &name_src_indices, &name_starts, &name_ends};
const char *const span_rank_locals[] = {"order_ndarray", "order_view", "length"};
constexpr frame::FunctionDef span_rank_def = frame::function_def(
    "span_rank", span_rank_doc, frame::parameters<4>(parameters), frame::locals(span_rank_locals), span_rank_body);

// ---- The grouped ranking for span_distinct ------------------------------------------------------

bool owns(PyObject *function) noexcept {
    return Py_TYPE(function) == frame::function_type() &&
           reinterpret_cast<frame::FunctionObject *>(function)->def == &span_rank_def;
}

// A call of span_rank with four positional arguments: the same body behind the same guarded
// entry as the function's own calls (whose argument binding passes four positional arguments
// through as they are).
PyObject *rank_grouped(PyObject *function, PyObject *const *args, norvale::array_glue::SortedGroups &sorted) noexcept {
    const frame::FunctionObject &self = *reinterpret_cast<frame::FunctionObject *>(function);
    sorted.groups = -1;
    return frame::guarded(self.traceback_name, [&]() -> Result { return rank_body(args, &sorted); }, self.def->line);
}

constexpr norvale::array_glue::GroupedRanking grouped_ranking = {owns, rank_grouped};

int module_body(PyObject *globals) {
    if (frame::set_global(globals, "np", frame::import_module("numpy")) < 0) return -1;
    if (frame::set_global(globals, "span_rank", frame::make_function(span_rank_def, globals)) < 0) return -1;
    return norvale::array_glue::publish_grouped_ranking(globals, grouped_ranking);
}

}  // namespace

const frame::ModuleConfig frame::this_module = {
    .name = "span_rank",
    .dotted = "norvale.cython.span_rank",
    .source = "norvale/cython/span_rank.cpp",
    .body = module_body,
};

PyMODINIT_FUNC PyInit_span_rank() { return PyModuleDef_Init(&frame::module_def); }
