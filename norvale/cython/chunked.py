"""run_distinct and span_distinct over chunked Dask arrays, exact to one call on the whole input.

Each chunk is one native call; a small merge then joins the chunks' results, and the results
equal those of one call over all the data, member for member. Both functions build a Dask graph
and return Dask arrays without computing anything; ``dask.compute(*result)`` runs them on
whatever scheduler is active (a ``distributed.Client``, threads, processes).

Dask is not a dependency of the package: it is imported when one of these functions is called,
which raises ImportError naming it when it is missing.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from norvale.cython.run_distinct import run_distinct as _run_distinct_native
from norvale.cython.span_distinct import span_distinct as _span_distinct_native

if TYPE_CHECKING:
    import dask.array as da
    from dask.delayed import Delayed

__all__ = ["run_distinct", "span_distinct"]

_NO_MODE = "Input must either be presorted, or an order must be provided"


def _dask() -> tuple[Any, Any]:
    try:
        import dask
        import dask.array as da
    except ImportError as error:
        raise ImportError(
            "norvale.cython.chunked works on Dask arrays and needs Dask: pip install 'dask[array]'"
        ) from error
    return dask, da


def _known_chunks(name: str, array: da.Array) -> tuple[int, ...]:
    sizes = array.chunks[0]
    if any(math.isnan(size) for size in sizes):
        raise ValueError(f"{name} has chunks of unknown size along axis 0: call its compute_chunk_sizes() first")
    return tuple(int(size) for size in sizes)


def _stacked(da: Any, parts: list[Delayed], sizes: tuple[float, ...], row_shape: tuple[int, ...],
             dtype: Any) -> da.Array:
    """A Dask array whose chunk k along axis 0 is parts[k] (nan for a size known only once
    computed), each whole along the further axes; empty chunks stay, unlike da.concatenate's."""
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    name = "chunked-" + tokenize(*parts)
    layer = {(name, k, *(0 for _ in row_shape)): part.key for k, part in enumerate(parts)}
    graph = HighLevelGraph.from_collections(name, layer, dependencies=parts)
    return da.Array(graph, name, chunks=(sizes, *((extent,) for extent in row_shape)), dtype=dtype)


def _bounds(sizes: tuple[int, ...]) -> list[int]:
    """Where each chunk starts, and the total length last."""
    return [0, *np.cumsum(sizes, dtype=np.int64).tolist()]


# ---------------------------------------------------------------------------------------------
# run_distinct


class _Runs(NamedTuple):
    """One chunk's run_distinct with every flag: its runs numbered from 0 within the chunk."""

    distinct: np.ndarray
    index: np.ndarray
    inverse: np.ndarray
    counts: np.ndarray


class _Summary(NamedTuple):
    """What the merge needs of a chunk: its run count and its first and last rows as bytes."""

    runs: int
    first_row: bytes
    last_row: bytes
    first_count: int


@dataclass(frozen=True)
class _Plan:
    """How the chunks' runs join. A run that crosses chunk boundaries is kept by the chunk where
    it starts (its first index is there); the chunks it continues into drop their first run and
    add its rows to that chunk's last count."""

    # Global number of each chunk's run 0 (for a joined chunk, the number of the run it continues).
    offsets: tuple[int, ...]
    # Whether each chunk's run 0 continues the last run of an earlier chunk.
    joined: tuple[bool, ...]
    # Rows that later chunks add to each chunk's last run.
    carried: tuple[int, ...]


def _native_rows(block: np.ndarray) -> np.ndarray:
    # run_distinct asks for writable memory and C-contiguous sub-arrays; chunks of read-only data
    # (a memory map opened for reading, for instance) or of a transposed array are copied.
    if block.flags.writeable and block.flags.c_contiguous:
        return block
    return np.array(block, order="C")


def _chunk_runs(block: np.ndarray) -> _Runs:
    return _Runs(*_run_distinct_native(_native_rows(block), True, True, True, presorted=True))


def _summary(runs: _Runs) -> _Summary:
    if len(runs.distinct) == 0:
        return _Summary(0, b"", b"", 0)
    # Rows compare as raw bytes, as in the native pass (so -0.0 and 0.0 are two rows).
    return _Summary(len(runs.distinct), runs.distinct[0].tobytes(), runs.distinct[-1].tobytes(), int(runs.counts[0]))


def _plan(summaries: list[_Summary], *checked: object) -> _Plan:
    # `checked` only orders this step after the checks of the sort order (their results are None).
    offsets, joined, carried = [], [], [0] * len(summaries)
    runs_so_far, last_row, keeper = 0, None, 0
    for chunk, summary in enumerate(summaries):
        if summary.runs == 0:
            offsets.append(runs_so_far)
            joined.append(False)
            continue
        joins = last_row is not None and summary.first_row == last_row
        offsets.append(runs_so_far - joins)
        joined.append(joins)
        if joins:
            carried[keeper] += summary.first_count
        # A chunk that is one run continuing an earlier one leaves that run with its keeper.
        if not joins or summary.runs > 1:
            keeper = chunk
        runs_so_far += summary.runs - joins
        last_row = summary.last_row
    return _Plan(tuple(offsets), tuple(joined), tuple(carried))


def _distinct_part(runs: _Runs, plan: _Plan, chunk: int) -> np.ndarray:
    return runs.distinct[plan.joined[chunk]:]


def _index_part(runs: _Runs, plan: _Plan, chunk: int, positions: np.ndarray | int) -> np.ndarray:
    """The first index of each run the chunk keeps, as a row position of the whole array:
    ``positions`` is the chunk's first row (sorted input) or its slice of the sort order."""
    kept = runs.index[plan.joined[chunk]:]
    if isinstance(positions, np.ndarray):
        return positions[kept].astype(np.intp, copy=False)
    return kept + positions


def _counts_part(runs: _Runs, plan: _Plan, chunk: int) -> np.ndarray:
    counts = runs.counts[plan.joined[chunk]:].copy()
    if plan.carried[chunk]:
        counts[-1] += plan.carried[chunk]
    return counts


def _inverse_part(runs: _Runs, plan: _Plan, chunk: int) -> np.ndarray:
    return runs.inverse + plan.offsets[chunk]


# The sort-order form: the order's chunk k lists the rows at sorted positions s_k .. s_k+1 - 1,
# which may lie in any chunk of the array. Entry k, j of the exchange below says which of them lie
# in array chunk j; it carries the rows to sorted chunk k, and the run numbers back to chunk j.


class _Hits(NamedTuple):
    """The entries of one order chunk that name rows of one array chunk."""

    positions: np.ndarray  # positions in the order chunk
    rows: np.ndarray  # rows, counted from the array chunk's first


def _checked_order(order_chunk: np.ndarray, first: int, rows: int) -> np.ndarray:
    outside = np.flatnonzero((order_chunk < 0) | (order_chunk >= rows))
    if len(outside):
        at = int(outside[0])
        raise ValueError(
            f"order must be a permutation of 0 .. n-1 for n = {rows} rows, "
            f"but order[{first + at}] = {int(order_chunk[at])} is out of range"
        )
    return order_chunk


def _split_hits(order_chunk: np.ndarray, array_bounds: list[int]) -> tuple[_Hits, ...]:
    chunk_of = np.searchsorted(array_bounds, order_chunk, side="right") - 1
    by_chunk = np.argsort(chunk_of, kind="stable")
    cuts = np.searchsorted(chunk_of[by_chunk], np.arange(len(array_bounds)))
    return tuple(
        _Hits(positions, order_chunk[positions] - array_bounds[j])
        for j, positions in enumerate(np.split(by_chunk, cuts[1:-1]))
    )


def _rows_for(block: np.ndarray, hits: _Hits) -> tuple[np.ndarray, np.ndarray]:
    return hits.positions, block[hits.rows]


def _gathered(length: int, pieces: list[tuple[np.ndarray, np.ndarray]]) -> np.ndarray:
    first_rows = pieces[0][1]
    gathered = np.empty((length, *first_rows.shape[1:]), dtype=first_rows.dtype)
    for positions, rows in pieces:
        gathered[positions] = rows
    return gathered


def _check_permutation(rows: int, first_row: int, order_bounds: list[int], hits: list[_Hits]) -> None:
    """Every entry of the order is in range and there are as many as rows, so the order is a
    permutation exactly when no row of this array chunk is named twice."""
    named = np.concatenate([h.rows for h in hits])
    positions = np.concatenate([h.positions + order_bounds[k] for k, h in enumerate(hits)])
    by_row = np.lexsort((positions, named))
    named, positions = named[by_row], positions[by_row]
    # Entries that name the same row as the entry before them, in sorted-position order.
    repeats = np.flatnonzero(named[1:] == named[:-1]) + 1
    if len(repeats):
        at = repeats[positions[repeats].argmin()]
        raise ValueError(
            f"order must be a permutation of 0 .. n-1 for n = {rows} rows, "
            f"but order[{int(positions[at])}] = {int(named[at]) + first_row} repeats an earlier entry"
        )


def _inverse_values(runs: _Runs, plan: _Plan, chunk: int, hits: _Hits) -> np.ndarray:
    return runs.inverse[hits.positions] + plan.offsets[chunk]


def _scattered(length: int, hits: list[_Hits], values: list[np.ndarray]) -> np.ndarray:
    inverse = np.empty(length, np.intp)
    for chunk_hits, chunk_values in zip(hits, values, strict=True):
        inverse[chunk_hits.rows] = chunk_values
    return inverse


def run_distinct(
    array: da.Array,
    return_index: bool = False,
    return_inverse: bool = False,
    return_counts: bool = False,
    order: da.Array | None = None,
    presorted: bool = False,
) -> tuple[da.Array, ...]:
    """run_distinct of norvale.cython.run_distinct over a chunked Dask array, chunk by chunk.

    The arguments and the result are those of the native function, with Dask arrays in place
    of NumPy arrays, and the results equal one native call over the whole array: the distinct
    rows, then the index, inverse and count arrays, each only when its flag is true (so a
    1-tuple without flags). The distinct rows and the index and count arrays have one chunk per
    chunk of ``array`` (or of ``order``), of sizes unknown until computed; the inverse is chunked
    like ``array``.

    Each chunk runs the native function on its own rows. A run of equal rows that crosses a
    chunk boundary (or several) is found by comparing the last row of one chunk with the first
    of the next non-empty one, as bytes; it is kept, with its first index, by the chunk where
    it starts, the later chunks add their rows to its count, and each chunk's inverse is shifted
    by the runs before it.

    ``presorted=True``: ``array`` is sorted along axis 0. ``order``: a one-dimensional intp Dask
    array holding the sort order of the whole array (order[k] is the row at sorted position
    k), chunked as you like; the rows are then gathered in sorted order, chunk by chunk of
    ``order``, and the inverse is sent back to the array's chunks: two exchanges between every
    chunk of ``order`` and every chunk of ``array``. An ``order`` that is not a permutation of
    0 .. n-1 makes the computation raise ValueError.

    Axis 0 must have known chunk sizes; chunks along further axes are joined, so that every row
    lies in one chunk. Chunks that are read-only or not C-contiguous are copied before the
    native call.
    """
    _, da = _dask()
    if order is None and not presorted:
        raise ValueError(_NO_MODE)
    if not isinstance(array, da.Array):
        raise TypeError(f"run_distinct() argument 'array' must be a Dask array, not {type(array).__name__}")
    if array.ndim == 0:
        raise ValueError("run_distinct() needs an array of one dimension or more")
    if array.dtype.hasobject:
        raise ValueError("run_distinct() compares rows as bytes, which object arrays hold as pointers")
    sizes = _known_chunks("array", array)
    array = array.rechunk({axis: -1 for axis in range(1, array.ndim)})
    blocks = list(array.to_delayed().ravel())
    flags = (bool(return_index), bool(return_inverse), bool(return_counts))
    if order is None:
        return _presorted(da, blocks, array, sizes, flags)
    return _order_given(da, blocks, array, sizes, order, flags)


def _results(da: Any, array: da.Array, runs: list[Delayed], plan: Delayed, index_parts: list[Delayed],
             inverse_parts: list[Delayed] | None, inverse_sizes: tuple[int, ...],
             flags: tuple[bool, bool, bool]) -> tuple[da.Array, ...]:
    from dask import delayed

    unknown = (math.nan,) * len(runs)
    result = [_stacked(da, [delayed(_distinct_part)(r, plan, k) for k, r in enumerate(runs)], unknown,
                       array.shape[1:], array.dtype)]
    return_index, return_inverse, return_counts = flags
    if return_index:
        result.append(_stacked(da, index_parts, unknown, (), np.intp))
    if return_inverse:
        assert inverse_parts is not None
        result.append(_stacked(da, inverse_parts, inverse_sizes, (), np.intp))
    if return_counts:
        result.append(_stacked(da, [delayed(_counts_part)(r, plan, k) for k, r in enumerate(runs)], unknown, (), np.intp))
    return tuple(result)


def _presorted(da: Any, blocks: list[Delayed], array: da.Array, sizes: tuple[int, ...],
               flags: tuple[bool, bool, bool]) -> tuple[da.Array, ...]:
    from dask import delayed

    firsts = _bounds(sizes)
    runs = [delayed(_chunk_runs)(block) for block in blocks]
    plan = delayed(_plan)([delayed(_summary)(r) for r in runs])
    index_parts = [delayed(_index_part)(r, plan, k, firsts[k]) for k, r in enumerate(runs)]
    inverse_parts = [delayed(_inverse_part)(r, plan, k) for k, r in enumerate(runs)]
    return _results(da, array, runs, plan, index_parts, inverse_parts, sizes, flags)


def _order_given(da: Any, blocks: list[Delayed], array: da.Array, sizes: tuple[int, ...], order: Any,
                 flags: tuple[bool, bool, bool]) -> tuple[da.Array, ...]:
    from dask import delayed

    if not isinstance(order, da.Array):
        raise TypeError(f"run_distinct() argument 'order' must be a Dask array or None, not {type(order).__name__}")
    if order.ndim != 1 or order.dtype != np.intp:
        raise ValueError(f"order must be a one-dimensional intp Dask array, not {order.ndim}-d {order.dtype}")
    rows = sum(sizes)
    if order.shape[0] != rows:
        raise ValueError(f"order must have one entry per row: it has {order.shape[0]}, array has {rows} rows")
    order_sizes = _known_chunks("order", order)
    order_bounds, array_bounds = _bounds(order_sizes), _bounds(sizes)

    order_chunks = [delayed(_checked_order)(o, order_bounds[k], rows)
                    for k, o in enumerate(order.to_delayed().ravel())]
    # hits[k][j]: the entries of order chunk k that name rows of array chunk j.
    hits = [list(delayed(_split_hits, nout=len(blocks))(o, array_bounds)) for o in order_chunks]
    gathered = [delayed(_gathered)(size, [delayed(_rows_for)(block, hits[k][j]) for j, block in enumerate(blocks)])
                for k, size in enumerate(order_sizes)]
    checks = [delayed(_check_permutation)(rows, array_bounds[j], order_bounds, [hits[k][j] for k in range(len(hits))])
              for j in range(len(blocks))]
    runs = [delayed(_chunk_runs)(g) for g in gathered]
    plan = delayed(_plan)([delayed(_summary)(r) for r in runs], *checks)
    index_parts = [delayed(_index_part)(r, plan, k, o) for k, (r, o) in enumerate(zip(runs, order_chunks))]
    inverse_parts = None
    if flags[1]:
        inverse_parts = [
            delayed(_scattered)(size, [hits[k][j] for k in range(len(runs))],
                                [delayed(_inverse_values)(r, plan, k, hits[k][j]) for k, r in enumerate(runs)])
            for j, size in enumerate(sizes)
        ]
    return _results(da, array, runs, plan, index_parts, inverse_parts, sizes, flags)


# ---------------------------------------------------------------------------------------------
# span_distinct


def _table(name: str, table: Any, da: Any) -> da.Array:
    if not isinstance(table, da.Array):
        raise TypeError(f"span_distinct() argument '{name}' must be a Dask array, not {type(table).__name__}")
    if table.ndim != 1 or table.dtype != np.intp:
        raise ValueError(f"{name} must be a one-dimensional intp Dask array, not {table.ndim}-d {table.dtype}")
    return table


_RANGE_NUMBER = re.compile(r"^range (\d+)")


def _chunk_spans(src: np.ndarray, src_indices: np.ndarray, starts: np.ndarray, ends: np.ndarray,
                 first: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """One chunk's distinct sequences, the length of each, and the chunk's inverse."""
    if len(src_indices) == 0:
        return np.zeros((0, src.shape[1]), np.uint8), np.zeros(0, np.intp), np.zeros(0, np.intp)
    src_indices, starts, ends = (np.ascontiguousarray(t) for t in (src_indices, starts, ends))
    try:
        unique, inverse = _span_distinct_native(src, src_indices, starts, ends)
    except ValueError as error:
        # The native message numbers the ranges of this chunk; name the range among all of them.
        raise ValueError(_RANGE_NUMBER.sub(lambda m: f"range {int(m[1]) + first}", str(error))) from None
    # Equal sequences are equally long, so any range of a distinct row gives its length; rows
    # that differ only by trailing zero bytes read the same zero-padded and differ in length.
    lengths = np.empty(len(unique), np.intp)
    lengths[inverse] = ends - starts
    return unique, lengths, inverse


def _merged_spans(width: int, uniques: list[np.ndarray], lengths: list[np.ndarray]
                  ) -> tuple[np.ndarray, tuple[np.ndarray, ...]]:
    """The distinct rows of all chunks, each cut to its length, are ranges of one small matrix:
    its distinct sequences are the global ones, and its inverse maps each chunk's rows to them."""
    stacked = np.concatenate(uniques) if uniques else np.zeros((0, width), np.uint8)
    ends = np.concatenate(lengths) if lengths else np.zeros(0, np.intp)
    if len(stacked) == 0:
        return stacked, tuple(np.zeros(0, np.intp) for _ in uniques)
    rows = np.arange(len(stacked), dtype=np.intp)
    unique, inverse = _span_distinct_native(stacked, rows, np.zeros_like(rows), ends)
    cuts = np.cumsum([len(u) for u in uniques])[:-1]
    return unique, tuple(np.split(inverse, cuts))


def _composed(chunk_inverse: np.ndarray, global_rows: np.ndarray) -> np.ndarray:
    return global_rows[chunk_inverse]


def span_distinct(src: np.ndarray, src_indices: da.Array, starts: da.Array, ends: da.Array) -> tuple[da.Array, da.Array]:
    """span_distinct of norvale.cython.span_distinct over range tables chunked as Dask arrays.

    ``src`` is the two-dimensional uint8 matrix that the ranges are cut from, a NumPy array (or
    another buffer): it enters the graph once, as one key, so each worker receives it at most
    once however many chunks there are. ``src_indices``, ``starts`` and ends`` are
    one-dimensional intp Dask arrays of one length (``starts`` and ``ends`` are rechunked like
    ``src_indices``). Returns (unique, inverse) as Dask arrays equal to one native call over all
    the ranges: ``unique`` in one chunk, with its row count unknown until computed, and
    ``inverse`` chunked like ``src_indices``.

    Each chunk's native call gives its distinct sequences and its inverse. The distinct rows of
    all chunks, each cut to the length of its sequence (so that sequences that differ only by
    trailing zero bytes stay apart), are ranges of one byte matrix: one more native call over
    them gives the global distinct rows in ascending order, and composing the two inverses gives
    every range its global row. That matrix holds the distinct sequences of every chunk, so its
    size follows the number of distinct sequences per chunk, not the number of ranges.

    A range outside ``src`` makes the computation raise the native ValueError, naming the range
    by its position among all ranges.
    """
    dask, da = _dask()
    src = np.asarray(src)
    if src.ndim != 2 or src.dtype != np.uint8:
        raise ValueError(f"src must be a two-dimensional uint8 array, not {src.ndim}-d {src.dtype}")
    src_indices = _table("src_indices", src_indices, da)
    starts = _table("starts", starts, da)
    ends = _table("ends", ends, da)
    if not src_indices.shape[0] == starts.shape[0] == ends.shape[0]:
        raise ValueError(
            "src_indices, starts and ends must be equally long: they have "
            f"{src_indices.shape[0]}, {starts.shape[0]} and {ends.shape[0]} entries"
        )
    sizes = _known_chunks("src_indices", src_indices)
    starts, ends = starts.rechunk(src_indices.chunks), ends.rechunk(src_indices.chunks)
    shared = dask.delayed(src, pure=True)
    firsts = _bounds(sizes)
    parts = [
        dask.delayed(_chunk_spans, nout=3)(shared, rows, first, last, firsts[k])
        for k, (rows, first, last) in enumerate(
            zip(*(t.to_delayed().ravel() for t in (src_indices, starts, ends)), strict=True))
    ]
    uniques, lengths, inverses = (list(column) for column in zip(*parts, strict=True))
    merged = dask.delayed(_merged_spans, nout=2)(src.shape[1], uniques, lengths)
    unique, global_rows = merged
    unique_array = _stacked(da, [unique], (math.nan,), (src.shape[1],), np.uint8)
    inverse_array = _stacked(da, [dask.delayed(_composed)(inverse, global_rows[k]) for k, inverse in enumerate(inverses)],
                             sizes, (), np.intp)
    return unique_array, inverse_array
