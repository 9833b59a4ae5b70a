"""norvale.cython.chunked on a local Dask cluster of two single-threaded worker processes, against
one native call on the whole input in this process.

The inputs are persisted on the workers before timing, as data that lives there would be; each
timed Dask call builds the graph and computes it, leaving the results on the workers (persisted),
as a pipeline that goes on there would. On one machine this path costs more than one call: it is
there for data that one process cannot hold.
"""

from __future__ import annotations

import logging
import warnings
from typing import Any

import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import norvale.cython.chunked as chunked
from norvale.cython.run_distinct import run_distinct
from norvale.cython.span_distinct import span_distinct
from timing import Contender, Group, TimingPlan, compare, size_label

SEED = 20240613
CHUNKS = 8
FLAGS = dict(return_index=True, return_inverse=True, return_counts=True)


def same_members(ours: Any, anchor: Any) -> bool:
    """Ours are Dask arrays kept on the workers: brought here for the check only."""
    ours = dask.compute(*ours)
    return len(ours) == len(anchor) and all(np.array_equal(a, b) for a, b in zip(ours, anchor))


def persisted(client: Client, array: np.ndarray, chunks: int) -> da.Array:
    # The inputs travel inside the graph once, before timing; distributed warns about its size.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
        on_workers = client.persist(da.from_array(array, chunks=(chunks, *array.shape[1:])))
    wait(on_workers)
    return on_workers


def kept(client: Client, result: tuple[da.Array, ...]) -> list[da.Array]:
    """Computes the results and leaves them on the workers."""
    on_workers = client.persist(list(result))
    wait(on_workers)
    return on_workers


def run(plan: TimingPlan) -> list[Group]:
    group = Group(
        title="Dask: norvale.cython.chunked on 2 worker processes against one call in one process",
        notes=[
            "ours: the chunked function over persisted Dask arrays, computed on a LocalCluster of 2 single-threaded "
            f"worker processes, in {CHUNKS} chunks, the results left on the workers; anchor: one native call "
            "over the same NumPy arrays here. ratio above 1: the Dask path is faster.",
            "run_distinct: every flag on both sides; sorted input, or unsorted input with its stable argsort "
            "(as a Dask array, chunked like the input).",
            "span_distinct: ranges of 0 to 32 bytes cut from a 10000 x 64 random byte matrix, drawn with repeats "
            "from 20000 positions (as in the span_distinct table).",
        ],
    )
    rng = np.random.default_rng(SEED)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        n = 10**7
        values = rng.integers(0, 10**5, n)
        ordered = np.sort(values)
        sorted_chunks = persisted(client, ordered, n // CHUNKS)
        group.cases.append(compare(
            "run_distinct, presorted", size_label(n),
            Contender("chunked.run_distinct", lambda: kept(client, chunked.run_distinct(sorted_chunks, presorted=True,
                                                                                    **FLAGS))),
            [Contender("run_distinct, one call", run_distinct, (ordered,), dict(presorted=True, **FLAGS))],
            plan, params={"rows": n, "chunks": CHUNKS, "seed": SEED}, data="int64, 10^5 distinct",
            agree=same_members))
        del sorted_chunks, ordered

        n = 10**6
        values = rng.integers(0, 10**4, n)
        order = np.argsort(values, kind="stable")
        value_chunks, order_chunks = persisted(client, values, n // CHUNKS), persisted(client, order, n // CHUNKS)
        group.cases.append(compare(
            "run_distinct, order given", size_label(n),
            Contender("chunked.run_distinct", lambda: kept(client, chunked.run_distinct(value_chunks, order=order_chunks,
                                                                                    **FLAGS))),
            [Contender("run_distinct, one call", run_distinct, (values,), dict(order=order, **FLAGS))],
            plan, params={"rows": n, "chunks": CHUNKS, "seed": SEED}, data="int64, 10^4 distinct",
            agree=same_members))
        del value_chunks, order_chunks

        n, pool = 10**6, 2 * 10**4
        src = rng.integers(0, 256, size=(10**4, 64), dtype=np.uint8)
        lengths = rng.integers(0, 33, size=pool)
        rows, starts = rng.integers(0, 10**4, size=pool), rng.integers(0, 64 - lengths + 1)
        pick = rng.integers(0, pool, size=n)
        tables = [t[pick].astype(np.intp) for t in (rows, starts, starts + lengths)]
        table_chunks = [persisted(client, t, n // CHUNKS) for t in tables]
        group.cases.append(compare(
            "span_distinct", f"{size_label(n)} ranges",
            Contender("chunked.span_distinct", lambda: kept(client, chunked.span_distinct(src, *table_chunks))),
            [Contender("span_distinct, one call", span_distinct, (src, *tables))],
            plan, params={"ranges": n, "positions": pool, "chunks": CHUNKS, "seed": SEED},
            data=f"from {size_label(pool)} positions", agree=same_members))
    return [group]
