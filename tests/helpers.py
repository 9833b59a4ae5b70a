"""The table of modules the suite is driven by, and how to reach them.

The suite runs against the installed package, never the source tree (the Makefile runs
pytest from tests/ with ``python -P``). Adding a module means adding its row to MODULES: each
row lists the module's functions, each with one valid call and the calls its binding refuses.
test_module_table.py fails while a built module or one of its functions has no row; the
binding, leak, thread, differential, hostile-caller and fuzz tests run every row.
"""

import contextlib
import importlib
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from stand_ins import IntReturningText, RefusingExporter, TupleSubclass

PACKAGE = "norvale.cython"


def dotted(module):
    return f"{PACKAGE}.{module}"


def load(module):
    return importlib.import_module(dotted(module))


def traceback_function_names(exc):
    """The code-object names of every traceback entry an exception carries, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@contextlib.contextmanager
def preserved_namespace(namespace):
    """Restores a dict's items and their insertion order, e.g. a module dict a test edits."""
    saved = dict(namespace)
    try:
        yield namespace
    finally:
        namespace.clear()
        namespace.update(saved)


# ---- The element types of member_mask ---------------------------------------------------------

# Typed function -> (dtype of elements, dtype of test_elements).
MEMBER_MASK_DTYPES = {
    "member_mask_long": (np.int64, np.int64),
    "member_mask_schar": (np.int8, np.int8),
    "member_mask_ushort": (np.uint16, np.uint16),
    "member_mask_double": (np.float64, np.float64),
    "member_mask_long_in_ushort": (np.int64, np.uint16),
}

# The generic member_mask's subscript keys, in its table's order, with the dtype each entry binds
# (C long is 8 bytes here; the "long" entry is 32-bit).
MEMBER_MASK_ENTRY_DTYPES = {
    "char": np.int8,
    "int": np.int32,
    "short": np.int16,
    "long": np.int32,
    "long long": np.int64,
    "unsigned char": np.uint8,
    "unsigned int": np.uint32,
    "unsigned short": np.uint16,
    "unsigned long": np.uint32,
    "unsigned long long": np.uint64,
    "float": np.float32,
    "double": np.float64,
}


# ---- The table's rows -------------------------------------------------------------------------


def call(*args, **kwargs):
    """The arguments of one call, as the rows give them."""
    return args, kwargs


@dataclass(frozen=True)
class ValidCall:
    """A call a function must answer. make(array) gives fresh (args, kwargs), every array made by
    array(values, dtype), so that a test can hand out its own kind of array (guarded, misaligned);
    answer(result, args) reduces the outcome to plain values, which must equal `expected`
    (args too, since permute_rows answers by reordering its arguments)."""

    make: Callable
    answer: Callable
    expected: object

    def arguments(self, array=np.array):
        return self.make(array)


@dataclass(frozen=True)
class Refusal:
    """A call the function must refuse with `error` and exactly `message`; make() gives fresh
    (args, kwargs). Stray arguments are fresh objects, so that a reference the refusal keeps to one
    shows in the leak check (small ints are immortal)."""

    id: str
    make: Callable
    error: type
    message: str


@dataclass(frozen=True)
class Function:
    name: str
    valid: ValidCall
    refusals: tuple = ()
    entry: str = ""                 # its traceback entry's name in the module, where not `name`
    frame_function: bool = True     # a plain function object of the frame (test_frame.py checks it)
    writes_arguments: bool = False  # so calls on other threads cannot share its arguments

    def traceback_name(self, module):
        return f"{dotted(module)}.{self.entry or self.name}"


@dataclass(frozen=True)
class Module:
    functions: tuple = ()          # Function rows, in definition order
    documented: bool = False       # the module definition carries a docstring
    numpy_at_exec: bool = False    # binds the NumPy C-API in its exec step
    np_call: Callable = None       # a call that reaches a function's first use of the global np

    def function(self, name):
        return next(function for function in self.functions if function.name == name)


READ_ONLY = "buffer source array is read-only"
TWO_DIMENSIONS = "Buffer has wrong number of dimensions (expected 1, got 2)"
NO_BUFFER = "a bytes-like object is required, not 'list'"


def mismatch(expected, got):
    return f"Buffer dtype mismatch, expected '{expected}' but got {got}"


def read_only(array):
    array.setflags(write=False)
    return array


def replaced(makers, position, value):
    """The positional arguments `makers` make, with the one at `position` made by `value`."""
    made = list(makers)
    made[position] = value
    return lambda: call(*(make() for make in made))


def count_refusals(name, takes, given):
    """Refusals of name(...) given each of these numbers of positional arguments."""
    return tuple(
        Refusal(f"{count}-arguments", lambda count=count: call(*(np.zeros(1) for _ in range(count))),
                TypeError, f"{name}() takes {takes} ({count} given)")
        for count in given
    )


# ---- member_mask -----------------------------------------------------------------------------

# The name a binding error gives each element type, and a type of the same size it must refuse.
C_NAMES = {np.int64: "int64_t", np.int8: "signed char", np.uint16: "unsigned short", np.float64: "double"}
NEAR_MISSES = {np.int64: (np.uint64, "'unsigned long'"), np.int8: (np.uint8, "'unsigned char'"),
               np.uint16: (np.int16, "'short'"), np.float64: (np.int64, "'long'")}


def membership_call(elements_dtype, test_dtype):
    return ValidCall(
        make=lambda array: call(array([5, 1, 7, 1], elements_dtype), array([1, 2, 7], test_dtype)),
        answer=lambda result, args: (result.dtype.name, result.tolist()),
        expected=("bool", [False, True, True, True]),
    )


def pair_argument_refusals(name, e, t, no_elements=None):
    """The argument-count and keyword refusals of name(elements, test_elements); e() and t() make
    valid arrays. no_elements: the message where no elements are given, if not the count's."""
    def count(given):
        return f"{name}() takes exactly 2 positional arguments ({given} given)"

    def twice(keyword):
        return f"{name}() got multiple values for keyword argument '{keyword}'"

    def unexpected(keyword):
        return f"{name}() got an unexpected keyword argument '{keyword}'"

    return (
        Refusal("none", lambda: call(), TypeError, no_elements or count(0)),
        Refusal("one", lambda: call(e()), TypeError, count(1)),
        Refusal("three", lambda: call(e(), t(), t()), TypeError, count(3)),
        Refusal("three-and-keyword", lambda: call(e(), t(), t(), x=object()), TypeError, count(3)),
        Refusal("only-elements-keyword", lambda: call(elements=e()), TypeError, count(1)),
        Refusal("only-test-elements-keyword", lambda: call(test_elements=t()), TypeError,
                no_elements or count(0)),
        Refusal("elements-twice", lambda: call(e(), elements=e()), TypeError, twice("elements")),
        Refusal("test-elements-twice", lambda: call(e(), t(), test_elements=t()), TypeError,
                twice("test_elements")),
        Refusal("elements-twice-after-keyword", lambda: call(e(), test_elements=t(), elements=e()), TypeError,
                twice("elements")),
        Refusal("unexpected-keyword", lambda: call(e(), t(), x=object()), TypeError, unexpected("x")),
        Refusal("unexpected-before-missing", lambda: call(e(), x=object()), TypeError, unexpected("x")),
        Refusal("names-are-case-sensitive", lambda: call(Elements=e(), test_elements=t()), TypeError,
                no_elements or unexpected("Elements")),
    )


def typed_membership_refusals(name, elements_dtype, test_dtype):
    def e():
        return np.array([5, 1, 7], elements_dtype)

    def t():
        return np.array([1, 7], test_dtype)

    refusals = list(pair_argument_refusals(name, e, t))
    for position, (parameter, dtype) in enumerate((("elements", elements_dtype), ("test_elements", test_dtype))):
        near_miss, got = NEAR_MISSES[dtype]
        cases = [
            ("dtype", lambda near_miss=near_miss: np.zeros(2, near_miss), ValueError, mismatch(C_NAMES[dtype], got)),
            ("two-dimensions", lambda dtype=dtype: np.zeros((2, 2), dtype), ValueError, TWO_DIMENSIONS),
            ("read-only", lambda dtype=dtype: read_only(np.zeros(2, dtype)), ValueError, READ_ONLY),
            ("no-buffer", lambda: [1, 2], TypeError, NO_BUFFER),
            ("exporter-refuses", lambda: RefusingExporter(BufferError("refused")), BufferError, "refused"),
        ]
        refusals += [Refusal(f"{parameter}-{case}", replaced((e, t), position, value), error, message)
                     for case, value, error, message in cases]
    return tuple(refusals)


def typed_membership(name):
    elements_dtype, test_dtype = MEMBER_MASK_DTYPES[name]
    return Function(name, membership_call(elements_dtype, test_dtype),
                    typed_membership_refusals(name, elements_dtype, test_dtype))


def int32s():
    return np.array([5, 1, 7], np.int32)


NO_SIGNATURE = "No matching signature found"

GENERIC_MEMBERSHIP = Function(
    "member_mask",
    membership_call(np.int32, np.int32),
    (
        *pair_argument_refusals("member_mask", int32s, int32s, no_elements="Expected at least 2 arguments, got 0"),
        # The first argument selects the entry; what selects none is refused before any binding.
        Refusal("elements-no-buffer", lambda: call([1, 2], int32s()), TypeError, NO_SIGNATURE),
        Refusal("elements-keyword-no-buffer", lambda: call(elements=[1, 2]), TypeError, NO_SIGNATURE),
        Refusal("elements-two-dimensions", lambda: call(np.zeros((2, 2), np.int32), int32s()), TypeError,
                NO_SIGNATURE),
        Refusal("elements-read-only", lambda: call(read_only(int32s()), int32s()), ValueError, READ_ONLY),
        Refusal("test-elements-dtype", lambda: call(int32s(), np.zeros(2, np.int64)), ValueError,
                mismatch("int", "'long'")),
        Refusal("test-elements-exporter-refuses", lambda: call(int32s(), RefusingExporter(BufferError("refused"))),
                BufferError, "refused"),
    ),
    frame_function=False,
)


def _member_mask_long(module):
    return module.member_mask_long(np.arange(3), np.arange(2))


# ---- run_distinct and permute_rows -------------------------------------------------------------


def ints(*values):
    return np.array(values, np.int64)


def intp(*values):
    return np.array(values, np.intp)


def column_major():
    return np.asfortranarray(np.arange(6, dtype=np.int64).reshape(3, 2))


RUN_DISTINCT = Function(
    "run_distinct",
    # Every parameter given, so that the fuzz tests try odd values in each.
    ValidCall(
        make=lambda array: call(array([3, 1, 3, 2], np.int64), return_index=False, return_inverse=True,
                                return_counts=True, order=array([1, 3, 0, 2], np.intp), presorted=False),
        answer=lambda result, args: [member.tolist() for member in result],
        expected=[[1, 2, 3], [2, 0, 2, 1], [1, 1, 2]],
    ),
    (
        *count_refusals("run_distinct", "at least 1 positional argument", [0]),
        *count_refusals("run_distinct", "at most 6 positional arguments", [7]),
        Refusal("unknown-keyword", lambda: call(ints(1, 2), sorted=object()), TypeError,
                "run_distinct() got an unexpected keyword argument 'sorted'"),
        Refusal("repeated-keyword", lambda: call(ints(1, 2), array=object()), TypeError,
                "run_distinct() got multiple values for keyword argument 'array'"),
        Refusal("neither-presorted-nor-order", lambda: call(ints(1, 2)), ValueError,
                "Input must either be presorted, or an order must be provided"),
        Refusal("array-not-an-array", lambda: call(object(), presorted=True), AttributeError,
                "'object' object has no attribute 'ndim'"),
        Refusal("array-read-only", lambda: call(read_only(ints(1, 2)), presorted=True), ValueError, READ_ONLY),
        Refusal("array-column-major", lambda: call(column_major(), presorted=True), ValueError,
                "Subarrays must be C-contiguous"),
        Refusal("order-dtype", lambda: call(ints(1, 2), order=np.array([0, 1], np.int32)), ValueError,
                mismatch("intp_t", "'int'")),
        Refusal("order-two-dimensions", lambda: call(ints(1, 2), order=intp(0, 1).reshape(1, 2)), ValueError,
                TWO_DIMENSIONS),
        Refusal("order-strided", lambda: call(ints(1, 2), order=intp(0, 9, 1, 9)[::2]), ValueError,
                "ndarray is not C-contiguous"),
        Refusal("order-read-only", lambda: call(ints(1, 2), order=read_only(intp(0, 1))), ValueError, READ_ONLY),
        Refusal("order-no-buffer", lambda: call(ints(1, 2), order=[1, 2]), TypeError, NO_BUFFER),
        Refusal("order-wrong-length", lambda: call(ints(1, 2, 3), order=intp(0, 1)), ValueError,
                "order must have one entry per row: it has 2, array has 3 rows"),
    ),
)

PERMUTE_ROWS = Function(
    "permute_rows",
    ValidCall(
        make=lambda array: call(array([[1, 2], [3, 4], [5, 6]], np.int16), array([2, 0, 1], np.intp)),
        # The rows move into the order of indices, which is left the identity.
        answer=lambda result, args: (result, args[0].tolist(), args[1].tolist()),
        expected=(None, [[5, 6], [1, 2], [3, 4]], [0, 1, 2]),
    ),
    (
        *count_refusals("permute_rows", "exactly 2 positional arguments", [1, 3]),
        Refusal("unknown-keyword", lambda: call(ints(1, 2), intp(0, 1), order=object()), TypeError,
                "permute_rows() got an unexpected keyword argument 'order'"),
        Refusal("repeated-keyword", lambda: call(ints(1, 2), intp(0, 1), array=object()), TypeError,
                "permute_rows() got multiple values for keyword argument 'array'"),
        Refusal("array-not-an-array", lambda: call(object(), intp(0)), AttributeError,
                "'object' object has no attribute 'ndim'"),
        Refusal("array-read-only", lambda: call(read_only(ints(1, 2)), intp(1, 0)), ValueError, READ_ONLY),
        Refusal("array-column-major", lambda: call(column_major(), intp(0, 1, 2)), ValueError,
                "Subarrays must be C-contiguous"),
        Refusal("indices-dtype", lambda: call(ints(1, 2), np.array([1, 0], np.int32)), ValueError,
                mismatch("intp_t", "'int'")),
        Refusal("indices-two-dimensions", lambda: call(ints(1, 2), intp(1, 0).reshape(1, 2)), ValueError,
                TWO_DIMENSIONS),
        Refusal("indices-strided", lambda: call(ints(1, 2), intp(1, 9, 0, 9)[::2]), ValueError,
                "ndarray is not C-contiguous"),
        Refusal("indices-read-only", lambda: call(ints(1, 2), read_only(intp(1, 0))), ValueError, READ_ONLY),
        Refusal("indices-no-buffer", lambda: call(ints(1, 2), [1, 0]), TypeError, NO_BUFFER),
        Refusal("indices-wrong-length", lambda: call(ints(1, 2, 3), intp(1, 0)), ValueError,
                "indices must have one entry per row: it has 2, array has 3 rows"),
    ),
    writes_arguments=True,
)


# ---- span_order, span_rank and span_distinct: byte ranges of a 2-D byte array -------------------

# Three ranges of three bytes: 1 2 3, 1 2 4 and 1 2 3 again.
RANGES_SRC = [[1, 2, 3, 0], [1, 2, 4, 0], [1, 2, 3, 9]]
RANGES = ([0, 1, 2], [0, 0, 0], [3, 3, 3])
RANGE_PARAMETERS = ("src", "src_indices", "starts", "ends")


def ranges_arguments(array):
    return (array(RANGES_SRC, np.uint8), *(array(table, np.intp) for table in RANGES))


def src():
    return np.array(RANGES_SRC, np.uint8)


def table():
    return intp(*RANGES[0])


def ranges_refusals(name):
    """The refusals of name(src, src_indices, starts, ends) that every function over ranges shares."""
    makers = (src, table, table, table)
    cases = [
        ("unknown-keyword", lambda: call(src(), table(), table(), table(), stop=object()), TypeError,
         f"{name}() got an unexpected keyword argument 'stop'"),
        ("repeated-keyword", lambda: call(src(), src=src()), TypeError,
         f"{name}() got multiple values for keyword argument 'src'"),
        ("src-one-dimension", replaced(makers, 0, lambda: np.zeros(4, np.uint8)), ValueError,
         "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ("src-dtype", replaced(makers, 0, lambda: np.zeros((2, 2))), ValueError,
         mismatch("const uint8_t", "'double'")),
        ("src-no-buffer", replaced(makers, 0, lambda: [[1]]), TypeError, NO_BUFFER),
        ("src-indices-dtype", replaced(makers, 1, lambda: np.zeros(3, np.int32)), ValueError,
         mismatch("const intp_t", "'int'")),
        ("starts-exporter-refuses", replaced(makers, 2, lambda: RefusingExporter(BufferError("refused"))),
         BufferError, "refused"),
        ("ends-dtype", replaced(makers, 3, lambda: np.zeros(3, np.uint64)), ValueError,
         mismatch("const intp_t", "'unsigned long'")),
        ("ends-two-dimensions", replaced(makers, 3, lambda: table().reshape(1, 3)), ValueError, TWO_DIMENSIONS),
    ]
    return (
        *count_refusals(name, "exactly 4 positional arguments", [3, 5]),
        *(Refusal(*case) for case in cases),
    )


def pickled_order(array):
    """The constructor's arguments in the order a pickled state holds them."""
    src, src_indices, starts, ends = ranges_arguments(array)
    return ends, src, src_indices, starts


def context_state(context):
    """What a byte_ranges_context holds, in its pickled order: ends, src, src_indices, starts."""
    return [np.asarray(view).tolist() for view in context.__reduce__()[1][2]]


CONTEXT_STATE = [RANGES[2], RANGES_SRC, RANGES[0], RANGES[1]]  # the order of pickled_order
CHECKSUM = 0x6B2856C


def context_type():
    return load("span_order").byte_ranges_context


def unpickle_refusal(id, checksum, state, error, message, cls=context_type):
    return Refusal(id, lambda: call(cls(), checksum, state() if callable(state) else state), error, message)


# The constructor binds None as an empty view, where the functions refuse it.
BYTE_RANGES_CONTEXT = Function(
    "byte_ranges_context",
    ValidCall(make=lambda array: call(*ranges_arguments(array)),
              answer=lambda result, args: context_state(result), expected=CONTEXT_STATE),
    ranges_refusals("__init__"),
    entry="byte_ranges_context.__init__",
    frame_function=False,
)

UNPICKLE = Function(
    "__pyx_unpickle_byte_ranges_context",
    ValidCall(
        make=lambda array: call(context_type(), CHECKSUM, pickled_order(array)),
        answer=lambda result, args: context_state(result),
        expected=CONTEXT_STATE,
    ),
    (
        unpickle_refusal("checksum-without-int", object(), None, TypeError, "an integer is required"),
        unpickle_refusal("int-gives-text", IntReturningText(), None, TypeError, "__int__ returned non-int (type str)"),
        unpickle_refusal("checksum-overflows", 2**70, None, OverflowError, "Python int too large to convert to C long"),
        unpickle_refusal("state-tuple-subclass", CHECKSUM, TupleSubclass, TypeError,
                         "Argument '__pyx_state' has incorrect type (expected tuple, got TupleSubclass)"),
        unpickle_refusal("state-list", CHECKSUM, list, TypeError,
                         "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
        unpickle_refusal("other-type", CHECKSUM, None, TypeError,
                         "norvale.cython.span_order.byte_ranges_context.__new__(int): int is not a subtype of "
                         "norvale.cython.span_order.byte_ranges_context", cls=lambda: int),
        Refusal("two-arguments", lambda: call(context_type(), CHECKSUM), TypeError,
                "__pyx_unpickle_byte_ranges_context() takes exactly 3 positional arguments (2 given)"),
    ),
    frame_function=False,
)


def none_refusals(name):
    makers = (src, table, table, table)
    return tuple(Refusal(f"{parameter}-none", replaced(makers, position, lambda: None), TypeError,
                         f"Argument '{parameter}' must not be None")
                 for position, parameter in enumerate(RANGE_PARAMETERS))


SPAN_RANK = Function(
    "span_rank",
    ValidCall(make=lambda array: call(*ranges_arguments(array)),
              answer=lambda result, args: (result.dtype == np.intp, result.tolist()), expected=(True, [0, 2, 1])),
    ranges_refusals("span_rank") + none_refusals("span_rank"),
)

SPAN_DISTINCT = Function(
    "span_distinct",
    ValidCall(make=lambda array: call(*ranges_arguments(array)),
              answer=lambda result, args: [member.tolist() for member in result],
              expected=[[[1, 2, 3, 0], [1, 2, 4, 0]], [0, 1, 0]]),
    ranges_refusals("span_distinct") + none_refusals("span_distinct"),
)


# ---- tail_guid -------------------------------------------------------------------------------

TAIL_GUID = Function(
    "tail_guid",
    # The top 32 bits of every key are set.
    ValidCall(make=lambda array: call(), answer=lambda result, args: (type(result).__name__, result.int >> 96),
              expected=("UUID", 0xFFFFFFFF)),
    (
        Refusal("one-positional", lambda: call(object()), TypeError, "tail_guid() takes no arguments (1 given)"),
        Refusal("two-positional", lambda: call(object(), object()), TypeError,
                "tail_guid() takes no arguments (2 given)"),
        Refusal("keyword", lambda: call(int=object()), TypeError, "tail_guid() takes no keyword arguments"),
        Refusal("keyword-checked-first", lambda: call(object(), int=object()), TypeError,
                "tail_guid() takes no keyword arguments"),
    ),
)


MODULES = {
    "member_mask": Module(
        functions=(
            *(typed_membership(name) for name in MEMBER_MASK_DTYPES if name != "member_mask_long_in_ushort"),
            GENERIC_MEMBERSHIP,
            typed_membership("member_mask_long_in_ushort"),
        ),
        documented=True,
        numpy_at_exec=True,
        np_call=_member_mask_long,
    ),
    "run_distinct": Module(functions=(RUN_DISTINCT,), numpy_at_exec=True),
    "permute_rows": Module(functions=(PERMUTE_ROWS,)),
    "span_order": Module(functions=(BYTE_RANGES_CONTEXT, UNPICKLE), numpy_at_exec=True),
    "span_distinct": Module(functions=(SPAN_DISTINCT,), numpy_at_exec=True),
    "span_rank": Module(functions=(SPAN_RANK,), numpy_at_exec=True),
    "tail_guid": Module(functions=(TAIL_GUID,)),
}

# (module, Function) for every function of every row, and (module, Function, Refusal) triples.
ROWS = tuple((module, function) for module, row in MODULES.items() for function in row.functions)
REFUSALS = tuple((module, function, refusal) for module, function in ROWS for refusal in function.refusals)

# Runs a test for every function (arguments module_name, function), or every refusal (and refusal).
each_function = pytest.mark.parametrize("module_name, function", ROWS, ids=[f"{m}.{f.name}" for m, f in ROWS])
each_refusal = pytest.mark.parametrize("module_name, function, refusal", REFUSALS,
                                       ids=[f"{m}.{f.name}:{r.id}" for m, f, r in REFUSALS])

# (module, function name) pairs of the frame's plain function objects, which test_frame.py checks.
FUNCTIONS = tuple((module, function.name) for module, function in ROWS if function.frame_function)
