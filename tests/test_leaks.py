"""Leak checks for every public function: success paths and each kind of error path.

Every function's valid call and each call its binding refuses come from the table of modules
(helpers.MODULES). The cases below add the paths past the binding: other successes, failures
of the work itself, the type's methods. Each names its module, builds its call from the
imported module, and says which exception every call must raise (None: must succeed).
"""

import copy
import ctypes
import pickle
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from helpers import MEMBER_MASK_DTYPES, dotted, each_function, each_refusal, load
from leakcheck import assert_no_leaks, malloc_in_use


@dataclass
class Case:
    id: str
    module: str
    build: Callable  # module -> (function, args, kwargs)
    raises: type | None = None


def call(name, *args, **kwargs):
    return lambda m: (getattr(m, name), args, kwargs)


def fresh(dtype, values):
    return np.array(values, dtype=dtype)


def ints(*values):
    return fresh(np.int64, values)


def intp(*values):
    return fresh(np.intp, values)


def u16(*values):
    return fresh(np.uint16, values)


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError


def generic_entry(key, *args):
    return lambda m: (m.member_mask[key], args, {})


def exporter_call(name, format, **fields):
    """`name`(exporter, exporter) over a hand-made buffer of three 8-byte items."""
    def build(m):
        exporter_type = pytest.importorskip("norvale_test_exporter").Exporter
        exporter = exporter_type(24, format, shape=(3,), strides=(8,), itemsize=8, **fields)
        return getattr(m, name), (exporter, exporter), {}

    return build


def byte_rows():
    return np.frombuffer(b"abcabdabcxyz", dtype=np.uint8).reshape(3, 4).copy()


RANGES = (intp(0, 1, 2, 0), intp(0, 0, 1, 0), intp(3, 3, 3, 3))
CONTEXT_ARGS = (byte_rows(), *RANGES)


def context_method(method, *args):
    def build(m):
        context = m.byte_ranges_context(*CONTEXT_ARGS)
        return getattr(context, method), args, {}

    return build


def bound_context(m):
    return m.byte_ranges_context(*CONTEXT_ARGS)


def typed_cases():
    for name, (left, right) in MEMBER_MASK_DTYPES.items():
        yield Case(f"{name}-success", "member_mask", call(name, fresh(left, range(50)), fresh(right, range(0, 60, 3))))
        yield Case(f"{name}-strided", "member_mask", call(name, fresh(left, range(40))[::-3], fresh(right, range(9))[::2]))
        yield Case(f"{name}-none", "member_mask", call(name, None, None))
        yield Case(f"{name}-keywords", "member_mask",
                   call(name, test_elements=fresh(right, [1]), elements=fresh(left, [1, 2])))


CASES = [
    *typed_cases(),
    # Buffers that bind, and buffers the format and layout checks refuse after acquiring them.
    Case("member_mask_long-exporter", "member_mask", exporter_call("member_mask_long", "q")),
    Case("member_mask_long-exporter-bad-format", "member_mask", exporter_call("member_mask_long", "T{q}d"),
         ValueError),
    Case("member_mask_long-exporter-indirect", "member_mask",
         exporter_call("member_mask_long", "q", suboffsets=(0,)), ValueError),
    Case("member_mask_long-exporter-read-only", "member_mask",
         exporter_call("member_mask_long", "q", readonly=True), BufferError),
    # The generic membership function and its subscripted entries.
    Case("member_mask-int64", "member_mask", call("member_mask", ints(1, 2, 3), ints(2))),
    Case("member_mask-float32", "member_mask",
         call("member_mask", fresh(np.float32, [1.5, np.nan]), fresh(np.float32, [1.5]))),
    Case("member_mask-buffer-trial", "member_mask", call("member_mask", fresh(bool, [1, 0]), fresh(bool, [1]))),
    Case("member_mask-bytearray", "member_mask", call("member_mask", bytearray(b"abc"), bytearray(b"b"))),
    Case("member_mask-entry", "member_mask", generic_entry("unsigned short", u16(1, 2), u16(2))),
    Case("member_mask-subscript-missing", "member_mask", lambda m: (m.member_mask.__getitem__, ("int64",), {}),
         KeyError),
    # run_distinct
    Case("run_distinct-presorted-all-flags", "run_distinct",
         call("run_distinct", ints(1, 1, 2, 3, 3, 3), True, True, True, presorted=True)),
    Case("run_distinct-rows", "run_distinct",
         call("run_distinct", fresh(np.int32, [[1, 2], [1, 2], [1, 3]]), return_counts=True, presorted=True)),
    Case("run_distinct-truth-test-raises", "run_distinct", call("run_distinct", ints(1), presorted=Untruthful()),
         ZeroDivisionError),
    Case("run_distinct-reversed", "run_distinct", call("run_distinct", ints(1, 2, 3)[::-1], presorted=True),
         OverflowError),
    # permute_rows (after the first call the indices are the identity; every call still moves rows)
    Case("permute_rows-success", "permute_rows", call("permute_rows", ints(*range(20)), intp(*range(19, -1, -1)))),
    Case("permute_rows-reversed", "permute_rows", call("permute_rows", ints(1, 2)[::-1], intp(1, 0)),
         OverflowError),
    # span_order: the context type and its pickle support
    Case("span_order-rebind", "span_order", context_method("__init__", *CONTEXT_ARGS)),
    Case("span_order-rebind-fails", "span_order", context_method("__init__", None, None, None, [1]), TypeError),
    Case("span_order-reduce", "span_order", context_method("__reduce__")),
    Case("span_order-setstate", "span_order",
         context_method("__setstate__", (RANGES[2], byte_rows(), RANGES[0], RANGES[1]))),
    Case("span_order-setstate-not-tuple", "span_order", context_method("__setstate__", [1]), TypeError),
    Case("span_order-copy", "span_order", lambda m: (copy.copy, (bound_context(m),), {})),
    Case("span_order-pickle-refused", "span_order", lambda m: (pickle.dumps, (bound_context(m),), {}), TypeError),
    Case("span_order-unpickle-checksum", "span_order",
         lambda m: (m.__pyx_unpickle_byte_ranges_context, (m.byte_ranges_context, 1, None), {}),
         pickle.PickleError),
    Case("span_order-unpickle-empty", "span_order",
         lambda m: (m.__pyx_unpickle_byte_ranges_context, (m.byte_ranges_context, 0x6B2856C, None), {})),
    # span_rank and span_distinct
    Case("span_rank-bad-table", "span_rank", call("span_rank", byte_rows(), RANGES[0], RANGES[1], ints(1)),
         ValueError),
    Case("span_distinct-strided-src", "span_distinct",
         call("span_distinct", np.repeat(byte_rows(), 2, axis=0)[::2], *RANGES)),
]


@each_function
def test_valid_call_leaks_nothing(module_name, function):
    args, kwargs = function.valid.arguments()
    assert_no_leaks(getattr(load(module_name), function.name), args, kwargs)


@each_refusal
def test_refusal_leaks_nothing(module_name, function, refusal):
    args, kwargs = refusal.make()
    assert_no_leaks(getattr(load(module_name), function.name), args, kwargs, raises=refusal.error)


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_no_leaks(case):
    module = pytest.importorskip(dotted(case.module))
    function, args, kwargs = case.build(module)
    assert_no_leaks(function, args, kwargs, raises=case.raises)


def test_checker_catches_a_leaked_object():
    kept = []
    with pytest.raises(AssertionError, match="more (allocated blocks|bytes)"):
        assert_no_leaks(lambda: kept.append(bytearray(100)))


def test_checker_catches_native_memory_never_freed():
    if not malloc_in_use():
        pytest.skip("the C allocator reports no usage here (for example under a sanitizer)")
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    with pytest.raises(AssertionError, match="more bytes in use by malloc"):
        assert_no_leaks(libc.malloc, (1024,))


def test_checker_catches_a_kept_argument():
    kept = []
    with pytest.raises(AssertionError, match="reference counts changed"):
        assert_no_leaks(kept.append, (object(),))
