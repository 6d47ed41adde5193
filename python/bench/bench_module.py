"""Throughput of the Python module next to the command-line program.

    PYTHONPATH=build/python python3 python/bench/bench_module.py FILE [VQPAK]

For FILE, prints the median MB/s (of uncompressed data) of seven runs each,
taken round-robin so that load changes on a shared machine hit every row
alike (do not pin it to one core: the last line needs four):
one-shot compress() and decompress(), reading the file back through a
VQFile whole and line by line, the program as a filter (when its path is
given), and four compress() calls on four threads against the same four
one after another, which shows the GIL being released.
"""

import statistics
import subprocess
import sys
import tempfile
import threading
import time

import vqpak


def median_seconds(call, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def read_whole(path):
    with vqpak.open(path, "rb") as f:
        f.read()


def read_lines(path):
    with vqpak.open(path, "rb") as f:
        for _ in f:
            pass


def on_threads(call, count):
    threads = [threading.Thread(target=call) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    path = sys.argv[1]
    program = sys.argv[2] if len(sys.argv) > 2 else None
    with open(path, "rb") as f:
        data = f.read()
    packed = vqpak.compress(data)
    megabytes = len(data) / 1e6

    with tempfile.NamedTemporaryFile(suffix=".vqx") as tmp:
        tmp.write(packed)
        tmp.flush()
        rows = [
            ("compress()", lambda: vqpak.compress(data)),
            ("decompress()", lambda: vqpak.decompress(packed)),
            ("VQFile.read()", lambda: read_whole(tmp.name)),
            ("VQFile lines", lambda: read_lines(tmp.name)),
        ]
        if program:
            rows += [
                ("program -9 -c", lambda: subprocess.run(
                    [program, "-9", "-c"], input=data, stdout=subprocess.DEVNULL,
                    check=True)),
                ("program -d -c", lambda: subprocess.run(
                    [program, "-d", "-c"], input=packed, stdout=subprocess.DEVNULL,
                    check=True)),
            ]
        times = {name: [] for name, _ in rows}
        for _ in range(7):
            for name, call in rows:
                start = time.perf_counter()
                call()
                times[name].append(time.perf_counter() - start)
        print(f"{path}: {megabytes:.1f} MB, median of 7 runs")
        for name, _ in rows:
            print(f"  {name:<16} {megabytes / statistics.median(times[name]):7.1f} MB/s")

    def one_after_another():
        for _ in range(4):
            vqpak.compress(data)

    serial = median_seconds(one_after_another, 3)
    parallel = median_seconds(lambda: on_threads(lambda: vqpak.compress(data), 4), 3)
    print(f"  4 x compress(): one after another {serial:.2f} s, "
          f"on 4 threads {parallel:.2f} s ({serial / parallel:.2f}x)")


if __name__ == "__main__":
    main()
