"""The span sort of every processor target this machine runs, through the test-only kernel
module, against Python's stable sort of the ranges' bytes: the order, where the sequences
change, and how many there are.

The data covers each key layout (2-bit and 4-bit codes for alphabets of up to 4 and 16 byte
values, whole bytes beyond), long shared prefixes, ranges that differ only by trailing zero
bytes, empty ranges, many copies of a few ranges, ranges too long for a record's place, and
buckets too large for the sort's scratch area in the nearer caches.
"""

import numpy as np
import pytest

kernels = pytest.importorskip("norvale_test_kernels")

VARIANTS = kernels.variants("spans")


def reference(src, rows, starts, ends):
    keys = [src[r, s:e].tobytes() for r, s, e in zip(rows.tolist(), starts.tolist(), ends.tolist())]
    order = sorted(range(len(keys)), key=keys.__getitem__)
    new_sequence = [1 if i == 0 or keys[order[i]] != keys[order[i - 1]] else 0 for i in range(len(order))]
    return order, new_sequence, len(set(keys))


def ranked(src, rows, starts, ends, variant):
    order, starts_bytes, groups = kernels.rank_spans(src, rows, starts, ends, variant)
    return np.frombuffer(order, np.intp).tolist(), list(starts_bytes), groups


def random_ranges(rng, shape, count, longest=None):
    rows, cols = shape
    starts = rng.integers(0, cols + 1, count)
    room = cols - starts if longest is None else np.minimum(cols - starts, longest)
    ends = starts + rng.integers(0, room + 1)
    return rng.integers(0, rows, count).astype(np.intp), starts.astype(np.intp), ends.astype(np.intp)


def alphabet_source(values):
    def make(rng):
        src = rng.choice(np.array(values, np.uint8), size=(60, 48))
        return src, random_ranges(rng, src.shape, 5000)
    return make


def shared_prefix(rng):
    # Every row begins with the same 40 bytes; ranges from column 0 are prefixes of one another
    # up to there, and differ only after it.
    src = rng.integers(0, 256, size=(400, 64), dtype=np.uint8)
    src[:, :40] = src[0, :40]
    count = 30000
    rows = rng.integers(0, 400, count).astype(np.intp)
    starts = np.zeros(count, np.intp)
    return src, (rows, starts, rng.integers(0, 65, count).astype(np.intp))


def shared_prefix_low_entropy(rng):
    src = rng.choice(np.frombuffer(b"ACGT", np.uint8), size=(300, 80))
    src[:, :50] = src[0, :50]
    count = 20000
    starts = rng.integers(0, 4, count).astype(np.intp)
    return src, (rng.integers(0, 300, count).astype(np.intp), starts, starts + rng.integers(0, 77, count))


def trailing_zeros(rng):
    # Rows end in zero bytes: a range and the same range with zeros after it are different.
    src = rng.integers(1, 4, size=(50, 24), dtype=np.uint8)
    src[:, 12:] = 0
    rows, starts, _ = random_ranges(rng, (50, 12), 4000)
    return src, (rows, starts, starts + rng.integers(0, 24 - starts + 1).astype(np.intp))


def mostly_empty(rng):
    src = rng.integers(0, 256, size=(10, 10), dtype=np.uint8)
    rows, starts, ends = random_ranges(rng, src.shape, 3000, longest=1)
    return src, (rows, starts, ends)


def repeated_positions(rng):
    # Many copies of a few hundred ranges, some of them long: ties of one range repeated.
    src = rng.integers(0, 256, size=(100, 64), dtype=np.uint8)
    pool = random_ranges(rng, src.shape, 300)
    pick = rng.integers(0, 300, 40000)
    return src, tuple(column[pick] for column in pool)


def equal_bytes_elsewhere(rng):
    # The same 30-byte sequence at many places, with a few that differ in their last byte.
    src = np.tile(rng.integers(0, 256, size=(1, 30), dtype=np.uint8), (200, 1))
    src[::17, 29] ^= 1
    count = 20000
    ends = rng.choice(np.array([29, 30], np.intp), count)
    return src, (rng.integers(0, 200, count).astype(np.intp), np.zeros(count, np.intp), ends)


def long_ranges(rng):
    # Ranges longer than a record's place holds, looked up in the tables where needed.
    src = rng.integers(0, 2, size=(3, 70000), dtype=np.uint8)
    src[1] = src[0]
    src[1, 69000] ^= 1
    rows = np.array([0, 1, 2, 0, 1, 2, 0], np.intp)
    starts = np.array([0, 0, 0, 0, 0, 5, 1], np.intp)
    ends = np.array([70000, 70000, 66000, 69999, 69999, 70000, 70000], np.intp)
    return src, (rows, starts, ends)


def one_large_bucket(rng):
    # 40000 ranges whose keys share their top byte: a bucket too large for the scratch area.
    src = rng.integers(0, 256, size=(2000, 32), dtype=np.uint8)
    src[:, 0] = 7
    rows, _, _ = random_ranges(rng, src.shape, 40000)
    starts = np.zeros(40000, np.intp)
    return src, (rows, starts, rng.integers(1, 33, 40000).astype(np.intp))


def few_ranges_in_a_large_source(rng):
    # Two byte values, but src too large against the ranges to be scanned: keys of whole bytes.
    src = rng.choice(np.array([3, 9], np.uint8), size=(1000, 1000))
    return src, random_ranges(rng, src.shape, 50, longest=40)


CASES = {
    "random bytes": lambda rng: (lambda src: (src, random_ranges(rng, src.shape, 20000)))(
        rng.integers(0, 256, size=(200, 64), dtype=np.uint8)),
    "two values (2-bit codes)": alphabet_source([0, 255]),
    "four letters (2-bit codes)": alphabet_source(list(b"ACGT")),
    "sixteen values (4-bit codes)": alphabet_source(list(range(0, 256, 16))),
    "seventeen values (whole bytes)": alphabet_source(list(range(0, 170, 10))),
    "long shared prefix": shared_prefix,
    "long shared prefix, four letters": shared_prefix_low_entropy,
    "trailing zero bytes": trailing_zeros,
    "mostly empty ranges": mostly_empty,
    "repeated positions": repeated_positions,
    "equal bytes at many places": equal_bytes_elsewhere,
    "ranges longer than a place": long_ranges,
    "one bucket larger than the scratch area": one_large_bucket,
    "few ranges in a large source": few_ranges_in_a_large_source,
}


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_every_variant_sorts_as_python_does(make, variant):
    src, tables = make(np.random.default_rng(len(CASES)))
    assert ranked(src, *tables, variant) == reference(src, *tables)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("view", [lambda a: a[:, ::2], lambda a: a[:, ::-1], lambda a: a[::-1], lambda a: a.T],
                         ids=["every other column", "reversed columns", "reversed rows", "transposed"])
def test_strided_sources(view, variant):
    rng = np.random.default_rng(8)
    src = view(rng.choice(np.frombuffer(b"ab", np.uint8), size=(40, 40)))
    tables = random_ranges(rng, src.shape, 2000)
    assert ranked(src, *tables, variant) == reference(src, *tables)


@pytest.mark.parametrize("variant", VARIANTS)
def test_no_ranges(variant):
    empty = np.zeros(0, np.intp)
    assert ranked(np.zeros((2, 3), np.uint8), empty, empty, empty, variant) == ([], [], 0)


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_range_outside_src_is_named(variant):
    src = np.zeros((2, 4), np.uint8)
    rows, starts, ends = (np.array(v, np.intp) for v in ([0, 1, 2, 0], [0, 0, 0, 0], [1, 1, 1, 9]))
    with pytest.raises(ValueError, match="range 2 lies outside src"):
        kernels.rank_spans(src, rows, starts, ends, variant)
