// Every message the frame raises or warns with. They are part of the modules' behaviour and
// follow the interpreter's own wording byte for byte, so they stand here as whole format
// strings: a search for any message finds its one definition.
#pragma once

namespace norvale::frame::message {

// Binding a call's arguments to parameters.
inline constexpr char positional_count[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// %.200s cuts the function name to at most 200 characters.
inline constexpr char keywords_must_be_strings[] = "%.200s() keywords must be strings";
// %U takes a str object, here the keyword itself, rather than a C string.
inline constexpr char multiple_values[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr char unexpected_keyword[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr char takes_no_keywords[] = "%.200s() takes no keyword arguments";
// %zd prints a Py_ssize_t, the number of arguments given.
inline constexpr char takes_no_arguments[] = "%.200s() takes no arguments (%zd given)";
// Per the wording, the three %.200s are the parameter name, the expected type and the type
// received.
inline constexpr char incorrect_argument_type[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";

// Binding a typed view over a buffer.
inline constexpr char wrong_dimensions[] = "Buffer has wrong number of dimensions (expected %d, got %d)";
inline constexpr char dtype_mismatch[] = "Buffer dtype mismatch, expected '%s' but got %s";
inline constexpr char dtype_mismatch_past_end[] = "Buffer dtype mismatch, expected end but got %s";
// Each size is a size_t paired with a %s plural ending after "byte".
inline constexpr char item_size_mismatch[] = "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)";
inline constexpr char not_contiguous_in_dimension[] = "Buffer and memoryview are not contiguous in the same dimension.";
inline constexpr char suboffsets_without_strides[] = "Buffer exposes suboffsets but no strides";
// %d is the index of the dimension concerned.
inline constexpr char no_direct_access[] = "Buffer not compatible with direct access in dimension %d.";
inline constexpr char not_c_contiguous[] = "Buffer not C contiguous.";
// The first %s names what must not share memory, the second names what it overlaps.
inline constexpr char shares_memory[] = "%s must not share memory with %s";

// The format checker.
inline constexpr char unexpected_format_character[] = "Unexpected format string character: '%c'";
// %c takes the single format character that could not be read.
inline constexpr char unreadable_count[] = "Does not understand character buffer dtype format string ('%c')";
inline constexpr char no_standard_long_double[] =
    "Python does not define a standard format string size for long double ('g')..";
inline constexpr char unexpected_end_in_shape[] = "Unexpected end of format string, expected ')'";
inline constexpr char comma_expected_in_shape[] = "Expected a comma in format string, got '%c'";
// Per the wording, the expected count of dimensions comes first, then the count found.
inline constexpr char shape_dimensions[] = "Expected %d dimension(s), got %d";
inline constexpr char big_endian[] = "Big-endian buffer not supported on little-endian compiler";
inline constexpr char repeated_arrays[] = "Cannot handle repeated arrays in format string";
inline constexpr char brace_after_struct[] = "Buffer acquisition: Expected '{' after 'T'";
inline constexpr char struct_nesting_too_deep[] = "Buffer acquisition: struct nesting too deep in format string";

// Function objects.
inline constexpr char name_must_be_string[] = "__name__ must be set to a string object";
// set_qualname raises this through set_string both for a non-str value and for deleting
// `__qualname__`.
inline constexpr char qualname_must_be_string[] = "__qualname__ must be set to a string object";
// Raised when `__defaults__` gets neither a tuple nor None; deletion stores None instead.
inline constexpr char defaults_must_be_tuple[] = "__defaults__ must be set to a tuple object";
// Raised when `__kwdefaults__` gets neither a dict nor None; deletion stores None instead.
inline constexpr char kwdefaults_must_be_dict[] = "__kwdefaults__ must be set to a dict object";
// Raised when `__annotations__` gets neither a dict nor None; None and deletion both empty the
// field.
inline constexpr char annotations_must_be_dict[] = "__annotations__ must be set to a dict object";
// set_shown issues this as a RuntimeWarning, with %s as "__defaults__" or "__kwdefaults__".
inline constexpr char defaults_for_show_only[] = "changes to %s do not affect the values used in calls";
inline constexpr char failed_without_exception[] = "native function failed without setting an exception";
// The dispatching function.
inline constexpr char too_few_arguments[] = "Expected at least %zd argument%.1s, got %zd";
// The dispatching call raises this TypeError when the selector gives None, or a key the table
// lacks while no lookup error is set.
inline constexpr char no_matching_signature[] = "No matching signature found";

// Module globals.
inline constexpr char name_not_defined[] = "name '%U' is not defined";

// The module lifecycle.
inline constexpr char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr char reinitialisation[] =
    "Module '%s' has already been imported. Re-initialisation is not supported.";
// Four %d carry the major and minor versions, compile time first and runtime second.
inline constexpr char version_mismatch[] =
    "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d";
inline constexpr char init_entry[] = "init %s";

// Binding the NumPy C-API.
inline constexpr char numpy_at_exec_failed[] =
    "numpy.core.multiarray failed to import (auto-generated because you didn't call "
    "'numpy.import_array()' after cimporting numpy; use '<void>numpy._import_array' to "
    "disable if you are certain you don't need it).";
inline constexpr char numpy_in_body_failed[] = "numpy._core.multiarray failed to import";
inline constexpr char numpy_binding_failed[] = "NumPy C-API binding failed";

// Imported types.
inline constexpr char not_a_type[] = "%.200s.%.200s is not a type object";
// The two %zd are Py_ssize_t sizes, the one from the C header first.
inline constexpr char size_changed[] =
    "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";

// Integers through __int__.
inline constexpr char integer_required[] = "an integer is required";
// int_of raises this TypeError, with the type name of what `__int__` returned.
inline constexpr char int_returned_non_int[] = "__int__ returned non-int (type %.200s)";
// int_of issues this as a DeprecationWarning for a strict int subclass; the two spaces after the
// first sentence belong to the wording that is matched.
inline constexpr char int_returned_int_subclass[] =
    "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict subclass of int is "
    "deprecated, and may be removed in a future version of Python.";

// C++ exceptions of unknown kind.
inline constexpr char unknown_exception[] = "Unknown exception";

}  // namespace norvale::frame::message
