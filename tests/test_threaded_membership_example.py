"""examples/threaded_membership.py: one membership call cut into pieces on a thread pool, against
the same call made once."""

import importlib.util
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

from norvale.cython.member_mask import member_mask, member_mask_long_in_ushort

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "threaded_membership.py"


@pytest.fixture(scope="module")
def example():
    found = importlib.util.spec_from_file_location("threaded_membership", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def pool():
    with ThreadPoolExecutor(max_workers=4) as pool:
        yield pool


def drawn(dtype, count, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 50, count).astype(dtype)


@pytest.mark.parametrize(("elements", "test_elements", "pieces"), [
    pytest.param(drawn(np.int64, 10_001, 1), drawn(np.int64, 30, 2), 4, id="int64, uneven pieces"),
    pytest.param(drawn(np.float32, 5_000, 3), drawn(np.float32, 7, 4), 3, id="float32"),
    pytest.param(drawn(np.uint16, 999, 5), drawn(np.uint16, 999, 6), 1, id="one piece"),
    pytest.param(drawn(np.int8, 3, 7), drawn(np.int8, 2, 8), 8, id="more pieces than elements"),
    pytest.param(np.zeros(0, np.int32), drawn(np.int32, 5, 9), 2, id="no elements"),
    pytest.param(drawn(np.int64, 4_000, 10)[::3], drawn(np.int64, 20, 11), 5, id="strided elements"),
])
def test_equals_one_call(example, pool, elements, test_elements, pieces):
    mask = example.threaded_member_mask(elements, test_elements, pool, pieces)

    np.testing.assert_array_equal(mask, member_mask(elements, test_elements))


def test_takes_a_typed_function(example, pool):
    elements, test_elements = drawn(np.int64, 1_000, 12), drawn(np.uint16, 10, 13)

    mask = example.threaded_member_mask(elements, test_elements, pool, 3, function=member_mask_long_in_ushort)

    np.testing.assert_array_equal(mask, member_mask_long_in_ushort(elements, test_elements))


def test_a_refusal_reaches_the_caller(example, pool):
    test_elements = drawn(np.int64, 5, 14)
    test_elements.setflags(write=False)

    with pytest.raises(ValueError, match="read-only"):
        example.threaded_member_mask(drawn(np.int64, 100, 15), test_elements, pool, 2)
