"""Split reading on a local cluster against one process.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_dask_read.py FILE.vqx [BLOCKSIZE [RUNS]]

Times vqpak.dask.read_text(FILE, BLOCKSIZE, encoding="latin-1").count() on
LocalClusters of 1 and 4 single-threaded worker processes (BLOCKSIZE
default "8MiB"; each run's blocksize differs by a byte, so that no run
finds the last one's results still held by the workers), and
vqpak.decompress of the whole file in this process (1 thread, and every
core), and prints the median of RUNS runs (default 3) of each.  The file is
read once first so that every run finds it in the page cache.
"""

import statistics
import sys
import time

import dask.utils
import distributed

import vqpak
import vqpak.dask


def median_time(job, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = job()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    path = sys.argv[1]
    blocksize = dask.utils.parse_bytes(sys.argv[2] if len(sys.argv) > 2 else "8MiB")
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with open(path, "rb") as f:
        data = f.read()
    for threads in (1, 0):
        t, out = median_time(lambda: len(vqpak.decompress(data, threads)), runs)
        print(f"vqpak.decompress threads={threads}: {t:.2f} s ({out / t / 1e6:.0f} MB/s)")
    del data
    for workers in (1, 4):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                      worker_dashboard_address="127.0.0.1:0",
                                      silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            sizes = iter(range(blocksize, blocksize + runs))

            def count():
                bag = vqpak.dask.read_text(path, next(sizes), encoding="latin-1")
                return bag.npartitions, client.compute(bag.count()).result()

            t, (parts, lines) = median_time(count, runs)
            print(f"read_text(...).count() workers={workers}: {t:.2f} s, "
                  f"{parts} partitions, {lines} lines")


if __name__ == "__main__":
    main()
