"""One large member_mask call cut into pieces on a thread pool (examples/threaded_membership.py),
against the same call made once and against polars' is_in on its default thread pool.

Polars reads its thread count once, when it is first imported, and the other membership bench
imports it limited to one thread; so this case runs in a child interpreter of its own, where
polars keeps its default pool, and hands its timings back as JSON.
"""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
EXAMPLE = BENCH_DIR.parent / "examples" / "threaded_membership.py"
if __name__ == "__main__":
    sys.path.append(str(BENCH_DIR))

import numpy as np  # noqa: E402

import norvale.cython.member_mask as member_mask  # noqa: E402
from timing import CaseResult, Contender, Group, Timing, TimingPlan, compare, size_label  # noqa: E402

# (elements, test elements): a small call, then large ones with few and with many test values.
SIZES = [(10**4, 10**3), (10**6, 10**3), (10**6, 10**5), (10**7, 10**3), (10**7, 10**6)]
SEED = 20240611


def load_example() -> Any:
    found = importlib.util.spec_from_file_location("threaded_membership", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def pieces_in_a_row(elements: np.ndarray, test_elements: np.ndarray, pieces: int, function: Any) -> np.ndarray:
    """The example's pieces one after the other on this thread: what the repeated set builds add."""
    bounds = np.linspace(0, len(elements), pieces + 1).astype(np.intp)
    mask = np.empty(len(elements), dtype=np.bool_)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        mask[start:stop] = function(elements[start:stop], test_elements)
    return mask


def cores_had(call: Any, seconds: float = 0.5) -> float:
    """This process's CPU time over the wall time while `call` runs again and again: 2.0 means
    that two cores worked for it all along, 1.0 that it had one core's time, shared or not."""
    wall, cpu = time.perf_counter(), time.process_time()
    while time.perf_counter() - wall < seconds:
        call()
    return (time.process_time() - cpu) / (time.perf_counter() - wall)


def wide_int64(rng: np.random.Generator, n: int, m: int) -> tuple[np.ndarray, np.ndarray]:
    """About half of the elements found; values too wide for a bitmap, so the hash-set path."""
    pool = np.unique(rng.integers(-(2**62), 2**62, size=2 * m, dtype=np.int64))
    test_elements = rng.choice(pool, size=m, replace=False)
    return rng.choice(pool, size=n), test_elements


def measure(plan: TimingPlan) -> list[Group]:
    import polars as pl

    threaded_member_mask = load_example().threaded_member_mask
    cores = len(os.sched_getaffinity(0))
    group = Group(
        title=f"member_mask on {cores} threads: one call cut into {cores} pieces (elements / test elements)",
        notes=[
            f"ours: examples/threaded_membership.py, member_mask_long over {cores} slices of the elements, one on "
            f"the calling thread and the others on a ThreadPoolExecutor of {cores - 1} (as many threads in all as "
            "cores this process may use); every piece builds the set of test values again.",
            "one call: member_mask_long(elements, test_elements) on the calling thread; ratio above 1 = the "
            "threads help.",
            f"{cores} pieces in a row: the same pieces one after the other on the calling thread, which shows "
            "what the repeated set builds add.",
            f"polars: pl.Series(elements).is_in(pl.Series(test_elements).implode()) on polars' default thread "
            f"pool ({pl.thread_pool_size()} threads), inputs converted before timing.",
            "int64 values spread over most of the int64 range (the hash-set path); about half the elements found.",
            f"data: CPU time of this process over wall time while ours ran ({cores}.00: every thread of it on a "
            "core of its own all along); other work on the machine shows as less.",
        ],
    )
    rng = np.random.default_rng(SEED)
    with ThreadPoolExecutor(max_workers=max(cores - 1, 1)) as pool:
        for n, m in SIZES:
            elements, test_elements = wide_int64(rng, n, m)
            function = member_mask.member_mask_long
            ours = Contender(f"{cores} threads", threaded_member_mask,
                             (elements, test_elements, pool, cores, function))
            anchors = [
                Contender("one call", function, (elements, test_elements)),
                Contender(f"{cores} pieces in a row", pieces_in_a_row, (elements, test_elements, cores, function)),
                Contender("polars is_in, default pool", lambda e, t: e.is_in(t).to_numpy(),
                          (pl.Series(elements), pl.Series(test_elements).implode())),
            ]
            had = cores_had(ours.bound())
            group.cases.append(compare("member_mask_long, wide values", f"{size_label(n)}/{size_label(m)}",
                                       ours, anchors, plan,
                                       params={"elements": n, "test_elements": m, "threads": cores,
                                               "cpu_over_wall": round(had, 3)},
                                       data=f"CPU/wall {had:.2f}"))
            del elements, test_elements, ours, anchors
    return [group]


def from_json(group: dict[str, Any]) -> Group:
    def timing(fields: dict[str, Any]) -> Timing:
        return Timing(**fields)

    cases = [CaseResult(**{**case, "ours": timing(case["ours"]), "anchors": [timing(a) for a in case["anchors"]]})
             for case in group["cases"]]
    return Group(**{**group, "cases": cases})


def run(plan: TimingPlan) -> list[Group]:
    environment = {name: value for name, value in os.environ.items() if name != "POLARS_MAX_THREADS"}
    child = subprocess.run(
        [sys.executable, "-P", __file__, json.dumps(asdict(plan))],
        env=environment, stdout=subprocess.PIPE, check=True, text=True,
    )
    return [from_json(group) for group in json.loads(child.stdout)]


if __name__ == "__main__":
    groups = measure(TimingPlan(**json.loads(sys.argv[1])))
    print(json.dumps([group.to_json() for group in groups]))
