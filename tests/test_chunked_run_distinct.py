"""norvale.cython.chunked.run_distinct: Dask arrays chunk by chunk on a two-process cluster,
against one native call on the whole array."""

import itertools
import sys

import dask
import dask.array as da
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from norvale.cython import chunked
from norvale.cython.run_distinct import run_distinct

FLAGS = list(itertools.product([False, True], repeat=3))
FLAG_IDS = ["-".join(name for name, on in zip(("index", "inverse", "counts"), flags) if on) or "no-flags"
            for flags in FLAGS]


def assert_same(got, expected):
    """Member for member: dtype, shape and bytes (so -0.0 and 0.0 differ)."""
    assert len(got) == len(expected)
    for ours, theirs in zip(got, expected):
        assert ours.dtype == theirs.dtype
        assert ours.shape == theirs.shape
        assert ours.tobytes() == theirs.tobytes(), (ours, theirs)


def by_row(a):
    """The sort order of a's rows, by value (lexicographically for sub-arrays)."""
    return np.lexsort(a.reshape(len(a), int(np.prod(a.shape[1:]))).T[::-1]).astype(np.intp)


def sorted_rows(a):
    return a[by_row(a)]


def read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


RUN = [1, 2, 2, 2, 2, 2, 2, 2, 3]

# (sorted array, chunks along axis 0)
PRESORTED = {
    "uneven chunks": (np.sort(np.random.default_rng(1).integers(0, 6, 14)), (3, 5, 2, 4)),
    "one row a chunk": (np.array([4, 4, 5, 6, 6, 6]), 1),
    "empty chunks between": (np.array([1, 1, 2, 2, 2, 3, 3]), (0, 2, 0, 0, 3, 0, 2, 0)),
    "a run across several chunks": (np.array(RUN), (2, 2, 2, 3)),
    "a run across chunks of one row": (np.array(RUN), (2, 1, 1, 1, 4)),
    "the whole array one run": (np.full(10, 7), (3, 3, 4)),
    "no run crosses a boundary": (np.array([1, 2, 3, 4]), 2),
    "-0.0 and 0.0 on both sides of a boundary": (np.array([-1.0, -0.0, 0.0, 0.0, 1.0]), (2, 3)),
    "one chunk": (np.array([3, 3, 8]), 3),
    "no rows": (np.zeros(0, np.int64), 1),
    "2-D rows": (sorted_rows(np.random.default_rng(2).integers(0, 2, (40, 3))), (7, 13, 0, 20)),
    "3-D rows": (sorted_rows(np.random.default_rng(3).integers(0, 2, (30, 2, 2)).astype(np.int16)), 4),
    "rows of zero bytes": (np.zeros((5, 0), np.int32), 2),
    "read-only chunks": (read_only([0, 0, 1, 1, 1, 2]), (1, 2, 3)),
}


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize(("array", "chunks"), PRESORTED.values(), ids=PRESORTED.keys())
def test_presorted_equals_one_call(dask_client, array, chunks, flags):
    source = da.from_array(array, chunks=(chunks, *array.shape[1:]))

    result = chunked.run_distinct(source, *flags, presorted=True)

    # The native call itself refuses read-only memory, so it gets a copy.
    assert_same(dask.compute(*result), run_distinct(np.array(array), *flags, presorted=True))
    if flags[1]:
        assert result[-1 - flags[2]].chunks == source.chunks[:1]


def test_rows_chunked_along_further_axes_are_joined(dask_client):
    array = sorted_rows(np.random.default_rng(4).integers(0, 2, (25, 4)))
    source = da.from_array(array, chunks=(6, 2))

    result = chunked.run_distinct(source, True, True, True, presorted=True)

    assert_same(dask.compute(*result), run_distinct(array, True, True, True, presorted=True))


def unsorted_with_order(values):
    values = np.asarray(values)
    return values, by_row(values)


# (unsorted array, its chunks, chunks of its sort order)
ORDER_GIVEN = {
    "1-D, chunked apart": (*unsorted_with_order([5, 1, 5, 2, 1, 9, 2, 2, 5, 0]), (4, 6), (3, 3, 4)),
    "order of one entry a chunk": (*unsorted_with_order([3, 1, 3, 3, 1, 2]), (2, 4), 1),
    "empty chunks on both sides": (*unsorted_with_order([2, 2, 1, 2, 1, 2, 2]), (0, 3, 0, 4), (2, 0, 0, 5, 0)),
    "a run across every order chunk": (*unsorted_with_order([7, 7, 1, 7, 7, 7, 9, 7]), 3, (2, 2, 2, 2)),
    "2-D rows": (*unsorted_with_order(np.random.default_rng(5).integers(0, 2, (30, 2))), (11, 19), (5, 9, 16)),
    "no rows": (np.zeros(0, np.int64), np.zeros(0, np.intp), 1, 1),
}


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize(("array", "order", "chunks", "order_chunks"), ORDER_GIVEN.values(), ids=ORDER_GIVEN.keys())
def test_order_given_equals_one_call(dask_client, array, order, chunks, order_chunks, flags):
    source = da.from_array(array, chunks=(chunks, *array.shape[1:]))
    sort_order = da.from_array(order, chunks=order_chunks)

    result = chunked.run_distinct(source, *flags, order=sort_order)

    # The index holds row positions of the unsorted array, as in the native call.
    assert_same(dask.compute(*result), run_distinct(array, *flags, order=order.copy()))


@st.composite
def chunking(draw, length):
    cuts = sorted(draw(st.lists(st.integers(0, length), max_size=5)))
    return tuple(np.diff([0, *cuts, length]).tolist())


@settings(max_examples=25, deadline=None)
@given(data=st.data())
def test_drawn_inputs_equal_one_call(dask_client, data):
    columns = data.draw(st.sampled_from([None, 1, 3]), label="columns")
    length = data.draw(st.integers(0, 40), label="rows")
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="seed"))
    array = rng.integers(0, 3, length if columns is None else (length, columns)).astype(np.int8)
    flags = data.draw(st.sampled_from(FLAGS), label="flags")
    chunks = (data.draw(chunking(length)), *array.shape[1:])

    presorted = sorted_rows(array)
    assert_same(dask.compute(*chunked.run_distinct(da.from_array(presorted, chunks=chunks), *flags, presorted=True)),
                run_distinct(presorted, *flags, presorted=True))

    order = by_row(array)
    order_chunks = data.draw(chunking(length))
    got = chunked.run_distinct(da.from_array(array, chunks=chunks), *flags,
                               order=da.from_array(order, chunks=order_chunks))
    assert_same(dask.compute(*got), run_distinct(array, *flags, order=order))


NOT_A_PERMUTATION = "order must be a permutation of 0 .. n-1 for n = 6 rows, but "


@pytest.mark.parametrize(("order", "message"), [
    ([0, 1, 2, 3, 4, 9], "order[5] = 9 is out of range"),
    ([0, -1, 2, 3, 4, 5], "order[1] = -1 is out of range"),
    ([0, 1, 2, 3, 4, 2], "order[5] = 2 repeats an earlier entry"),
    ([5, 4, 5, 4, 1, 0], "order[2] = 5 repeats an earlier entry"),
], ids=["beyond the last row", "negative", "repeat within a chunk", "repeats across chunks"])
@pytest.mark.parametrize("flags", [(False, False, False), (True, True, True)], ids=["no-flags", "all-flags"])
def test_an_order_that_is_no_permutation_fails_the_computation(dask_client, order, message, flags):
    result = chunked.run_distinct(da.arange(6, chunks=4), *flags, order=da.from_array(np.array(order, np.intp), chunks=3))

    with pytest.raises(ValueError, match=NOT_A_PERMUTATION + message.replace("[", r"\[").replace("]", r"\]")):
        dask.compute(*result)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: chunked.run_distinct(da.arange(3)), ValueError,
     "Input must either be presorted, or an order must be provided"),
    (lambda: chunked.run_distinct(np.arange(3), presorted=True), TypeError, "must be a Dask array, not ndarray"),
    (lambda: chunked.run_distinct(da.from_array(np.int64(3)), presorted=True), ValueError, "one dimension or more"),
    (lambda: chunked.run_distinct(da.from_array(np.array([1, "a"], object), chunks=1), presorted=True), ValueError,
     "object arrays"),
    (lambda: chunked.run_distinct(da.arange(4)[da.arange(4) > 1], presorted=True), ValueError,
     "unknown size.*compute_chunk_sizes"),
    (lambda: chunked.run_distinct(da.arange(3), order=np.arange(3)), TypeError, "'order' must be a Dask array"),
    (lambda: chunked.run_distinct(da.arange(3), order=da.arange(3, dtype=np.int32)), ValueError,
     "one-dimensional intp"),
    (lambda: chunked.run_distinct(da.arange(3), order=da.arange(2)), ValueError,
     "order must have one entry per row: it has 2, array has 3 rows"),
], ids=["no mode", "NumPy array", "zero dimensions", "object rows", "unknown chunk sizes", "NumPy order",
        "int32 order", "order of another length"])
def test_refuses_what_it_cannot_merge_exactly(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_without_dask_the_functions_say_what_is_missing(monkeypatch):
    # The module itself imports without Dask; only calling a function needs it.
    for name in [name for name in sys.modules if name == "dask" or name.startswith("dask.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "dask", None)

    with pytest.raises(ImportError, match="needs Dask"):
        chunked.run_distinct(np.arange(3), presorted=True)
    with pytest.raises(ImportError, match="needs Dask"):
        chunked.span_distinct(np.zeros((1, 1), np.uint8), None, None, None)
