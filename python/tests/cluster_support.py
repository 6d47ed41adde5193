"""A real Dask cluster for the tests: worker processes on loopback only.

Every cluster test module starts one ``distributed.LocalCluster`` of worker
processes (so tasks really are pickled and run elsewhere) for all its
tests, and stops it at the end.  Nothing listens beyond 127.0.0.1: the
scheduler's and the workers' web servers are asked for loopback ports too,
since their default is every interface.  A watchdog ends the process if a
test hangs, so CTest never waits on a stuck cluster; a task that cannot
run on a worker must fail the test, never stall it.

The packages come from the distribution (python3-dask, python3-distributed,
python3-fsspec, python3-pandas) and serve /usr/bin/python3; the fixture
test "cluster_setup" installs them before any of these tests runs.
"""

import faulthandler
import ipaddress
import os
import sys
import unittest

INSTALL = ("apt-get update && apt-get install -y --no-install-recommends "
           "python3-dask python3-distributed python3-fsspec python3-pandas")

try:
    import dask  # noqa: F401
    import distributed
    import fsspec  # noqa: F401
    import pandas  # noqa: F401
except ImportError as exc:  # pragma: no cover - the fixture installs them
    raise SystemExit(f"{sys.executable} lacks the cluster packages ({exc}); "
                     f"install them with: {INSTALL}")

# Longest a whole test module may take before the watchdog ends it, with
# every thread's stack written out; CTest's own limit is above it.
WATCHDOG_SECONDS = int(os.environ.get("VQPAK_CLUSTER_WATCHDOG", "240"))


def start_cluster(n_workers=2, threads_per_worker=1, **options):
    """A LocalCluster of worker processes and its Client, on loopback;
    `options` go to LocalCluster (preload=..., for one)."""
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    cluster = distributed.LocalCluster(
        n_workers=n_workers, threads_per_worker=threads_per_worker,
        processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
        silence_logs=40, **options)
    client = distributed.Client(cluster, timeout="60s")
    return cluster, client


def stop_cluster(cluster, client):
    client.close()
    cluster.close()
    faulthandler.cancel_dump_traceback_later()


def listening_beyond_loopback():
    """The (pid, address) of every socket that this process or any of its
    children listens on outside the loopback range."""
    import psutil
    me = psutil.Process()
    pids = {me.pid} | {p.pid for p in me.children(recursive=True)}
    found = []
    for conn in psutil.net_connections(kind="inet"):
        if conn.status != psutil.CONN_LISTEN or conn.pid not in pids:
            continue
        if not ipaddress.ip_address(conn.laddr.ip).is_loopback:
            found.append((conn.pid, f"{conn.laddr.ip}:{conn.laddr.port}"))
    return found


class ClusterTestCase(unittest.TestCase):
    """Starts one cluster for the test class: self.client, self.cluster."""

    n_workers = 2

    @classmethod
    def setUpClass(cls):
        cls.cluster, cls.client = start_cluster(cls.n_workers)

    @classmethod
    def tearDownClass(cls):
        stop_cluster(cls.cluster, cls.client)
