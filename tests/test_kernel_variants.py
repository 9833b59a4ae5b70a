"""The processor targets of the kernel families, as the test-only kernel module lists them.

Every other kernel test runs once per listed target, so a target that goes missing from a
family's table would go untested without a word: the lists are held to what the processor
reports.
"""

import pathlib

import pytest

kernels = pytest.importorskip("norvale_test_kernels")


def processor_flags():
    cpuinfo = pathlib.Path("/proc/cpuinfo")
    if not cpuinfo.exists():
        pytest.skip("no /proc/cpuinfo to read the processor's flags from")
    for line in cpuinfo.read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    pytest.skip("/proc/cpuinfo lists no flags")


def expected_targets(flags, own_bodies):
    avx2 = {"avx2", "bmi1", "bmi2", "popcnt"}
    avx512 = avx2 | {"avx512f", "avx512bw", "avx512dq", "avx512vl"}
    runs = {
        "portable": True,
        "avx2": avx2 <= flags,
        "avx512": avx512 <= flags,
        "avx512vbmi": avx512 | {"avx512vbmi"} <= flags,
    }
    return [target for target in own_bodies if runs[target]]


@pytest.mark.parametrize(
    "family, own_bodies",
    [("membership", ["portable", "avx2", "avx512", "avx512vbmi"]), ("rows", ["portable", "avx2", "avx512"]),
     ("spans", ["portable", "avx2", "avx512"])],
)
def test_each_family_lists_the_targets_the_processor_runs(family, own_bodies):
    assert kernels.variants(family) == expected_targets(processor_flags(), own_bodies)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kernels.variants("sorting"), "unknown kernel family sorting"),
        (lambda: kernels.check_permutation(bytearray(8), "avx512vbmi"), "rows has no avx512vbmi variant"),
        (lambda: kernels.check_permutation(bytearray(8), "sse9"), "unknown variant sse9"),
        (lambda: kernels.mark_members("int64", b"", b"", "sse9"), "unknown variant sse9"),
    ],
    ids=["family", "target without a body", "target of check_permutation", "target of mark_members"],
)
def test_unknown_names_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()
