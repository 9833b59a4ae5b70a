// norvale.cython.span_distinct: the distinct byte sequences among ranges cut from a 2D byte
// array, as the rows of a zero-padded byte matrix, with the row of every range.
//
// The sort order comes from norvale.cython.span_rank; the runs of equal sequences in it are found
// with the comparator of norvale.cython.span_order, bound natively at import. When the global
// span_rank is still span_rank's own function and nothing but NumPy's own code runs before the
// passes, the runs are the ones span_rank's sort found, and both passes run without the lock.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "array_glue/byte_ranges.hpp"
#include "array_glue/call_arrays.hpp"
#include "array_glue/field_buffer.hpp"
#include "array_glue/grouped_ranking.hpp"
#include "array_glue/kernel_calls.hpp"
#include "array_glue/permutations.hpp"
#include "frame/frame.hpp"
#include "kernels/memory/buffers.hpp"
#include "kernels/rows/permutation_check.hpp"
#include "kernels/spans/span_group.hpp"
#include "span_order.hpp"

using namespace norvale;
using namespace norvale::frame::common;
namespace glue = norvale::array_glue;
namespace contract = norvale::span_order;

namespace {

constexpr char order_too_short[] = "span_rank returned an order of %zd entries for %zd ranges";
constexpr char cannot_import_name[] = "cannot import name %S";

frame::Name name_span_rank{"span_rank"};
frame::Name name_src{"src"};
frame::Name name_src_indices{"src_indices"};
frame::Name name_starts{"starts"};
frame::Name name_ends{"ends"};
frame::Name name_module_name{"__name__"};
frame::Name name_np{"np"};
frame::Builtin builtin_bool{"bool"};

// Bound from span_order at import, kept for the process.
frame::Kept context_type;
contract::Comparator span_order = nullptr;
// span_rank's grouped ranking, when the span_rank imported at import is the real module.
const norvale::array_glue::GroupedRanking *grouped_ranking = nullptr;

// NumPy as the module body imported it. While the global np is that module, its attributes that
// make the results are the ones it had then, and bool is the built-in type, making the results
// runs no Python code.
class PlainNumpy {
public:
    int keep(PyObject *numpy) noexcept {
        module_.keep(Ref::borrow(numpy));
        PyObject *dict = PyModule_Check(numpy) ? PyModule_GetDict(numpy) : nullptr;
        for (int i = 0; i < count; ++i)
            if (dict) attributes_[i].keep(Ref::borrow(PyDict_GetItemWithError(dict, names_[i]->object())));
        return PyErr_Occurred() ? -1 : 0;
    }

    // Reads dicts only, so it runs no Python code itself.
    bool holds() const noexcept {
        PyObject *np = PyDict_GetItemWithError(frame::module_dict(), name_np.object());
        bool plain = np && np == module_.get() && PyModule_Check(np) &&
                     builtin_bool.object() == reinterpret_cast<PyObject *>(&PyBool_Type);
        for (int i = 0; i < count && plain; ++i)
            plain = attributes_[i] && PyDict_GetItemWithError(PyModule_GetDict(np), names_[i]->object()) == attributes_[i].get();
        PyErr_Clear();
        return plain;
    }

private:
    static constexpr int count = 4;
    const frame::Name *const names_[count] = {&glue::np::empty, &glue::np::zeros, &glue::np::intp, &glue::np::uint8};
    frame::Kept module_;
    frame::Kept attributes_[count];
};
PlainNumpy plain_numpy;

// ---- Import-time binding to span_order and span_rank ------------------------------------------

// The imported type must be at least as large as the layout this module was built with; a
// larger one is allowed with a RuntimeWarning.
int import_from_span_order() {
    context_type.keep(Ref::steal(reinterpret_cast<PyObject *>(frame::import_checked_type(
        {contract::module_name, contract::context_type_name, sizeof(contract::ByteRangesContext),
         alignof(contract::ByteRangesContext), frame::Larger::warn}))));
    if (!context_type) return -1;
    span_order = contract::import_comparator();
    return span_order ? 0 : -1;
}

// from .span_rank import span_rank: a loaded module that has the name is used as it is;
// otherwise the import system imports it. Without the attribute, a loaded submodule of that
// name is taken instead.
Ref import_span_rank(PyObject *globals) {
    PyObject *modules = PyImport_GetModuleDict();
    Ref full_name = Ref::steal(PyUnicode_FromString("norvale.cython.span_rank"));
    if (!full_name) return {};
    Ref module = Ref::borrow(PyDict_GetItemWithError(modules, full_name.get()));
    if (!module && PyErr_Occurred()) return {};
    if (module) {
        Ref found = Ref::steal(PyObject_GetAttr(module.get(), name_span_rank.object()));
        if (found) return found;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
        module.reset();
    }
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name_span_rank.object()));
    if (!fromlist) return {};
    module = Ref::steal(PyImport_ImportModuleLevelObject(name_span_rank.object(), globals, nullptr, fromlist.get(), 1));
    if (!module) return {};
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name_span_rank.object()));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttr(module.get(), name_module_name.object()));
    if (module_name) {
        Ref submodule_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name_span_rank.object()));
        if (!submodule_name) return {};
        PyObject *submodule = PyDict_GetItemWithError(modules, submodule_name.get());
        if (submodule) return Ref::borrow(submodule);
        if (PyErr_Occurred()) return {};
    } else {
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ImportError, cannot_import_name, name_span_rank.object());
    return {};
}

// ---- span_distinct ----------------------------------------------------------------------------

const char span_distinct_doc[] =
    "span_distinct(const uint8_t[:, :] src, const intp_t[:] src_indices, const intp_t[:] starts, const intp_t[:] "
    "ends)\n"
    "\n"
    "Find unique sequences of bytes, given source ranges from a 2D byte array.\n"
    "\n"
    ":param src: Source array (uint8, ndim=2)\n"
    ":param src_indices: The row indices of 'src' from which to take each sequence.\n"
    ":param starts: Starting column indices of 'src' from which to take each sequence.\n"
    ":param ends: Ending column indices of 'src' from which to take each sequence.\n"
    "\n"
    ":return: Unique sequences, and indices into this array for each input sequence.";

// The results: np.empty(n, bool) for the flags, np.empty(n, np.intp) for the inverse,
// np.zeros((num_unique, columns), np.uint8) for the distinct sequences.
const glue::ResultSpec inverse_spec{.function = glue::np::empty, .dtype = glue::numpy_dtype(glue::np::intp),
                                    .name = "inverse_ndarray"};
const glue::ResultSpec unique_spec{.function = glue::np::zeros, .dtype = glue::numpy_dtype(glue::np::uint8),
                                   .name = "unique_ndarray"};

using WritableBytes = View<elem::uint8, 1, frame::Access::writable, frame::Contiguity::c_contiguous>;
using WritableIndices = View<elem::intp, 1, frame::Access::writable, frame::Contiguity::c_contiguous>;
using WritableMatrix = View<elem::uint8, 2, frame::Access::writable, frame::Contiguity::c_contiguous>;

Result span_distinct_body(frame::FunctionObject &, PyObject *const *args) {
    glue::RangeArguments ranges;
    if (ranges.bind(args) < 0) return fail();
    const Py_ssize_t length = ranges.src_indices.size();

    // span_rank and the context see read-only buffers over the bound memory.
    Ref src_buffer = glue::new_field_buffer(ranges.src), src_indices_buffer = glue::new_field_buffer(ranges.src_indices),
        starts_buffer = glue::new_field_buffer(ranges.starts), ends_buffer = glue::new_field_buffer(ranges.ends);
    if (!src_buffer || !src_indices_buffer || !starts_buffer || !ends_buffer) return fail();
    PyObject *buffers[] = {src_buffer.get(), src_indices_buffer.get(), starts_buffer.get(), ends_buffer.get()};
    Ref rank = frame::get_global(name_span_rank);
    if (!rank) return fail();
    // span_rank's own function is called through its grouped ranking: the same call, which also
    // tells where the sequences change in the order it returns, and where each one lies.
    // (Buffers advised onto huge pages: for 10^6 distinct sequences the heads fill 8 MB.)
    kernels::Buffer<unsigned char> sorted_starts;
    kernels::Buffer<kernels::SpanPlace> sorted_heads;
    norvale::array_glue::SortedGroups sorted_groups{nullptr, nullptr, length};
    Ref order;
    if (grouped_ranking && grouped_ranking->owns(rank.get())) {
        const std::size_t entries = length > 0 ? std::size_t(length) : 1;
        if (!sorted_starts.allocate(entries) || !sorted_heads.allocate(entries)) return PyErr_NoMemory(), fail();
        sorted_groups.starts = sorted_starts.get();
        sorted_groups.heads = sorted_heads.get();
        order = Ref::steal(grouped_ranking->rank(rank.get(), buffers, sorted_groups));
    } else {
        order = Ref::steal(PyObject_Vectorcall(rank.get(), buffers, 4, nullptr));
    }
    if (!order) return fail();
    Ref ctx = Ref::steal(PyObject_Vectorcall(context_type.get(), buffers, 4, nullptr));
    if (!ctx) return fail();
    WritableIndices order_view;
    if (order_view.bind(order.get()) < 0) return fail();

    glue::CallArrays arrays;
    if (arrays.add(ranges.src, "src") < 0 || arrays.add(ranges.src_indices, "src_indices") < 0 ||
        arrays.add(ranges.starts, "starts") < 0 || arrays.add(ranges.ends, "ends") < 0 ||
        arrays.add(order_view, "order") < 0)
        return fail();
    // Settled: the order and its groups came from span_rank's sort, the order is a NumPy array
    // (binding it ran no Python code), and making the results will run none either. Then what
    // the sort checked (every range inside src, the order a permutation of n entries) still
    // holds at the passes, and only another thread could have changed it since.
    const bool settled = sorted_groups.groups >= 0 && Py_TYPE(order.get()) == frame::numpy_ndarray_type() &&
                         order_view.size() == length && plain_numpy.holds();
    const glue::ResultSpec diff_spec{.function = glue::np::empty, .dtype = glue::given_dtype(builtin_bool.object()),
                                     .name = "diff_ndarray"};
    WritableBytes diff_view;
    Ref diff_ndarray = arrays.make(diff_view, diff_spec, length);
    if (!diff_ndarray) return fail();
    WritableIndices inverse_view;
    Ref inverse_ndarray = arrays.make(inverse_view, inverse_spec, length);
    if (!inverse_ndarray) return fail();

    const kernels::RangeSet set = ranges.set();
    const kernels::intp_entry *sorted = glue::entries(order_view);
    if (!settled) {
        if (glue::check_ranges_or_raise(set, length) < 0) return fail();
        if (order_view.size() < length)
            return PyErr_Format(PyExc_ValueError, order_too_short, order_view.size(), length), fail();
        const std::intptr_t bad = kernels::check_with_byte_marks(sorted, length, diff_view.data());
        if (bad != kernels::permutation_ok)
            return glue::refuse_permutation("order", bad, sorted[bad], length, "ranges"), fail();
    }

    std::intptr_t num_unique = 0;
    if (length > 0 && settled) {
        // The groups are the sort's: no comparator, so no interpreter lock.
        if (glue::run_unlocked("order", [&] {
                return kernels::number_groups(sorted, length, sorted_groups.starts, diff_view.data(),
                                              glue::entries(inverse_view), num_unique);
            }) < 0)
            return fail();
    } else if (length > 0) {
        // The group pass holds the interpreter lock, as the comparator needs it. The comparator
        // checks each range it reads; the pass bounds each order entry it reads.
        void *context = ctx.get();
        auto differs = [context](const std::intptr_t *later, const std::intptr_t *earlier) {
            return span_order(later, earlier, context);
        };
        const kernels::Status grouped = kernels::mark_groups(set, sorted, length, diff_view.data(),
                                                             glue::entries(inverse_view), differs, num_unique);
        if (glue::raise_for(grouped, "order") < 0) return fail();
    }

    const Py_ssize_t columns = ranges.src.extent(1);
    WritableMatrix unique_view;
    Ref unique_ndarray = arrays.make_matrix(unique_view, unique_spec, num_unique, columns);
    if (!unique_ndarray) return fail();
    // np.zeros may have changed the tables: they are checked again, unless it was NumPy's own.
    // The copy pass still locates every range and bounds every order entry and group it reads.
    if (!settled && glue::check_ranges_or_raise(set, length) < 0) return fail();
    if (length > 0) {
        frame::GilRelease unlocked;
        unsigned char *rows = reinterpret_cast<unsigned char *>(unique_view.bytes());
        if (settled)  // one copy per group, from where the sort found it
            kernels::copy_heads(set, sorted_groups.heads, std::min(num_unique, sorted_groups.groups), rows, columns);
        else
            kernels::copy_groups(set, sorted, length, diff_view.data(), rows, columns, num_unique);
    }
    return Ref::steal(PyTuple_Pack(2, unique_ndarray.get(), inverse_ndarray.get()));
}

const frame::Name *const span_distinct_parameters[] = {&name_src, &name_src_indices, &name_starts, &name_ends};
const char *const span_distinct_locals[] = {
    "order",         "ctx",       "order_view",     "length",        "diff_ndarray", "diff_view",   "diff",
    "inverse_ndarray", "inverse_view", "num_unique", "unique_ndarray", "unique_view", "unique_index", "i",
};
constexpr frame::FunctionDef span_distinct_def =
    frame::function_def("span_distinct", span_distinct_doc, frame::parameters<4>(span_distinct_parameters),
                        frame::locals(span_distinct_locals), span_distinct_body);

// The type and the comparator of span_order come first: after the NumPy type objects, before
// the module body's own imports.
int module_body(PyObject *globals) {
    if (import_from_span_order() < 0) return -1;
    Ref numpy = frame::import_module("numpy");
    if (!numpy || plain_numpy.keep(numpy.get()) < 0) return -1;
    if (frame::set_global(globals, "np", std::move(numpy)) < 0) return -1;
    if (frame::set_global(globals, "span_rank", import_span_rank(globals)) < 0) return -1;
    grouped_ranking = norvale::array_glue::find_grouped_ranking();
    return frame::set_global(globals, span_distinct_def.name, frame::make_function(span_distinct_def, globals));
}

}  // namespace

const frame::ModuleConfig frame::this_module = {
    .name = "span_distinct",
    .dotted = "norvale.cython.span_distinct",
    .source = "norvale/cython/span_distinct.cpp",
    .body = module_body,
};

PyMODINIT_FUNC PyInit_span_distinct() { return PyModuleDef_Init(&frame::module_def); }
