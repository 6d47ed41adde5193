"""What a VQFile seek costs: back near the end of a large file, back to
the middle, and forward past blocks read before.

    PYTHONPATH=build/python python3 python/bench/bench_seek.py FILE [MB] [THREADS]

Builds MB megabytes (default 100) by repeating FILE's bytes (each copy is
many blocks apart, so the repetition does not help the coder), compresses
them at level 9 into a temporary file, reads it once through a VQFile (so
the reader has passed every block), and then prints the median of three
runs of each seek followed by a read of 64 kB, with the compressed bytes
the seek took from the file.  THREADS (default 0: every core) is the
VQFile's thread count.
"""

import io
import os
import statistics
import sys
import tempfile
import time

import vqpak


class Counting(io.RawIOBase):
    """The compressed file, counting the bytes read from it."""

    def __init__(self, path):
        self._f = open(path, "rb", buffering=0)
        self.taken = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        n = self._f.readinto(b)
        self.taken += n or 0
        return n

    def seek(self, pos, whence=io.SEEK_SET):
        return self._f.seek(pos, whence)

    def tell(self):
        return self._f.tell()

    def close(self):
        self._f.close()
        super().close()


def main():
    path = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    with open(path, "rb") as f:
        piece = f.read()
    size = megabytes * 1_000_000
    data = (piece * (size // len(piece) + 1))[:size]
    with tempfile.TemporaryDirectory() as tmp:
        packed = os.path.join(tmp, "data.vqx")
        with open(packed, "wb") as f:
            f.write(vqpak.compress(data, 9))
        raw = Counting(packed)
        with vqpak.VQFile(raw, threads=threads) as f:
            start = time.perf_counter()
            while f.read(1 << 20):
                pass
            print(f"read all once: {time.perf_counter() - start:.3f} s, "
                  f"{os.path.getsize(packed) / 1e6:.1f} MB compressed")
            cases = [
                ("back to the end - 1 MB", lambda: f.seek(size - 1_000_000), size),
                ("back to the middle", lambda: f.seek(size // 2), size),
                ("forward past read blocks", lambda: f.seek(size - 2_000_000), 0),
            ]
            for name, seek, before in cases:
                times, taken = [], []
                for _ in range(3):
                    f.seek(before)
                    raw.taken = 0
                    t0 = time.perf_counter()
                    seek()
                    assert len(f.read(65536)) == 65536
                    times.append(time.perf_counter() - t0)
                    taken.append(raw.taken)
                print(f"{name:28s} {statistics.median(times) * 1000:9.1f} ms  "
                      f"{statistics.median(taken) / 1e6:7.2f} MB read")
        raw.close()


if __name__ == "__main__":
    main()
