// The grouped ranking that norvale.cython.span_rank publishes in its __pyx_capi__ dict for
// span_distinct, with both halves of that exchange.
//
// span_distinct asks span_rank for the sort order of its ranges and then finds the runs of
// equal sequences in it. The sort itself knows where those runs begin; when span_distinct's
// global span_rank is still span_rank's own function, it calls the function through this entry
// instead, which runs exactly what a call of the function runs (binding, NumPy calls, checks,
// errors and traceback entry) and also hands back those group starts.
#pragma once

#include <cstdint>

#include "frame/ref.hpp"
#include "kernels/spans/span_ranges.hpp"

namespace norvale::array_glue {

// What the grouped ranking fills besides the order, in memory of the caller.
struct SortedGroups {
    unsigned char *starts;             // starts[i] = 1 where sorted position i begins a new sequence
    kernels::SpanPlace *heads;         // heads[g]: where the first range of group g lies (span_ranges.hpp)
    Py_ssize_t capacity;               // entries of both
    std::intptr_t groups = -1;         // the number of sequences; -1 when nothing was filled
};

struct GroupedRanking {
    // Whether `function` is span_rank's own function object.
    bool (*owns)(PyObject *function) noexcept;
    // span_rank(*args) for its four positional arguments, as a call of `function` runs it: a new
    // reference to the order, or nullptr with the exception set. When the order was made and
    // the buffers hold n entries, `sorted` is filled for it.
    PyObject *(*rank)(PyObject *function, PyObject *const *args, SortedGroups &sorted) noexcept;
};

inline constexpr char module_name[] = "norvale.cython.span_rank";
inline constexpr char grouped_key[] = "span_rank_groups";
inline constexpr char grouped_signature[] = "struct GroupedRanking";

// Publishes `ranking` under its key in a new __pyx_capi__ dict of the module. 0 or -1.
inline int publish_grouped_ranking(PyObject *module_dict, const GroupedRanking &ranking) noexcept {
    frame::Ref capi = frame::Ref::steal(PyDict_New());
    if (!capi || PyDict_SetItemString(module_dict, "__pyx_capi__", capi.get()) < 0) return -1;
    frame::Ref capsule = frame::Ref::steal(
        PyCapsule_New(const_cast<GroupedRanking *>(&ranking), grouped_signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(capi.get(), grouped_key, capsule.get());
}

// The grouped ranking of the loaded span_rank module, or nullptr (with no exception set) when
// that module does not publish one: a stand-in module in its place is only ever called.
// Only the module's own dict is read, so no Python code runs.
inline const GroupedRanking *find_grouped_ranking() noexcept {
    const GroupedRanking *found = nullptr;
    frame::Ref name = frame::Ref::steal(PyUnicode_FromString(module_name));
    frame::Ref module = name ? frame::Ref::steal(PyImport_GetModule(name.get())) : frame::Ref();
    if (module && PyModule_CheckExact(module.get())) {
        PyObject *capi = PyDict_GetItemString(PyModule_GetDict(module.get()), "__pyx_capi__");
        PyObject *capsule = capi && PyDict_CheckExact(capi) ? PyDict_GetItemString(capi, grouped_key) : nullptr;
        if (capsule && PyCapsule_IsValid(capsule, grouped_signature))
            found = static_cast<const GroupedRanking *>(PyCapsule_GetPointer(capsule, grouped_signature));
    }
    PyErr_Clear();
    return found;
}

}  // namespace norvale::array_glue
