/*
 * Defines the native function type whose instances are a module's functions, and makes those
 * instances. make_function fills a FunctionObject from a FunctionDef that must outlive it, and
 * builds a `__code__` that lists the parameters and then the locals. A call goes through the
 * instance's vectorcall pointer: the arguments are bound into a stack array, then the def's body
 * runs under guarded, which adds a traceback entry at the def's line. Getters and setters expose
 * the usual function attributes, while getattro and setattro serve `__module__` ahead of the
 * type's dict. derive_function_type builds subclasses that share this instance layout.
 */
#include "frame/function.hpp"

#include <cstddef>
#include <structmember.h>

#include "frame/entry.hpp"
#include "frame/kept.hpp"
#include "frame/messages.hpp"
#include "frame/module.hpp"
#include "frame/ref.hpp"

namespace norvale::frame {

namespace {

// The cast relies on every instance being of the_type or of a type derived from it, so that
// FunctionObject is its layout.
FunctionObject *as_function(PyObject *self) noexcept { return reinterpret_cast<FunctionObject *>(self); }

// A call: the arguments bound to the parameters (a failure there is reported at the function's
// own line), then the body.
PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    FunctionObject &self = *as_function(callable);
    const FunctionDef &def = *self.def;
    return guarded(self.traceback_name, [&]() -> Result {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // parameters() static_asserts that Count is at most max_parameters, so binding never
        // writes past this array.
        PyObject *values[max_parameters];
        // A def with no parameters is only checked for being called with nothing, so values stays
        // unfilled for its body.
        const int bound = def.parameters.count == 0
                              ? bind_no_arguments(def.name, nargs, kwnames)
                              : bind_arguments(def.name, def.parameters, self.defaults, args, nargs, kwnames, values);
        // A negative result means binding set an exception, and the failure is placed at the def's
        // own line.
        if (bound < 0) return Failure{def.line};
        return def.body(self, values);
    }, def.line);
}

// The type is visited because an instance of a heap type holds a reference to it. weakrefs is
// skipped because it is the interpreter's weak-reference list, not an owned reference.
int traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->defaults_shown);
    Py_VISIT(f->kwdefaults_shown);
    Py_VISIT(f->traceback_name);
    Py_VISIT(f->extra);
    return 0;
}

// Py_CLEAR nulls each field before dropping the reference, so code run by a dropped object sees
// null and not a freed pointer.
int clear(PyObject *self) noexcept {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->defaults_shown);
    Py_CLEAR(f->kwdefaults_shown);
    Py_CLEAR(f->traceback_name);
    Py_CLEAR(f->extra);
    return 0;
}

// Untracking comes first so the collector never sees a half-destroyed object. Weak references are
// cleared while the fields still hold their values. The type is released last because the instance
// keeps it alive until tp_free has run.
void dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *repr(PyObject *self) noexcept {
    // %U needs a str object, which set_qualname keeps true by refusing anything else.
    return PyUnicode_FromFormat("<native function %U at %p>", as_function(self)->qualname, self);
}

// Replaces *slot by value, which must be a str.
int set_string(PyObject *value, PyObject **slot, const char *message) noexcept {
    // A null value means the attribute is being deleted, and that is refused with the same
    // TypeError as a non-str.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // Py_XSETREF stores the new reference before dropping the old one.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) noexcept {
    return set_string(value, &as_function(self)->name, message::name_must_be_string);
}
PyObject *get_qualname(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    return set_string(value, &as_function(self)->qualname, message::qualname_must_be_string);
}

PyObject *get_doc(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *) noexcept {
    // Deleting `__doc__` stores None rather than leaving the field empty.
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// __defaults__ and __kwdefaults__ can be replaced for show; calls keep their own defaults.
int set_shown(PyObject *value, PyObject **slot, bool (*accepts)(PyObject *), const char *refusal,
              const char *attribute) noexcept {
    // Deleting either attribute stores None.
    if (!value) value = Py_None;
    if (value != Py_None && !accepts(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    // The warning comes after the type check and before the store. If warnings are errors, -1 is
    // returned and the old value stays.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, message::defaults_for_show_only, attribute) < 0) return -1;
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_defaults(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->defaults_shown); }
int set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    // A captureless lambda converts to the plain function pointer that set_shown takes.
    return set_shown(value, &as_function(self)->defaults_shown, [](PyObject *v) { return bool(PyTuple_Check(v)); },
                     message::defaults_must_be_tuple, "__defaults__");
}
PyObject *get_kwdefaults(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->kwdefaults_shown); }
int set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
    return set_shown(value, &as_function(self)->kwdefaults_shown, [](PyObject *v) { return bool(PyDict_Check(v)); },
                     message::kwdefaults_must_be_dict, "__kwdefaults__");
}

PyObject *get_annotations(PyObject *self, void *) noexcept {
    FunctionObject *f = as_function(self);
    // The dict is made on the first read. Assigning None or deleting empties the field, so the
    // next read starts a fresh empty dict.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    // None is treated like deletion.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message::annotations_must_be_dict);
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject *get_globals(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->globals); }
// These functions carry no closure, so the answer is None every time.
PyObject *get_closure(PyObject *, void *) noexcept { Py_RETURN_NONE; }
PyObject *get_code(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->code); }

// The `__dict__` entry works through the generic helpers, which find the dict field by the offset
// that `__dictoffset__` declares.
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ of a function is its own, but the type's __module__ must stay the string that a
// heap type keeps in its dict (tools read type(f).__module__): so the instance attribute is
// served by getattro and setattro ahead of the type's dict, not by a descriptor in it.
Name name_module{"__module__"};

// The identity test is a quick match for the interned name. Any other str is compared by value,
// and a non-str name goes on to the generic path.
bool is_module_name(PyObject *name) noexcept {
    return name == name_module.object() ||
           (PyUnicode_Check(name) && PyUnicode_Compare(name, name_module.object()) == 0);
}

PyObject *getattro(PyObject *self, PyObject *name) noexcept {
    // Returning the field here means the type's own `__module__` string is never consulted for
    // instances.
    if (is_module_name(name)) return Py_NewRef(as_function(self)->module);
    return PyObject_GenericGetAttr(self, name);
}

int setattro(PyObject *self, PyObject *name, PyObject *value) noexcept {
    if (!is_module_name(name)) return PyObject_GenericSetAttr(self, name, value);
    // Deleting `__module__` stores None.
    Py_XSETREF(as_function(self)->module, Py_NewRef(value ? value : Py_None));
    return 0;
}

// Stored on a class, a function stays itself: it is not bound to the instance.
PyObject *descr_get(PyObject *self, PyObject *, PyObject *) noexcept { return Py_NewRef(self); }

// PyType_FromSpec reads these READONLY members to set the vectorcall, dict and weak-reference
// offsets. Without them, neither vectorcall nor `__dict__` nor weak references would reach the
// fields.
PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickled by reference: the qualified name, found again in the function's module.
PyObject *reduce(PyObject *self, PyObject *) noexcept { return Py_NewRef(as_function(self)->qualname); }

// When `__reduce__` returns a string, pickle treats it as a global name and stores the object by
// reference.
PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call is PyVectorcall_Call, so ordinary calls also end up at the vectorcall pointer stored in
// each instance.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(clear)},
    {Py_tp_repr, reinterpret_cast<void *>(repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {Py_tp_getattro, reinterpret_cast<void *>(getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(setattro)},
    {Py_tp_descr_get, reinterpret_cast<void *>(descr_get)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// BASETYPE lets derive_function_type subclass this type. HAVE_GC matches the traverse and clear
// slots.
PyType_Spec function_type_spec = {
    "norvale.cython.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_BASETYPE |
        Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

// The type is made at exec by Constant::make_all, or sooner through made().
Constant the_type{[]() noexcept { return PyType_FromSpec(&function_type_spec); }};

// The code object carries no bytecode, only counts, names, filename and first line, for
// introspection and tracebacks. For example, two parameters and one local give argcount 2, nlocals
// 3 and varnames (p0, p1, l0).
PyObject *make_code(const FunctionDef &def, PyObject *name, PyObject *qualname) noexcept {
    const Py_ssize_t params = def.parameters.count, local_count = def.locals.count;
    Ref varnames = Ref::steal(PyTuple_New(params + local_count));
    if (!varnames) return nullptr;
    // PyTuple_SET_ITEM steals its reference, so the shared parameter name gets a new one.
    for (Py_ssize_t i = 0; i < params; ++i)
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(def.parameters.names[i]->object()));
    for (Py_ssize_t i = 0; i < local_count; ++i) {
        PyObject *local = PyUnicode_InternFromString(def.locals.names[i]);
        // On failure, Ref releases the partly filled tuple; its still-null slots are allowed.
        if (!local) return nullptr;
        PyTuple_SET_ITEM(varnames.get(), params + i, local);
    }
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    Ref filename = Ref::steal(PyUnicode_FromString(this_module.source));
    if (!empty_bytes || !empty_tuple || !filename) return nullptr;
    return reinterpret_cast<PyObject *>(PyUnstable_Code_New(
        int(params), 0, int(params + local_count), 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes.get(),
        empty_tuple.get(), empty_tuple.get(), varnames.get(), empty_tuple.get(), empty_tuple.get(), filename.get(),
        name, qualname, def.line, empty_bytes.get(), empty_bytes.get()));
}

}  // namespace

PyTypeObject *function_type() noexcept { return the_type.as<PyTypeObject>(); }

// The base is made on demand, so a derived type's Constant works whichever file's constants are
// made first.
Ref derive_function_type(PyType_Spec *derived) noexcept {
    auto *base = reinterpret_cast<PyTypeObject *>(the_type.made());
    if (!base) return {};
    Ref type = Ref::steal(PyType_FromSpecWithBases(derived, reinterpret_cast<PyObject *>(base)));
    if (!type) return {};
    // A new type's dict gets a __doc__ of its own, which would hide the descriptor that leads
    // to the function object's; put the base's descriptor back.
    auto *made = reinterpret_cast<PyTypeObject *>(type.get());
    // PyDict_GetItemString returns a borrowed reference, and a missing entry gives null.
    PyObject *descriptor = PyDict_GetItemString(base->tp_dict, "__doc__");
    if (!descriptor || PyDict_SetItemString(made->tp_dict, "__doc__", descriptor) < 0) return {};
    // PyType_Modified is needed after writing to the type's dict directly, so cached lookups are
    // refreshed.
    PyType_Modified(made);
    return type;
}

Ref make_function(const FunctionDef &def, PyObject *globals, PyObject *defaults, PyTypeObject *type,
                  vectorcallfunc call) noexcept {
    if (!type) type = function_type();
    // The allocation is zero-filled, so an early return below leaves null fields, which clear
    // handles while the Ref is released.
    Ref self = Ref::steal(PyType_GenericAlloc(type, 0));
    if (!self) return {};
    FunctionObject *f = as_function(self.get());
    f->vectorcall = call ? call : function_vectorcall;
    f->def = &def;
    if (!(f->name = PyUnicode_InternFromString(def.name))) return {};
    // Without a qualname of its own, `__qualname__` shares the name's string.
    f->qualname = def.qualname ? PyUnicode_FromString(def.qualname) : Py_NewRef(f->name);
    if (!f->qualname) return {};
    if (!(f->module = PyUnicode_FromString(this_module.dotted))) return {};
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    if (!f->doc) return {};
    f->globals = Py_NewRef(globals);
    // Calls use this field, which may stay null. `__defaults__` starts as the same tuple, or None.
    f->defaults = Py_XNewRef(defaults);
    f->defaults_shown = Py_NewRef(defaults ? defaults : Py_None);
    f->kwdefaults_shown = Py_NewRef(Py_None);
    // The module's dotted name and the def's name (not its qualname) are joined: module "pkg.mod"
    // and def "f" give "pkg.mod.f".
    if (!(f->traceback_name = PyUnicode_FromFormat("%s.%s", this_module.dotted, def.name))) return {};
    // The code object is built last because it takes the name and qualname made above.
    if (!(f->code = make_code(def, f->name, f->qualname))) return {};
    return self;
}

}  // namespace norvale::frame
