"""span_distinct (with our span_rank) against pyarrow's and polars' distinct values of the same byte
sequences, the plain NumPy way and a Python dict of bytes."""

from __future__ import annotations

import os
from typing import Any, Callable

import numpy as np

# Every contender runs on one thread; polars reads this when it is first imported.
os.environ.setdefault("POLARS_MAX_THREADS", "1")

import norvale.cython.span_distinct as span_distinct_module  # noqa: E402
import norvale.cython.span_rank as span_rank_module  # noqa: E402
import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402
from timing import Contender, Group, TimingPlan, compare, format_ns, size_label  # noqa: E402

span_distinct = span_distinct_module.span_distinct
span_rank = span_rank_module.span_rank

SRC_SHAPE = (10**4, 64)
MAX_LENGTH = 32
SEED = 20240612
# (ranges, distinct (row, start, length) positions they repeat)
POOLED = [(10**5, 2 * 10**4), (10**6, 2 * 10**4), (10**6, 2 * 10**5)]
RANGES = 10**6
LETTERS = np.frombuffer(b"ACGT", np.uint8)
SHARED = 40  # bytes every row begins with, in the shared-prefix case


def ranges_at_random(rng: np.random.Generator, count: int) -> tuple[np.ndarray, ...]:
    """`count` ranges of 0 to 32 bytes at random rows, starting in columns 0 to 31."""
    rows = rng.integers(0, SRC_SHAPE[0], size=count)
    starts = rng.integers(0, SRC_SHAPE[1] - MAX_LENGTH, size=count)
    lengths = rng.integers(0, MAX_LENGTH + 1, size=count)
    return rows.astype(np.intp), starts.astype(np.intp), (starts + lengths).astype(np.intp)


def pooled_data(n: int, pool: int, seed: list[int]) -> tuple[np.ndarray, ...]:
    """n ranges drawn with repeats from `pool` positions of a random byte matrix."""
    rng = np.random.default_rng(seed)
    src = rng.integers(0, 256, size=SRC_SHAPE, dtype=np.uint8)
    pick = rng.integers(0, pool, size=n)
    return (src, *(column[pick] for column in ranges_at_random(rng, pool)))


def random_bytes(seed: list[int]) -> tuple[np.ndarray, ...]:
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=SRC_SHAPE, dtype=np.uint8), *ranges_at_random(rng, RANGES)


def four_letters(seed: list[int]) -> tuple[np.ndarray, ...]:
    rng = np.random.default_rng(seed)
    return rng.choice(LETTERS, size=SRC_SHAPE), *ranges_at_random(rng, RANGES)


def shared_prefix(seed: list[int]) -> tuple[np.ndarray, ...]:
    """Rows that begin with the same 40 bytes; ranges from columns 0 to 3, of 0 to 60 bytes."""
    rng = np.random.default_rng(seed)
    src = rng.integers(0, 256, size=SRC_SHAPE, dtype=np.uint8)
    src[:, :SHARED] = src[0, :SHARED]
    rows = rng.integers(0, SRC_SHAPE[0], size=RANGES).astype(np.intp)
    starts = rng.integers(0, 4, size=RANGES).astype(np.intp)
    return src, rows, starts, starts + rng.integers(0, SRC_SHAPE[1] - 3, size=RANGES).astype(np.intp)


# (name, data, maker)
FRESH: list[tuple[str, str, Callable[[list[int]], tuple[np.ndarray, ...]]]] = [
    ("random bytes", "random bytes", random_bytes),
    ("4-letter alphabet", "4 letters", four_letters),
    ("long shared prefix", "40-byte prefix", shared_prefix),
]


def sequences(src, rows, starts, ends) -> list[bytes]:
    data = src.tobytes()
    width = src.shape[1]
    return [data[r * width + s:r * width + e] for r, s, e in zip(rows.tolist(), starts.tolist(), ends.tolist())]


def numpy_way(src, rows, starts, ends):
    """Every range zero-padded into one row with its length in an extra column, then numpy.unique."""
    width = src.shape[1]
    lengths = ends - starts
    columns = np.arange(width)
    inside = columns < lengths[:, None]
    picked = src[rows[:, None], np.minimum(starts[:, None] + columns, width - 1)]
    padded = np.zeros((rows.size, width + 1), np.uint8)
    padded[:, :width] = np.where(inside, picked, 0)
    padded[:, width] = lengths
    unique, inverse = np.unique(padded, axis=0, return_inverse=True)
    return unique[:, :width], inverse.reshape(-1)


def dict_way(src, rows, starts, ends):
    """A dict from bytes to group number, filled in input order; the rows padded afterwards."""
    data = src.tobytes()
    width = src.shape[1]
    groups: dict[bytes, int] = {}
    inverse = np.empty(rows.size, np.intp)
    for k, (row, start, end) in enumerate(zip(rows.tolist(), starts.tolist(), ends.tolist())):
        base = row * width
        inverse[k] = groups.setdefault(data[base + start:base + end], len(groups))
    unique = np.zeros((len(groups), width), np.uint8)
    for key, group in groups.items():
        unique[group, :len(key)] = np.frombuffer(key, np.uint8)
    return unique, inverse


# pyarrow and polars get the sequences as an array of their own, built before the clock starts.
def pyarrow_way(binary: pa.Array):
    return pc.dictionary_encode(binary)


def polars_way(binary: pl.Series):
    return binary.unique()


def make_agree(args: tuple[np.ndarray, ...], expected_order: np.ndarray) -> Callable[[Any, Any], bool]:
    """Each anchor's output against ours: the padded rows of every range, the order, or the set
    of distinct sequences (pyarrow and polars return them unpadded and unordered)."""
    cache: dict[str, list[bytes]] = {}

    def ours_distinct(ours) -> list[bytes]:
        if "distinct" not in cache:
            _, first = np.unique(ours[1], return_index=True)
            picked = tuple(column[first] for column in args[1:])
            cache["distinct"] = sequences(args[0], *picked)
        return cache["distinct"]

    def agree(ours: Any, anchor: Any) -> bool:
        if isinstance(anchor, np.ndarray):  # span_rank alone
            return bool(np.array_equal(anchor, expected_order))
        if isinstance(anchor, pa.Array):
            return sorted(anchor.dictionary.to_pylist()) == ours_distinct(ours)
        if isinstance(anchor, pl.Series):
            return sorted(anchor.to_list()) == ours_distinct(ours)
        our_unique, our_inverse = ours
        unique, inverse = anchor
        # The dict numbers groups by first appearance: compare each range's padded sequence.
        return len(unique) == len(our_unique) and bool(np.array_equal(unique[inverse], our_unique[our_inverse]))
    return agree


def run(plan: TimingPlan) -> list[Group]:
    group = Group(
        title="span_distinct: distinct byte ranges (ranges / distinct positions they repeat)",
        wide=True,
        notes=[
            f"Ranges of 0 to {MAX_LENGTH} bytes starting in columns 0 to 31 of a {SRC_SHAPE[0]} x "
            f"{SRC_SHAPE[1]} byte matrix: random bytes, or the letters ACGT. 10^6/20000: each range "
            "repeats one of a pool of 20000 distinct (row, start, length) positions; 10^6 alone: a "
            f"position of its own. Long shared prefix: every row begins with the same {SHARED} bytes, "
            "ranges of 0 to 60 bytes start in columns 0 to 3.",
            "pyarrow: pyarrow.compute.dictionary_encode of a prebuilt binary array of the same "
            "sequences; polars: Series.unique of a prebuilt Binary series (POLARS_MAX_THREADS=1). "
            "Neither sorts its result; building their arrays is not timed.",
            "numpy.unique: every range zero-padded into a row with its length in an extra column, "
            "then numpy.unique(..., axis=0, return_inverse=True); the padding is part of its time "
            "(left out for the cases of 10^6 positions of their own, where it takes seconds).",
            "dict of bytes: one slice of src.tobytes() per range as the key of a dict, rows padded "
            "afterwards.",
            "span_rank alone: the sort order that span_distinct asks span_rank for, timed by itself.",
        ],
    )
    cases: list[tuple[str, str, str, tuple[np.ndarray, ...], dict[str, Any], bool]] = []
    for index, (n, pool) in enumerate(POOLED):
        seed = [SEED, index]
        cases.append((f"{size_label(n)}/{size_label(pool)}", "random bytes", "", pooled_data(n, pool, seed),
                      {"ranges": n, "pool": pool, "seed": seed}, True))
    for index, (name, data, maker) in enumerate(FRESH):
        seed = [SEED, 10 + index]
        cases.append((size_label(RANGES), data, name, maker(seed), {"ranges": RANGES, "data": name, "seed": seed},
                      False))

    for size, data, name, args, params, with_numpy in cases:
        order = span_rank(*args)
        ours = span_distinct(*args)
        distinct = len(ours[0])
        del ours
        binary = sequences(*args)
        anchors = [
            *([Contender("numpy.unique", numpy_way, args)] if with_numpy else []),
            Contender("dict of bytes", dict_way, args),
            Contender("pyarrow dictionary_encode", pyarrow_way, (pa.array(binary, pa.binary()),)),
            Contender("polars unique", polars_way, (pl.Series(binary, dtype=pl.Binary),)),
            Contender("span_rank alone", span_rank, args),
        ]
        del binary
        params["distinct"] = distinct
        n = params["ranges"]
        case = compare("span_distinct", size, Contender("span_distinct", span_distinct, args), anchors, plan,
                       params=params, data=f"{data}, {distinct} distinct", agree=make_agree(args, order))
        group.cases.append(case)
        rank_time = case.anchors[-1].median_ns
        label = f"{size} {name}" if name else size
        group.notes.append(
            f"{label}: {case.ours.median_ns / n:.0f} ns a range, of which span_rank {rank_time / n:.0f} ns "
            f"({format_ns(rank_time)} of {format_ns(case.ours.median_ns)}).")
        del args, order, anchors
    return [group]
