"""The reorder of rows of up to 8 bytes behind permute_rows, each processor target's on its own.

permute_rows checks its indices, then takes the best target the processor runs; through the
test-only kernel module every target it runs is held to NumPy's fancy indexing for every row
size, adjacent and spaced rows, lengths around the eight entries a vector takes, and an array
large enough to be read ahead.
"""

import numpy as np
import pytest

kernels = pytest.importorskip("norvale_test_kernels")

VARIANTS = kernels.variants("rows")


def reorder(variant, rows, stride, permutation, offset=0):
    """Rows of rows.shape[1] bytes placed `stride` bytes apart from `offset` on in a byte buffer,
    reordered there by the kernel; returns (the rows afterwards, the indices afterwards, the
    status)."""
    n, row_bytes = rows.shape
    buffer = np.zeros(max(n * stride + offset, 1), np.uint8)[offset:]
    placed = np.lib.stride_tricks.as_strided(buffer, (n, row_bytes), (stride, 1))
    placed[:] = rows
    indices = np.array(permutation, np.intp)
    status = kernels.reorder_short_rows(buffer, row_bytes, stride, indices, variant)
    return placed.copy(), indices, status


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("row_bytes", range(9))
@pytest.mark.parametrize("spacing", [0, 3], ids=["adjacent", "spaced"])
@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 64, 1001])
def test_rows_follow_the_permutation(variant, row_bytes, spacing, n):
    rng = np.random.default_rng([row_bytes, spacing, n])
    rows = rng.integers(0, 256, (n, row_bytes), dtype=np.uint8)
    permutation = rng.permutation(n)
    moved, indices, status = reorder(variant, rows, row_bytes + spacing, permutation)
    assert status == "ok"
    np.testing.assert_array_equal(moved, rows[permutation])
    np.testing.assert_array_equal(indices, np.arange(n))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("offset", [0, 8, 24], ids=["aligned", "off by one row", "off by three rows"])
def test_an_array_past_the_caches_is_read_ahead_and_reordered(variant, offset):
    """Large enough to be read ahead and given back past the caches, whose stores start at the
    first 64-byte boundary of the rows and of the indices, which lie differently."""
    n = 1 << 22  # 32 MiB of 8-byte rows
    rng = np.random.default_rng(7)
    rows = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    permutation = rng.permutation(n)
    moved, indices, status = reorder(variant, rows, 8, permutation, offset)
    assert status == "ok"
    np.testing.assert_array_equal(moved, rows[permutation])
    np.testing.assert_array_equal(indices, np.arange(n))


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("position", [0, 5, 8, 16], ids=["first", "in a vector", "vector start", "past vectors"])
def test_an_entry_out_of_range_moves_no_row(variant, position):
    """The entries are checked before this reorder; one that another thread put out of range
    afterwards must stop it before any row moves, never read outside the rows."""
    n = 17
    rows = np.arange(n * 8, dtype=np.uint8).reshape(n, 8)
    permutation = np.arange(n)[::-1].copy()
    permutation[position] = 1 << 40
    moved, indices, status = reorder(variant, rows, 8, permutation)
    assert status == "input_changed"
    np.testing.assert_array_equal(moved, rows)
    np.testing.assert_array_equal(indices, np.arange(n))
