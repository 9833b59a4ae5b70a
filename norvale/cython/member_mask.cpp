// norvale.cython.member_mask: which elements of one vector occur in another.
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

#include "array_glue/kernel_calls.hpp"
#include "array_glue/call_arrays.hpp"
#include "frame/dispatching.hpp"
#include "frame/frame.hpp"
#include "kernels/membership/membership.hpp"

using namespace norvale;
using namespace norvale::frame::common;
namespace glue = norvale::array_glue;

namespace {

const char module_doc[] =
    "Membership tests of one vector against another: a leaner, faster replacement for numpy.isin.\n"
    "\n"
    "For now only single one-dimensional vectors (single columns) can be compared.\n"
    "\n"
    "The second argument is converted into an unordered hash set, and every element of the first\n"
    "argument is tested against it. The only requirement is that both arguments are NumPy arrays\n"
    "of the same data type. Where mixed data types are supported (as in member_mask_long_in_ushort),\n"
    "the element type of the set must be able to represent the full range of both argument types.\n"
    "\n"
    "There is one generic function and several type-specific ones. Both beat numpy.isin, but the\n"
    "generic one pays for its dispatch on every call, even when its element type is given\n"
    "explicitly, so the type-specific functions are somewhat faster.\n"
    "\n"
    "Timing on two random vectors of 100 unsigned 16-bit values, slowest first:\n"
    "\n"
    "    numpy.isin(a, b)                        three to four times slower than any of the others\n"
    "    member_mask(a, b)                       generic, element type taken from the arguments\n"
    "    member_mask['unsigned short'](a, b)     generic, element type given by subscript\n"
    "    (a[:, None] == b).any(axis=1)           broadcasting equality test\n"
    "    member_mask_ushort(a, b)                type-specific: the fastest\n"
    "\n"
    "The main advantage over the broadcasting equality test is not speed but memory: it needs\n"
    "memory for every pair of values, which adds up quickly for largish vectors.\n";

#define MEMBER_MASK_DOC_SUMMARY                                                                    \
    "Check which elements in the first vector are found in the second vector.\n"                   \
    "\n"                                                                                           \
    "Internally the second vector is converted into an unordered set to speed up the process.\n"   \
    "\n"
#define MEMBER_MASK_DOC_PARAMETERS                                                                 \
    ":param elements - numbers to be checked igf they are in test_elements\n"                      \
    ":param test_elements - numbers that the numbers elements are test against\n"                  \
    ":return: (ndarray[bool]) - boolean array indicating which numbers in the elements array are\n" \
    "also in the test_elements array (True: present; False: not present)"
#define MEMBER_MASK_DOC_BODY MEMBER_MASK_DOC_SUMMARY MEMBER_MASK_DOC_PARAMETERS

frame::Name name_elements{"elements"};
frame::Name name_dtype{"dtype"};
frame::Name name_test_elements{"test_elements"};

template <typename V>
norvale::kernels::Strided<typename V::value_type> strided(const V &view) {
    return {view.bytes(), view.stride(), std::size_t(view.size())};
}

// np.empty(n, dtype=np.bool_), any stride.
const glue::ResultSpec return_list_spec{.function = glue::np::empty,
                                        .dtype = glue::numpy_dtype(glue::np::bool_),
                                        .name = "return_list_array",
                                        .adjacent = false,
                                        .as = glue::DtypeAs::keyword,
                                        .ndarray_only = true};

// The whole call for set element type T: bind, make the result, then both passes without the lock.
template <typename T, typename ElementsElem, typename TestElem>
Result member_mask_body(frame::FunctionObject &, PyObject *const *args) {
    View<ElementsElem> elements;
    View<TestElem> test_elements;
    if (elements.bind(args[0]) < 0) return fail();
    if (test_elements.bind(args[1]) < 0) return fail();
    glue::CallArrays arrays;
    if (arrays.add(elements, "elements") < 0 || arrays.add(test_elements, "test_elements") < 0) return fail();
    View<elem::npy_bool> return_list;
    Ref return_list_array = arrays.make(return_list, return_list_spec, elements.size());
    if (!return_list_array) return fail();
    // The passes write one entry per element and read the inputs only.
    if (glue::run_unlocked("test_elements", [&] {
            return norvale::kernels::mark_members<T>(strided(elements), strided(test_elements), return_list.data(),
                                                     return_list.stride());
        }) < 0)
        return fail();
    return return_list_array;
}

const frame::Name *const parameters[] = {&name_elements, &name_test_elements};
const char *const typed_locals[] = {"test_set", "return_list_array", "return_list", "e"};

constexpr frame::FunctionDef typed(const char *name, const char *doc, frame::FunctionBody body,
                                   std::source_location at = std::source_location::current()) {
    return frame::function_def(name, doc, frame::parameters<2>(parameters), frame::locals(typed_locals), body, at);
}

constexpr frame::FunctionDef member_mask_long = typed(
    "member_mask_long", "member_mask_long(int64_t[:] elements, int64_t[:] test_elements)\n\n" MEMBER_MASK_DOC_BODY,
    member_mask_body<std::int64_t, elem::int64, elem::int64>);
constexpr frame::FunctionDef member_mask_schar =
    typed("member_mask_schar",
          "member_mask_schar(signed char[:] elements, signed char[:] test_elements)\n\n" MEMBER_MASK_DOC_BODY,
          member_mask_body<std::int8_t, elem::signed_char, elem::signed_char>);
constexpr frame::FunctionDef member_mask_ushort =
    typed("member_mask_ushort",
          "member_mask_ushort(unsigned short[:] elements, unsigned short[:] test_elements)\n\n" MEMBER_MASK_DOC_BODY,
          member_mask_body<std::uint16_t, elem::unsigned_short, elem::unsigned_short>);
constexpr frame::FunctionDef member_mask_double = typed(
    "member_mask_double", "member_mask_double(double[:] elements, double[:] test_elements)\n\n" MEMBER_MASK_DOC_BODY,
    member_mask_body<double, elem::double_, elem::double_>);
constexpr frame::FunctionDef member_mask_long_in_ushort =
    typed("member_mask_long_in_ushort",
          "member_mask_long_in_ushort(int64_t[:] elements, unsigned short[:] test_elements)\n\n" MEMBER_MASK_DOC_BODY,
          member_mask_body<std::int64_t, elem::int64, elem::unsigned_short>);

// ---- The generic member_mask: one name over twelve element types ----------------------------
//
// Each entry is a full membership function for one element type. member_mask itself picks an
// entry from its first argument, or the caller picks one by subscript, and forwards the call.

// Shared by member_mask and its twelve entries.
const char generic_doc[] =
    "member_mask(signatures, args, kwargs, defaults, _fused_sigindex={})\n"
    "\n" MEMBER_MASK_DOC_SUMMARY
    "Finding the element type costs some time on every call, even when it is given by subscript,\n"
    "so the type-specific functions (member_mask_long, member_mask_ushort, ...) are faster.\n"
    "\n" MEMBER_MASK_DOC_PARAMETERS;

// The signature keys, also the element type names in the entries' binding messages.
frame::Name key_char{"char"};
frame::Name key_int{"int"};
frame::Name key_short{"short"};
frame::Name key_long{"long"};
frame::Name key_long_long{"long long"};
frame::Name key_unsigned_char{"unsigned char"};
frame::Name key_unsigned_int{"unsigned int"};
frame::Name key_unsigned_short{"unsigned short"};
frame::Name key_unsigned_long{"unsigned long"};
frame::Name key_unsigned_long_long{"unsigned long long"};
frame::Name key_float{"float"};
frame::Name key_double{"double"};

frame::Name name_ndarray{"ndarray"};
frame::Name name_itemsize{"itemsize"};
frame::Name name_kind{"kind"};
frame::Name name_ndim{"ndim"};

struct Signature {
    const frame::Name &key;
    frame::FunctionDef entry;
    const frame::ViewDecl &trial;  // how the buffer trial binds a candidate: 1-D, strided, read-only
    char dtype_kind;               // the NumPy dtype kind ('i', 'u', 'f') and size of its element
    Py_ssize_t dtype_size;
};

// Set element type T; both arguments are bound as E. The entries are named member_mask in their
// messages and tracebacks, and by their signature in __qualname__.
template <typename T, typename E>
constexpr Signature signature(const frame::Name &key, const char *qualname,
                              std::source_location at = std::source_location::current()) {
    frame::FunctionDef entry = frame::function_def("member_mask", generic_doc, frame::parameters<2>(parameters),
                                                   frame::no_locals, member_mask_body<T, E, E>, at);
    entry.qualname = qualname;
    constexpr char kind = std::is_floating_point_v<T> ? 'f' : std::is_signed_v<T> ? 'i' : 'u';
    return {key, entry, View<E, 1, frame::Access::read_only>::decl, kind, Py_ssize_t(sizeof(T))};
}

// Table order is the order of __signatures__ and of the buffer trial.
const Signature signatures[] = {
    signature<std::int8_t, elem::plain_char>(key_char, "member_mask[char[:],char[:]]"),
    signature<std::int32_t, elem::int_>(key_int, "member_mask[int[:],int[:]]"),
    signature<std::int16_t, elem::short_>(key_short, "member_mask[short[:],short[:]]"),
    signature<std::int32_t, elem::long32>(key_long, "member_mask[long[:],long[:]]"),
    signature<std::int64_t, elem::long_long>(key_long_long, "member_mask[long long[:],long long[:]]"),
    signature<std::uint8_t, elem::unsigned_char>(key_unsigned_char, "member_mask[unsigned char[:],unsigned char[:]]"),
    signature<std::uint32_t, elem::unsigned_int>(key_unsigned_int, "member_mask[unsigned int[:],unsigned int[:]]"),
    signature<std::uint16_t, elem::unsigned_short>(key_unsigned_short,
                                                   "member_mask[unsigned short[:],unsigned short[:]]"),
    signature<std::uint32_t, elem::unsigned_long32>(key_unsigned_long,
                                                    "member_mask[unsigned long[:],unsigned long[:]]"),
    signature<std::uint64_t, elem::unsigned_long_long>(key_unsigned_long_long,
                                                       "member_mask[unsigned long long[:],unsigned long long[:]]"),
    signature<float, elem::float_>(key_float, "member_mask[float[:],float[:]]"),
    signature<double, elem::double_>(key_double, "member_mask[double[:],double[:]]"),
};
constexpr int signature_count = int(std::size(signatures));
constexpr int no_key = -1;
// None, like an empty vector, takes the first entry.
constexpr int first_entry = 0;

// NumPy's array type, looked up by the first selection and kept for the life of the module.
// Absent after the lookup when there is none: then no argument is taken for an array.
bool array_type_looked_up = false;
frame::Kept array_type;

int look_up_array_type() {
    Ref numpy = frame::import_module("numpy");
    Ref ndarray = numpy ? Ref::steal(PyObject_GetAttr(numpy.get(), name_ndarray.object())) : Ref();
    if (!ndarray) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;  // KeyboardInterrupt and the like pass
        PyErr_Clear();
    } else if (PyType_Check(ndarray.get())) {
        array_type.keep(std::move(ndarray));
    }
    array_type_looked_up = true;
    return 0;
}

// x.ndim == 1, by Python comparison.
int is_one_dimensional(PyObject *x) {
    Ref ndim = Ref::steal(PyObject_GetAttr(x, name_ndim.object()));
    if (!ndim) return -1;
    if (PyLong_CheckExact(ndim.get())) {
        int overflow = 0;
        return PyLong_AsLongAndOverflow(ndim.get(), &overflow) == 1 && !overflow;
    }
    Ref one = Ref::steal(PyLong_FromLong(1));
    return one ? PyObject_RichCompareBool(ndim.get(), one.get(), Py_EQ) : -1;
}

// dtype.kind as one character.
int kind_character(PyObject *kind, Py_UCS4 &character) {
    if (!PyUnicode_Check(kind)) {
        PyErr_Format(PyExc_TypeError, "dtype kind must be a str, not %.200s", Py_TYPE(kind)->tp_name);
        return -1;
    }
    if (PyUnicode_GET_LENGTH(kind) != 1) {
        PyErr_Format(PyExc_ValueError, "dtype kind must be a single character, got length %zd",
                     PyUnicode_GET_LENGTH(kind));
        return -1;
    }
    character = PyUnicode_READ_CHAR(kind, 0);
    return 0;
}

// The entry a NumPy dtype names, before the ndim test: the first of the table with its kind and
// size ("int" comes before "long", which a call therefore never picks); no_key for none.
int dtype_candidate(Py_UCS4 kind, Py_ssize_t itemsize) {
    for (int i = 0; i < signature_count; ++i)
        if (Py_UCS4(signatures[i].dtype_kind) == kind && signatures[i].dtype_size == itemsize) return i;
    return no_key;
}

// What the selection answers: the key of table entry `index`, or None for no key.
Result key_of(int index) {
    return Ref::borrow(index == no_key ? Py_None : signatures[index].key.object());
}

// Objects that are not plain 1-D arrays of a listed dtype: the first entry, in table order, whose
// read-only view binds. `itemsize` is -1 when no dtype told it.
Result buffer_trial(PyObject *x, Py_ssize_t itemsize) {
    if (x == Py_None) return key_of(first_entry);
    Ref memory = Ref::steal(PyMemoryView_FromObject(x));
    if (!memory) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return fail();
        PyErr_Clear();
        return key_of(no_key);
    }
    const Py_buffer &buffer = *PyMemoryView_GET_BUFFER(memory.get());
    if (itemsize < 0) itemsize = buffer.itemsize;
    if (buffer.ndim != 1) return key_of(no_key);
    for (int i = 0; i < signature_count; ++i) {
        const frame::ViewDecl &trial = signatures[i].trial;
        if (Py_ssize_t(trial.type->size) != itemsize) continue;
        frame::BoundView view;  // released at once, whatever the outcome
        if (view.bind(memory.get(), trial) == 0) return key_of(i);
        PyErr_Clear();
    }
    return key_of(no_key);
}

// The key of the entry for the first argument of member_mask(...).
Result select_entry(PyObject *x) {
    if (!array_type_looked_up && look_up_array_type() < 0) return fail();
    Py_ssize_t itemsize = -1;
    if (array_type.get() == reinterpret_cast<PyObject *>(&PyArray_Type) && Py_TYPE(x) == &PyArray_Type) {
        // A plain ndarray: its dtype, itemsize, kind and ndim attributes read these fields, and
        // the type lets nothing override them, so the fields are read directly.
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(x);
        PyArray_Descr *dtype = PyArray_DESCR(array);
        itemsize = PyDataType_ELSIZE(dtype);
        const int candidate = dtype_candidate(Py_UCS4(static_cast<unsigned char>(dtype->kind)), itemsize);
        if (candidate != no_key && PyArray_NDIM(array) == 1) return key_of(candidate);
    } else if (array_type) {
        const int is_array = PyObject_IsInstance(x, array_type.get());
        if (is_array < 0) return fail();
        if (is_array) {
            Ref dtype = Ref::steal(PyObject_GetAttr(x, name_dtype.object()));
            if (!dtype) return fail();
            Ref size = Ref::steal(PyObject_GetAttr(dtype.get(), name_itemsize.object()));
            if (!size) return fail();
            itemsize = PyLong_AsSsize_t(size.get());
            if (itemsize == -1 && PyErr_Occurred()) return fail();
            Ref kind = Ref::steal(PyObject_GetAttr(dtype.get(), name_kind.object()));
            if (!kind) return fail();
            Py_UCS4 character;
            if (kind_character(kind.get(), character) < 0) return fail();
            const int candidate = dtype_candidate(character, itemsize);
            if (candidate != no_key) {
                const int one_dimensional = is_one_dimensional(x);
                if (one_dimensional < 0) return fail();
                if (one_dimensional) return key_of(candidate);
            }
        }
    }
    return buffer_trial(x, itemsize);
}

// Calls go straight to the selection, which forwards them to an entry.
constexpr frame::DispatchDef member_mask_generic = {
    frame::function_def("member_mask", generic_doc, frame::parameters<2>(parameters), frame::locals(typed_locals),
                        nullptr),
    select_entry,
    &name_elements,
    2,
};

Ref make_generic(PyObject *globals) {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return {};
    for (const Signature &signature : signatures) {
        Ref entry = frame::make_function(signature.entry, globals);
        if (!entry || PyDict_SetItem(table.get(), signature.key.object(), entry.get()) < 0) return {};
    }
    return frame::make_dispatching_function(member_mask_generic, globals, std::move(table));
}

int define(PyObject *globals, const frame::FunctionDef &def) {
    return frame::set_global(globals, def.name, frame::make_function(def, globals));
}

int module_body(PyObject *globals) {
    if (frame::set_global(globals, "np", frame::import_module("numpy")) < 0) return -1;
    if (define(globals, member_mask_long) < 0 || define(globals, member_mask_schar) < 0 ||
        define(globals, member_mask_ushort) < 0 || define(globals, member_mask_double) < 0 ||
        frame::set_global(globals, "member_mask", make_generic(globals)) < 0 ||
        define(globals, member_mask_long_in_ushort) < 0)
        return -1;
    // The public list keeps its historical order, which is not the definition order.
    const char *const exported[] = {"member_mask_long", "member_mask_schar", "member_mask_double",
                                    "member_mask_long_in_ushort", "member_mask_ushort", "member_mask"};
    Ref exports = Ref::steal(PyList_New(0));
    if (!exports) return -1;
    for (const char *name : exported) {
        PyObject *function = PyDict_GetItemString(globals, name);
        if (!function || PyList_Append(exports.get(), function) < 0) return -1;
    }
    return frame::set_global(globals, "exports", std::move(exports));
}

}  // namespace

const frame::ModuleConfig frame::this_module = {
    .name = "member_mask",
    .dotted = "norvale.cython.member_mask",
    .source = "norvale/cython/member_mask.cpp",
    .body = module_body,
    .doc = module_doc,
    .broadcast = frame::BroadcastLayout::with_iterators,
};

PyMODINIT_FUNC PyInit_member_mask() { return PyModuleDef_Init(&frame::module_def); }
