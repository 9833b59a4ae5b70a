/*
 * Converts an argument to a Python int the way a C integer parameter takes it: an int passes
 * through borrowed, anything else goes through nb_int, whose result must be an int.
 */
#include "frame/integers.hpp"

#include "frame/messages.hpp"

namespace norvale::frame {

Ref int_of(PyObject *value) noexcept {
    if (PyLong_Check(value)) return Ref::borrow(value);
    PyNumberMethods *number = Py_TYPE(value)->tp_as_number;
    Ref result;
    if (number && number->nb_int) result = Ref::steal(number->nb_int(value));
    if (!result) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, message::integer_required);
        return {};
    }
    if (PyLong_CheckExact(result.get())) return result;
    // A strict int subclass is kept, after a DeprecationWarning that fails the call where warnings
    // are errors.
    if (PyLong_Check(result.get())) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1, message::int_returned_int_subclass,
                             Py_TYPE(result.get())->tp_name) < 0)
            return {};
        return result;
    }
    PyErr_Format(PyExc_TypeError, message::int_returned_non_int, Py_TYPE(result.get())->tp_name);
    return {};
}

}  // namespace norvale::frame
