// Integer arguments converted as a C function declared with an integer parameter takes them: an
// int as it is, anything else through its __int__ (never __index__).
#pragma once

#include "frame/ref.hpp"

namespace norvale::frame {

// `value` itself when it is an int (a subclass too); else the result of its __int__, which must
// be an int: TypeError "an integer is required" without __int__, TypeError "__int__ returned
// non-int (type ...)" for anything else. A strict subclass of int is taken with the
// interpreter's DeprecationWarning, as int() does (an error where warnings are errors).
Ref int_of(PyObject *value) noexcept;

}  // namespace norvale::frame
