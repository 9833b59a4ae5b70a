"""norvale.cython.chunked.span_distinct: range tables chunked as Dask arrays on a two-process
cluster, against one native call over all the ranges."""

import dask
import dask.array as da
import numpy as np
import pytest

from norvale.cython import chunked
from norvale.cython.span_distinct import span_distinct


def tables(triples):
    columns = zip(*triples) if triples else ([], [], [])
    return tuple(np.array(column, dtype=np.intp) for column in columns)


def random_triples(rng, shape, count):
    rows, cols = shape
    starts = rng.integers(0, cols + 1, count)
    return list(zip(rng.integers(0, rows, count), starts, starts + rng.integers(0, cols + 1 - starts)))


def check(src, triples, chunks):
    rows, starts, ends = tables(triples)
    unique, inverse = chunked.span_distinct(src, *(da.from_array(t, chunks=chunks) for t in (rows, starts, ends)))

    got_unique, got_inverse = dask.compute(unique, inverse)

    expected_unique, expected_inverse = span_distinct(src, rows, starts, ends)
    assert got_unique.dtype == np.uint8 and got_inverse.dtype == np.intp
    np.testing.assert_array_equal(got_unique, expected_unique)
    np.testing.assert_array_equal(got_inverse, expected_inverse)
    assert inverse.chunks == da.from_array(rows, chunks=chunks).chunks


# Rows that read the same zero-padded: b"ab", b"ab\0" and b"ab\0\0" are three sequences.
TRAILING = np.frombuffer(b"ab\x00\x00xy" b"xab\x00\x00y", np.uint8).reshape(2, 6)

CASES = {
    "random ranges, uneven chunks": (
        np.random.default_rng(1).integers(0, 3, (10, 12), dtype=np.uint8),
        random_triples(np.random.default_rng(2), (10, 12), 300), (50, 120, 7, 123)),
    "trailing zero bytes, each sequence in a chunk of its own": (
        TRAILING, [(0, 0, 2), (1, 1, 4), (0, 0, 3), (1, 1, 5), (0, 0, 4), (1, 1, 3)], 1),
    "trailing zero bytes, every sequence in every chunk": (
        TRAILING, [(0, 0, 2), (0, 0, 3), (1, 1, 5), (1, 1, 3), (1, 1, 4), (0, 0, 2)], 3),
    "empty ranges among others": (
        TRAILING, [(0, 2, 2), (1, 0, 0), (0, 0, 1), (1, 6, 6), (0, 2, 4)], (2, 3)),
    "only empty ranges": (TRAILING, [(0, 3, 3), (1, 5, 5), (1, 0, 0)], 2),
    "empty chunks": (TRAILING, [(0, 0, 2), (1, 4, 6), (0, 4, 6)], (0, 2, 0, 0, 1, 0)),
    "ranges spanning whole rows": (TRAILING, [(0, 0, 6), (1, 0, 6), (0, 0, 6)], 2),
    "no ranges": (TRAILING, [], 1),
}


@pytest.mark.parametrize(("src", "triples", "chunks"), CASES.values(), ids=CASES.keys())
def test_equals_one_call(dask_client, src, triples, chunks):
    check(src, triples, chunks)


def test_read_only_source_and_strided_tables(dask_client):
    src = np.random.default_rng(3).integers(0, 2, (6, 9), dtype=np.uint8)
    src.setflags(write=False)
    rows, starts, ends = tables(random_triples(np.random.default_rng(4), src.shape, 80))
    strided = [da.from_array(np.repeat(t, 2), chunks=30)[::2] for t in (rows, starts, ends)]

    unique, inverse = dask.compute(*chunked.span_distinct(src, *strided))

    expected = span_distinct(src, rows, starts, ends)
    np.testing.assert_array_equal(unique, expected[0])
    np.testing.assert_array_equal(inverse, expected[1])


def test_tables_chunked_apart_are_joined(dask_client):
    src = TRAILING
    rows, starts, ends = tables([(0, 0, 2), (1, 1, 4), (0, 0, 3), (1, 2, 3), (0, 1, 2)])

    unique, inverse = chunked.span_distinct(
        src, da.from_array(rows, chunks=2), da.from_array(starts, chunks=3), da.from_array(ends, chunks=1))

    assert inverse.chunks == ((2, 2, 1),)
    expected = span_distinct(src, rows, starts, ends)
    np.testing.assert_array_equal(unique.compute(), expected[0])
    np.testing.assert_array_equal(inverse.compute(), expected[1])


def test_a_range_outside_src_is_named_among_all_ranges(dask_client):
    rows, starts, ends = tables([(0, 0, 1)] * 5 + [(0, 4, 7)])

    unique, inverse = chunked.span_distinct(TRAILING, *(da.from_array(t, chunks=4) for t in (rows, starts, ends)))

    with pytest.raises(ValueError, match=r"^range 5 lies outside src: row 0, columns 4 to 7, src shape \(2, 6\)$"):
        dask.compute(unique, inverse)


def intp(values, chunks=2):
    return da.from_array(np.array(values, np.intp), chunks=chunks)


@pytest.mark.parametrize(("arguments", "error", "message"), [
    ((TRAILING, np.zeros(1, np.intp), intp([0]), intp([1])), TypeError, "'src_indices' must be a Dask array"),
    ((TRAILING, intp([0]), intp([0]).astype(np.int32), intp([1])), ValueError, "starts must be a one-dimensional intp"),
    ((TRAILING, intp([0, 1]), intp([0]), intp([1, 1])), ValueError,
     "equally long: they have 2, 1 and 2 entries"),
    ((TRAILING.astype(np.int8), intp([0]), intp([0]), intp([1])), ValueError, "two-dimensional uint8"),
    ((TRAILING[0], intp([0]), intp([0]), intp([1])), ValueError, "two-dimensional uint8"),
], ids=["NumPy table", "int32 table", "tables of different lengths", "int8 source", "one-dimensional source"])
def test_refuses_what_one_call_would(arguments, error, message):
    with pytest.raises(error, match=message):
        chunked.span_distinct(*arguments)
