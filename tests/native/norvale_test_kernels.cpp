// Test-only entry to the kernel families that have bodies per processor target, so that the
// tests can hold every target this processor runs against the others. `variants(family)` lists
// the targets whose own bodies the family has and the processor runs; every kernel entry takes
// such a target's name and runs that target's table.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/membership/mark_members.hpp"
#include "kernels/membership/membership.hpp"
#include "kernels/membership/probes_avx512.hpp"
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/runs.hpp"
#include "kernels/spans/spans.hpp"

namespace {

namespace kernels = norvale::kernels;

PyObject *raise_status(kernels::Status status) {
    if (status == kernels::Status::out_of_memory) PyErr_SetString(PyExc_MemoryError, "out of memory");
    else PyErr_SetString(PyExc_RuntimeError, "input changed");
    return nullptr;
}

// ---- The families and their targets ----

// The table of `family_variants` for the target named `name`; nullptr with ValueError when there
// is no such target, or the processor does not run it, or the family has no body of its own for it.
template <typename Table>
const Table *table_for(const kernels::Variants<Table> &family_variants, const char *family, const char *name) {
    for (int t = 0; t < kernels::target_count; ++t) {
        const kernels::Target target = kernels::Target(t);
        if (std::string_view(kernels::target_name(target)) != name) continue;
        if (const Table *table = family_variants.runnable(target)) return table;
        PyErr_Format(PyExc_ValueError, "%s has no %s variant that this processor runs", family, name);
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError, "unknown variant %s", name);
    return nullptr;
}

template <typename Table>
PyObject *runnable_names(const kernels::Variants<Table> &family_variants) {
    PyObject *names = PyList_New(0);
    if (!names) return nullptr;
    for (int t = 0; t < kernels::target_count; ++t) {
        if (!family_variants.runnable(kernels::Target(t))) continue;
        PyObject *text = PyUnicode_FromString(kernels::target_name(kernels::Target(t)));
        if (!text || PyList_Append(names, text) < 0) {
            Py_XDECREF(text);
            Py_DECREF(names);
            return nullptr;
        }
        Py_DECREF(text);
    }
    return names;
}

// variants(family) -> the names of the targets whose bodies `family` has and this processor runs
PyObject *variants(PyObject *, PyObject *arg) {
    const char *family = PyUnicode_AsUTF8(arg);
    if (!family) return nullptr;
    const std::string_view name(family);
    if (name == "membership") return runnable_names(kernels::membership_variants);
    if (name == "rows") return runnable_names(kernels::row_variants);
    if (name == "spans") return runnable_names(kernels::span_variants);
    PyErr_Format(PyExc_ValueError, "unknown kernel family %s", family);
    return nullptr;
}

// ---- Rows ----

// check_permutation(indices, variant) -> first bad position or -1. `indices` is a writable
// buffer of intp items; the check leaves it as it was.
PyObject *check_permutation(PyObject *, PyObject *args) {
    Py_buffer view;
    const char *variant;
    if (!PyArg_ParseTuple(args, "w*s", &view, &variant)) return nullptr;
    const kernels::RowKernels *table = table_for(kernels::row_variants, "rows", variant);
    if (!table || view.itemsize != sizeof(std::intptr_t) || view.len % view.itemsize != 0) {
        if (table) PyErr_SetString(PyExc_ValueError, "indices must be a contiguous buffer of intp items");
        PyBuffer_Release(&view);
        return nullptr;
    }
    auto *indices = static_cast<kernels::intp_entry *>(view.buf);
    const std::intptr_t bad = table->check_with_packed_marks(indices, view.len / view.itemsize);
    PyBuffer_Release(&view);
    return PyLong_FromSsize_t(bad);
}

// sorted_runs(rows, row_bytes, variant) -> (bits, runs, inverse, inverse from bits, starts): the
// run passes of one target over the adjacent rows of `rows` (a contiguous buffer of
// n * row_bytes bytes, row_bytes a power of two up to 64); the inverse as the sorted runs write
// it and as inverse_from_boundaries writes it from the bits, and the run starts, as bytes of intp
// entries.
PyObject *sorted_runs(PyObject *, PyObject *args) {
    Py_buffer view;
    Py_ssize_t row_bytes;
    const char *variant;
    if (!PyArg_ParseTuple(args, "y*ns", &view, &row_bytes, &variant)) return nullptr;
    const kernels::RowKernels *table = table_for(kernels::row_variants, "rows", variant);
    const int size_class = row_bytes > 0 ? __builtin_ctzll(std::uint64_t(row_bytes)) : -1;
    if (!table || size_class < 0 || size_class >= kernels::vector_row_sizes || (row_bytes & (row_bytes - 1)) ||
        view.len % row_bytes != 0) {
        if (table) PyErr_SetString(PyExc_ValueError, "rows must be whole rows of a power of two up to 64 bytes");
        PyBuffer_Release(&view);
        return nullptr;
    }
    const std::intptr_t n = view.len / row_bytes;
    std::vector<std::uint8_t> bits(kernels::boundary_bytes(n));
    std::vector<std::intptr_t> inverse(static_cast<std::size_t>(n)), from_bits(static_cast<std::size_t>(n)),
        starts(static_cast<std::size_t>(n));
    std::intptr_t runs = 0;
    kernels::Status listed = kernels::Status::ok;
    {
        PyThreadState *saved = PyEval_SaveThread();
        if (n > 0) {
            runs = table->sorted_runs[size_class](static_cast<const char *>(view.buf), n, bits.data(), inverse.data());
            table->inverse_from_boundaries(bits.data(), n, from_bits.data());
            listed = table->run_starts(bits.data(), n, starts.data(), runs);
        }
        PyEval_RestoreThread(saved);
    }
    PyBuffer_Release(&view);
    if (listed != kernels::Status::ok) return raise_status(listed);
    const Py_ssize_t inverse_bytes = Py_ssize_t(n * sizeof(std::intptr_t));
    return Py_BuildValue("(y#ny#y#y#)", reinterpret_cast<const char *>(bits.data()), Py_ssize_t(bits.size()),
                         Py_ssize_t(runs), reinterpret_cast<const char *>(inverse.data()), inverse_bytes,
                         reinterpret_cast<const char *>(from_bits.data()), inverse_bytes,
                         reinterpret_cast<const char *>(starts.data()), Py_ssize_t(runs * sizeof(std::intptr_t)));
}

// reorder_short_rows(rows, row_bytes, stride, indices, variant) -> status name: rows of 0 to 8
// bytes at `stride` bytes from each other in the writable buffer `rows`, reordered in place into
// the order of `indices` (a writable buffer of intp entries that must be a permutation).
PyObject *reorder_short_rows(PyObject *, PyObject *args) {
    Py_buffer rows, indices;
    Py_ssize_t row_bytes, stride;
    const char *variant;
    if (!PyArg_ParseTuple(args, "w*nnw*s", &rows, &row_bytes, &stride, &indices, &variant)) return nullptr;
    const kernels::RowKernels *table = table_for(kernels::row_variants, "rows", variant);
    const Py_ssize_t n = indices.len / Py_ssize_t(sizeof(std::intptr_t));
    const bool fits = row_bytes >= 0 && row_bytes <= 8 && stride >= row_bytes &&
                      (n == 0 || (n - 1) * stride + row_bytes <= rows.len);
    if (table && !fits) PyErr_SetString(PyExc_ValueError, "the rows do not lie inside the buffer");
    kernels::Status status = kernels::Status::ok;
    if (table && fits) {
        PyThreadState *saved = PyEval_SaveThread();
        status = table->reorder_short_rows[row_bytes]({static_cast<char *>(rows.buf), std::size_t(stride)},
                                                      static_cast<kernels::intp_entry *>(indices.buf), n);
        PyEval_RestoreThread(saved);
    }
    PyBuffer_Release(&rows);
    PyBuffer_Release(&indices);
    if (!table || !fits) return nullptr;
    return PyUnicode_FromString(status == kernels::Status::ok ? "ok" : "input_changed");
}

// ---- Membership ----

// A buffer held for the length of a call.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
    // A one-dimensional buffer of `itemsize`-byte items, any strides.
    int acquire(PyObject *object, Py_ssize_t itemsize, const char *what) {
        if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) < 0) return -1;
        held = true;
        if (view.ndim != 1 || view.itemsize != itemsize) {
            PyErr_Format(PyExc_ValueError, "%s must be one-dimensional with %zd-byte items", what, itemsize);
            return -1;
        }
        return 0;
    }
    template <typename T>
    kernels::Strided<T> strided() const {
        return {static_cast<const char *>(view.buf), view.strides[0], std::size_t(view.shape[0])};
    }
};

const char *layout_name(kernels::MemberLayout layout) {
    switch (layout) {
        case kernels::MemberLayout::empty: return "empty";
        case kernels::MemberLayout::bitmap: return "bitmap";
        case kernels::MemberLayout::cuckoo: return "cuckoo";
        case kernels::MemberLayout::flat: return "flat";
        case kernels::MemberLayout::flat_read_ahead: return "flat_read_ahead";
        case kernels::MemberLayout::flat_mapped: return "flat_mapped";
    }
    return "?";
}


// The result lands in a byte buffer of (n - 1) * |out_stride| + 1 bytes filled with 0xAA; for a
// negative stride the kernel writes from its last byte backwards. The tests check the gaps.
template <typename T, typename Test>
PyObject *run_mark_members(PyObject *elements_object, PyObject *test_object, const kernels::MembershipKernels &table,
                           Py_ssize_t out_stride) {
    HeldBuffer elements, test;
    if (elements.acquire(elements_object, sizeof(T), "elements") < 0 ||
        test.acquire(test_object, sizeof(Test), "test_elements") < 0)
        return nullptr;
    const Py_ssize_t n = elements.view.shape[0];
    const Py_ssize_t step = out_stride < 0 ? -out_stride : out_stride;
    std::vector<std::uint8_t> out(n ? std::size_t((n - 1) * step + 1) : 0, 0xAA);
    std::uint8_t *first = out.data() + (out_stride < 0 && n ? (n - 1) * step : 0);
    kernels::MemberLayout layout;
    kernels::Status status;
    {
        PyThreadState *saved = PyEval_SaveThread();
        status = std::get<kernels::MarkMembers<T, Test>>(table)(elements.strided<T>(), test.strided<Test>(), first,
                                                                 out_stride, &layout);
        PyEval_RestoreThread(saved);
    }
    if (status != kernels::Status::ok) return raise_status(status);
    PyObject *written = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out.data()), Py_ssize_t(out.size()));
    if (!written) return nullptr;
    return Py_BuildValue("(Ns)", written, layout_name(layout));
}

using RunMarkMembers = PyObject *(*)(PyObject *, PyObject *, const kernels::MembershipKernels &, Py_ssize_t);

struct Kind {
    const char *name;
    RunMarkMembers run;
};

// Set element type, and the element types of both arguments (equal but for the last).
const Kind kinds[] = {
    {"int8", run_mark_members<std::int8_t, std::int8_t>},
    {"uint8", run_mark_members<std::uint8_t, std::uint8_t>},
    {"int16", run_mark_members<std::int16_t, std::int16_t>},
    {"uint16", run_mark_members<std::uint16_t, std::uint16_t>},
    {"int32", run_mark_members<std::int32_t, std::int32_t>},
    {"uint32", run_mark_members<std::uint32_t, std::uint32_t>},
    {"int64", run_mark_members<std::int64_t, std::int64_t>},
    {"uint64", run_mark_members<std::uint64_t, std::uint64_t>},
    {"float32", run_mark_members<float, float>},
    {"float64", run_mark_members<double, double>},
    {"int64_in_uint16", run_mark_members<std::int64_t, std::uint16_t>},
};

// mark_members(kind, elements, test_elements, variant, out_stride=1) -> (out bytes, layout name)
PyObject *mark_members(PyObject *, PyObject *args) {
    const char *kind_name, *variant;
    PyObject *elements, *test;
    Py_ssize_t out_stride = 1;
    if (!PyArg_ParseTuple(args, "sOOs|n", &kind_name, &elements, &test, &variant, &out_stride)) return nullptr;
    const kernels::MembershipKernels *table = table_for(kernels::membership_variants, "membership", variant);
    if (!table) return nullptr;
    if (out_stride == 0) {
        PyErr_SetString(PyExc_ValueError, "out_stride must not be 0");
        return nullptr;
    }
    for (const Kind &kind : kinds)
        if (std::string_view(kind.name) == kind_name) return kind.run(elements, test, *table, out_stride);
    PyErr_Format(PyExc_ValueError, "unknown kind %s", kind_name);
    return nullptr;
}

// The range of int64 values `before`, then the bits of `after` filled by Probes' loop, as if another
// thread had changed the test values between the two passes.
template <typename Probes>
PyObject *refill(const HeldBuffer &before, const HeldBuffer &after) {
    kernels::RangeBitmap<std::int64_t> bitmap;
    if (!bitmap.fits<Probes>(before.strided<std::int64_t>())) {
        PyErr_SetString(PyExc_ValueError, "before does not fit a bitmap");
        return nullptr;
    }
    switch (bitmap.fill<Probes>(after.strided<std::int64_t>())) {
        case kernels::Status::ok: return PyUnicode_FromString("ok");
        case kernels::Status::out_of_memory: return PyUnicode_FromString("out_of_memory");
        case kernels::Status::input_changed: return PyUnicode_FromString("input_changed");
    }
    return nullptr;
}

// bitmap_refill(before, after, variant) -> status name, with the bitmap filled by the variant's
// loop (the avx2 target fills by the portable one).
PyObject *bitmap_refill(PyObject *, PyObject *args) {
    PyObject *before_object, *after_object;
    const char *variant;
    if (!PyArg_ParseTuple(args, "OOs", &before_object, &after_object, &variant)) return nullptr;
    if (!table_for(kernels::membership_variants, "membership", variant)) return nullptr;
    HeldBuffer before, after;
    if (before.acquire(before_object, 8, "before") < 0 || after.acquire(after_object, 8, "after") < 0) return nullptr;
#if defined(NORVALE_X86_TARGETS)
    const std::string_view name(variant);
    if (name == "avx512" || name == "avx512vbmi") return refill<kernels::Avx512Probes>(before, after);
#endif
    return refill<kernels::PortableProbes>(before, after);
}

// membership_thresholds() -> {name: count}: the hash multiplier (for keys made to collide); the
// test values read at a time while a set is built; the elements from which 16-bit values are
// looked up in a byte table; for 4- and 8-byte keys, the most distinct keys a cuckoo table holds
// and the counts from which a flat table reads ahead and is mapped on its own.
PyObject *membership_thresholds(PyObject *, PyObject *) {
    using Flat64 = kernels::FlatSet<std::uint64_t>;
    using Flat32 = kernels::FlatSet<std::uint32_t>;
    // A flat table holds half as many keys as it has slots.
    const auto keys_filling = [](std::size_t bytes, std::size_t lanes) { return bytes / 64 * lanes / 2; };
    return Py_BuildValue("{s:K,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n}", "hash_multiplier",
                         static_cast<unsigned long long>(kernels::key_hash_multiplier), "block",
                         Py_ssize_t(kernels::membership_detail::block), "byte_table_elements",
                         Py_ssize_t(kernels::RangeBitmap<std::uint16_t>::byte_table_from), "cuckoo_keys_8", Py_ssize_t(kernels::CuckooSet<std::uint64_t>::max_keys),
                         "cuckoo_keys_4", Py_ssize_t(kernels::CuckooSet<std::uint32_t>::max_keys), "read_ahead_keys_8",
                         Py_ssize_t(keys_filling(Flat64::prefetch_from, Flat64::lanes)), "read_ahead_keys_4",
                         Py_ssize_t(keys_filling(Flat32::prefetch_from, Flat32::lanes)), "mapped_keys_8",
                         Py_ssize_t(keys_filling(kernels::TableMemory::mapped_from, Flat64::lanes)), "mapped_keys_4",
                         Py_ssize_t(keys_filling(kernels::TableMemory::mapped_from, Flat32::lanes)));
}

// ---- Spans ----

// rank_spans(src, src_indices, starts, ends, variant) -> (order bytes, starts bytes, groups):
// the span sort of one target over a 2-D uint8 buffer and three 1-D intp buffers (any strides).
// The order comes back as the bytes of an intp array; a range outside src is ValueError naming it.
PyObject *rank_spans(PyObject *, PyObject *args) {
    PyObject *objects[4];
    const char *variant;
    if (!PyArg_ParseTuple(args, "OOOOs", &objects[0], &objects[1], &objects[2], &objects[3], &variant)) return nullptr;
    const kernels::SpanKernels *table = table_for(kernels::span_variants, "spans", variant);
    if (!table) return nullptr;
    HeldBuffer src, tables[3];
    if (PyObject_GetBuffer(objects[0], &src.view, PyBUF_RECORDS_RO) < 0) return nullptr;
    src.held = true;
    if (src.view.ndim != 2 || src.view.itemsize != 1) {
        PyErr_SetString(PyExc_ValueError, "src must be a 2-D buffer of bytes");
        return nullptr;
    }
    for (int t = 0; t < 3; ++t)
        if (tables[t].acquire(objects[t + 1], sizeof(std::intptr_t), "a range table") < 0) return nullptr;
    const auto column = [](const HeldBuffer &b) {
        return kernels::IndexColumn{static_cast<const char *>(b.view.buf), b.view.strides[0], b.view.shape[0]};
    };
    const kernels::RangeSet set{{static_cast<const unsigned char *>(src.view.buf), src.view.shape[0], src.view.shape[1],
                                 src.view.strides[0], src.view.strides[1]},
                                column(tables[0]), column(tables[1]), column(tables[2])};
    const Py_ssize_t n = tables[0].view.shape[0];
    std::vector<std::intptr_t> order(static_cast<std::size_t>(n));
    std::vector<unsigned char> starts(static_cast<std::size_t>(n), 0xAA);
    std::intptr_t groups = -1;
    kernels::RangeCheck fault;
    kernels::Status status;
    {
        PyThreadState *saved = PyEval_SaveThread();
        status = table->rank(set, n, reinterpret_cast<kernels::intp_entry *>(order.data()), starts.data(), nullptr, groups,
                             fault);
        PyEval_RestoreThread(saved);
    }
    if (status != kernels::Status::ok) return raise_status(status);
    if (fault.fault != kernels::RangeFault::none) {
        PyErr_Format(PyExc_ValueError, "range %zd lies outside src", Py_ssize_t(fault.range));
        return nullptr;
    }
    // An empty vector's data may be null, which "y#" turns into None.
    static const char nothing[1] = {};
    return Py_BuildValue("(y#y#n)", order.empty() ? nothing : reinterpret_cast<const char *>(order.data()),
                         Py_ssize_t(order.size() * sizeof(std::intptr_t)),
                         starts.empty() ? nothing : reinterpret_cast<const char *>(starts.data()), Py_ssize_t(starts.size()),
                         Py_ssize_t(groups));
}

PyMethodDef methods[] = {
    {"variants", variants, METH_O, "variants(family) -> the targets of the family that this processor runs"},
    {"membership_thresholds", membership_thresholds, METH_NOARGS, "membership_thresholds() -> {name: key count}"},
    {"mark_members", mark_members, METH_VARARGS,
     "mark_members(kind, elements, test_elements, variant, out_stride=1) -> (out bytes, layout name)"},
    {"bitmap_refill", bitmap_refill, METH_VARARGS, "bitmap_refill(before, after, variant) -> status name"},
    {"check_permutation", check_permutation, METH_VARARGS, "check_permutation(indices, variant) -> first bad position or -1"},
    {"reorder_short_rows", reorder_short_rows, METH_VARARGS,
     "reorder_short_rows(rows, row_bytes, stride, indices, variant) -> status name"},
    {"sorted_runs", sorted_runs, METH_VARARGS, "sorted_runs(rows, row_bytes, variant) -> (bits, runs, inverse, inverse from bits, starts)"},
    {"rank_spans", rank_spans, METH_VARARGS,
     "rank_spans(src, src_indices, starts, ends, variant) -> (order bytes, starts bytes, groups)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "norvale_test_kernels", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_norvale_test_kernels() { return PyModule_Create(&module); }
