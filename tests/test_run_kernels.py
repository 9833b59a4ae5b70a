"""The run passes behind run_distinct, each processor target's loops on their own.

run_distinct takes the best target the processor runs; through the test-only kernel module
every target it runs is held to NumPy's answer on adjacent sorted rows of every vectorised row
size, at lengths around the 64-row words of boundary bits, with runs from one row long to all
rows long.
"""

import numpy as np
import pytest

kernels = pytest.importorskip("norvale_test_kernels")

VARIANTS = kernels.variants("rows")
ROW_BYTES = [1, 2, 4, 8, 16, 32, 64]
# Around the first word (compared pair by pair), whole words and a tail.
LENGTHS = [1, 2, 63, 64, 65, 127, 128, 129, 1000]


def sorted_rows(row_bytes, n, run_length, seed):
    """n rows of row_bytes bytes in runs of about `run_length` equal rows, rows of a run equal
    but for nothing, neighbouring runs differing in one random byte."""
    rng = np.random.default_rng([row_bytes, n, run_length, seed])
    rows = np.zeros((n, row_bytes), np.uint8)
    starts = np.flatnonzero(rng.random(n) < 1 / run_length)
    for start in starts:
        changed = rows[start - 1].copy() if start else rows[0].copy()
        changed[rng.integers(row_bytes)] ^= rng.integers(1, 256)
        rows[start:] = changed
    return rows


def expected(rows):
    n = len(rows)
    boundaries = np.ones(n, bool)
    boundaries[1:] = np.any(rows[1:] != rows[:-1], axis=1)
    inverse = np.cumsum(boundaries) - 1
    return np.packbits(boundaries, bitorder="little").tobytes(), int(boundaries.sum()), inverse, np.flatnonzero(boundaries)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("row_bytes", ROW_BYTES)
@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("run_length", [1, 3, 200], ids=["distinct", "short runs", "long runs"])
def test_runs_match_numpy(variant, row_bytes, n, run_length):
    rows = sorted_rows(row_bytes, n, run_length, seed=0)
    bits, runs, inverse, inverse_from_bits, starts = kernels.sorted_runs(rows.tobytes(), row_bytes, variant)
    want_bits, want_runs, want_inverse, want_starts = expected(rows)
    assert bits == want_bits
    assert runs == want_runs
    np.testing.assert_array_equal(np.frombuffer(inverse, np.intp), want_inverse)
    np.testing.assert_array_equal(np.frombuffer(inverse_from_bits, np.intp), want_inverse)
    np.testing.assert_array_equal(np.frombuffer(starts, np.intp), want_starts)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("row_bytes", [1, 8, 64])
def test_equal_rows_make_one_run_and_misaligned_rows_are_read_as_they_lie(variant, row_bytes):
    n = 300
    buffer = bytearray(n * row_bytes + 1)
    rows = memoryview(buffer)[1:]  # every row off its natural alignment
    bits, runs, inverse, _, starts = kernels.sorted_runs(rows, row_bytes, variant)
    assert runs == 1
    assert bits == bytes([1]) + bytes(len(bits) - 1)
    assert not np.frombuffer(inverse, np.intp).any()
    assert np.frombuffer(starts, np.intp).tolist() == [0]
