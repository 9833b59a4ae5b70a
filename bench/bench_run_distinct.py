"""run_distinct against numpy.unique with return_index, return_inverse and return_counts."""

from __future__ import annotations

from typing import Any

import numpy as np

import norvale.cython.run_distinct as rd
from timing import Contender, Group, TimingPlan, compare, size_label

SEED = 20240611
FLAGS = dict(return_index=True, return_inverse=True, return_counts=True)


def same_members(ours: Any, anchor: Any) -> bool:
    """Both give (distinct, index, inverse, counts); NumPy may shape the inverse like its input."""
    return len(ours) == len(anchor) == 4 and all(
        np.array_equal(np.asarray(a).ravel() if i == 2 else a, np.asarray(b).ravel() if i == 2 else b)
        for i, (a, b) in enumerate(zip(ours, anchor)))


def unique(array: np.ndarray, axis: int | None) -> tuple:
    return np.unique(array, axis=axis, **FLAGS)


def with_argsort(array: np.ndarray) -> tuple:
    return rd.run_distinct(array, order=np.argsort(array, kind="stable"), **FLAGS)


def copy_into(destination: np.ndarray, source: np.ndarray) -> None:
    np.copyto(destination, source, casting="unsafe")


def per_row(result, rows: int) -> str:
    return f"{result.ours.median_ns / rows:.2f} ns a row"


def floor(name: str, func, *args) -> Contender:
    return Contender(f"floor: {name}", func, args)


def run(plan: TimingPlan) -> list[Group]:
    group = Group(
        title="run_distinct: distinct rows of sorted input, or of input with its sort order",
        notes=[
            "All four results requested on both sides (distinct rows, first index, inverse, counts), but "
            "for 'values only'; every anchor's result is checked against ours before timing.",
            "numpy.unique sorts in every case; run_distinct makes one pass over sorted neighbours "
            "and one over the marks where runs begin.",
            "'order given': the stable argsort is made once, outside the timing, as a caller that "
            "keeps its sort order has it; '+ argsort' times the argsort inside our call.",
            "floor: the cheapest pass over the same bytes. With the inverse, copying the input into an "
            "intp array made beforehand (np.copyto): the inverse alone writes as many bytes as the input "
            "holds. For the distinct values alone, one read of the input (a.max()). For 2-D rows, "
            "r.copy().",
        ],
    )
    rng = np.random.default_rng(SEED)
    n = 10**7
    values = rng.integers(0, 10**5, n)
    sorted_values = np.sort(values)
    distinct = len(np.unique(sorted_values))
    inverse_sized = np.empty(n, np.intp)
    result = compare(
        "sorted 1-D int64", size_label(n),
        Contender("run_distinct presorted", rd.run_distinct, (sorted_values,), dict(presorted=True, **FLAGS)),
        [Contender("numpy.unique", unique, (sorted_values, None)),
         floor("np.copyto into intp", copy_into, inverse_sized, sorted_values)], plan,
        params={"rows": n, "distinct": distinct, "dtype": "int64", "seed": SEED},
        agree=lambda ours, anchor: anchor is None or same_members(ours, anchor))
    result.data = f"{distinct} distinct, {per_row(result, n)}"
    group.cases.append(result)
    result = compare(
        "sorted 1-D int64, values only", size_label(n),
        Contender("run_distinct presorted", rd.run_distinct, (sorted_values,), dict(presorted=True)),
        [Contender("numpy.unique", np.unique, (sorted_values,)), floor("a.max()", np.max, sorted_values)], plan,
        params={"rows": n, "distinct": distinct, "dtype": "int64", "seed": SEED},
        agree=lambda ours, anchor: np.ndim(anchor) == 0 or np.array_equal(ours[0], anchor))
    result.data = f"{distinct} distinct, {per_row(result, n)}"
    group.cases.append(result)
    del sorted_values, inverse_sized

    rows = 10**6
    table = rng.integers(0, 8, (rows, 4))
    sorted_table = table[np.lexsort(table.T[::-1])]
    distinct_rows = len(np.unique(sorted_table, axis=0))
    result = compare(
        "sorted 2-D int64 rows, axis 0", f"{size_label(rows)} x 4",
        Contender("run_distinct presorted", rd.run_distinct, (sorted_table,), dict(presorted=True, **FLAGS)),
        [Contender("numpy.unique axis=0", unique, (sorted_table, 0)), floor("r.copy()", np.copy, sorted_table)], plan,
        params={"rows": rows, "columns": 4, "distinct": distinct_rows, "dtype": "int64", "seed": SEED},
        agree=lambda ours, anchor: not isinstance(anchor, tuple) or same_members(ours, anchor))
    result.data = f"{distinct_rows} distinct, {per_row(result, rows)}"
    group.cases.append(result)
    del sorted_table

    order = np.argsort(values, kind="stable")
    result = compare(
        "unsorted 1-D int64, order given", size_label(n),
        Contender("run_distinct order=argsort", rd.run_distinct, (values,), dict(order=order, **FLAGS)),
        [Contender("numpy.unique", unique, (values, None))], plan,
        params={"rows": n, "distinct": distinct, "dtype": "int64", "seed": SEED}, agree=same_members)
    result.data = f"{distinct} distinct, {per_row(result, n)}"
    group.cases.append(result)
    group.cases.append(compare(
        "unsorted 1-D int64, + argsort", size_label(n),
        Contender("argsort + run_distinct", with_argsort, (values,)),
        [Contender("numpy.unique", unique, (values, None))], plan,
        params={"rows": n, "distinct": distinct, "dtype": "int64", "seed": SEED},
        data=f"{distinct} distinct", agree=same_members))
    del order

    table_order = np.lexsort(table.T[::-1])
    result = compare(
        "unsorted 2-D int64 rows, order given", f"{size_label(rows)} x 4",
        Contender("run_distinct order=lexsort", rd.run_distinct, (table,), dict(order=table_order, **FLAGS)),
        [Contender("numpy.unique axis=0", unique, (table, 0))], plan,
        params={"rows": rows, "columns": 4, "distinct": distinct_rows, "dtype": "int64", "seed": SEED},
        agree=same_members)
    result.data = f"{distinct_rows} distinct, {per_row(result, rows)}"
    group.cases.append(result)
    return [group]
