"""Fixtures shared by the test files; what they share besides is in helpers.py."""

import pytest

import fake_clock
from helpers import load, preserved_namespace


@pytest.fixture
def member_mask():
    return load("member_mask")


@pytest.fixture
def member_mask_globals(member_mask):
    """The member_mask module dict, put back as it was after the test."""
    with preserved_namespace(vars(member_mask)) as namespace:
        yield namespace


@pytest.fixture(scope="session")
def fake_clock_library(tmp_path_factory):
    """A preloadable library whose time() reports FAKE_CLOCK_SECONDS (see fake_clock.py)."""
    library = fake_clock.build(tmp_path_factory.mktemp("fake_clock"))
    if library is None:
        pytest.skip("no C compiler to build the fake clock")
    return library


@pytest.fixture(scope="module")
def dask_client():
    """A client of a local Dask cluster of two single-threaded worker processes, for one test
    file: closed after it, so that its threads do not run beside the other files' tests (the
    leak checks count this process's allocations)."""
    from distributed import Client, LocalCluster

    # Port 0: the cluster's HTTP server takes a free port, not the default one that another
    # cluster on this machine may hold.
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        yield client
