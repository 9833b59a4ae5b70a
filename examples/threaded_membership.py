"""One large membership call on every core: its elements cut into pieces run on a thread pool.

The membership functions start no threads of their own and release the interpreter lock for
their passes, so the caller's own threads can run pieces of one call at once. Each piece builds
the set of test values again, so this pays only when probing the elements costs well more than
building the set: many elements against few test values. Small calls, and calls with nearly as
many test values as elements, get slower (bench/bench_member_mask_threads.py measures both).

Run: python examples/threaded_membership.py
"""

import os
import time
from collections.abc import Callable
from concurrent.futures import Executor, ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt

from norvale.cython.member_mask import member_mask

MaskFunction = Callable[[Any, Any], npt.NDArray[np.bool_]]


def threaded_member_mask(
    elements: npt.NDArray[Any],
    test_elements: npt.NDArray[Any],
    pool: Executor,
    pieces: int,
    function: MaskFunction = member_mask,
) -> npt.NDArray[np.bool_]:
    """function(elements, test_elements), computed as `pieces` slices of elements: the last on
    the calling thread, the others on `pool`."""
    bounds = np.linspace(0, len(elements), pieces + 1).astype(np.intp)
    mask = np.empty(len(elements), dtype=np.bool_)

    def piece(start: int, stop: int) -> None:
        mask[start:stop] = function(elements[start:stop], test_elements)

    others = [pool.submit(piece, start, stop) for start, stop in zip(bounds[:-2], bounds[1:-1])]
    try:
        piece(bounds[-2], bounds[-1])
    finally:
        for future in others:
            future.result()
    return mask


def main() -> None:
    cores = len(os.sched_getaffinity(0))
    rng = np.random.default_rng(7)
    test_elements = rng.integers(0, 2**40, size=1_000, dtype=np.int64)
    elements = rng.choice(np.concatenate([test_elements, rng.integers(0, 2**40, 1_000)]), size=20_000_000)
    with ThreadPoolExecutor(max_workers=max(cores - 1, 1)) as pool:
        start = time.perf_counter()
        found = threaded_member_mask(elements, test_elements, pool, pieces=cores)
        threaded = time.perf_counter() - start
    start = time.perf_counter()
    same = np.array_equal(found, member_mask(elements, test_elements))
    single = time.perf_counter() - start
    print(f"{elements.size} elements on {cores} threads: {threaded * 1e3:.1f} ms, one call {single * 1e3:.1f} ms; "
          f"same as one call: {same}")


if __name__ == "__main__":
    main()
