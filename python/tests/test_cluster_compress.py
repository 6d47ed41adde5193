"""vqpak.dask.compress and to_vqx on a real cluster.

compress must write the very bytes of `vqpak -LEVEL`, checked with cmp.
Inputs: the shared corpus with all files joined (about 27 MB) and 8
copies of that (about 214 MB).  To keep within the CI budget (2 cores),
the full matrix runs on the 27 MB input: levels 1, 5 and 9, with 1, 2
and 4 workers, and blocksizes smaller than a block (a run per block), a
few blocks (2 MiB) and larger than the file.  The 214 MB input runs three
combinations that take every level and every worker count once:
level 1 on 1 worker with "64MiB", level 5 on 2 workers with 3 MiB,
level 9 on 4 workers with "16MiB".

One cluster serves the module; it is scaled to the worker count each
test needs.
"""

import io
import os
import subprocess
import tempfile
import time
import unittest

import dask
import dask.bag
import dask.dataframe
import pandas

import vqpak
import vqpak.dask
from vqpak import blocks
from cluster_support import ClusterTestCase
from vqtest import cli_path

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CORPUS = os.path.join(os.path.dirname(SOURCE_TREE), "shared", "bench", "make-corpus")


def _program():
    path = cli_path()
    if not path:
        raise AssertionError("the vqpak program is needed: build it and set VQPAK_BIN")
    return path


def _run(*args):
    proc = subprocess.run(args, capture_output=True, check=False)
    if proc.returncode != 0:
        raise AssertionError(f"{args} failed ({proc.returncode}): {proc.stderr.decode()}")
    return proc.stdout


def _same_file(a, b):
    return subprocess.run(["cmp", a, b], capture_output=True, check=False).returncode == 0


# ---- The collections' partitions, built on the workers ------------------------------

def _lines(i):
    return [] if i == 2 else [f"partition {i} line {j} \u00e9\n" for j in range(i * 700)]


def _chunks(i):
    return [] if i == 1 else [bytes([i]) * 1000 + b"chunk %d\n" % j for j in range(300)]


def _frame(i):
    if i == 1:
        return pandas.DataFrame({"n": pandas.Series([], dtype="int64"),
                                 "name": pandas.Series([], dtype="object")})
    return pandas.DataFrame({"n": range(i * 1000, i * 1000 + 2500),
                             "name": [f"row {j}, \"quoted\"" for j in range(2500)]})


def _fails_at_three(i):
    if i == 3:
        raise ValueError("partition 3 cannot be made")
    return _lines(i)


class ClusterCompress(ClusterTestCase):
    n_workers = 1

    @classmethod
    def setUpClass(cls):
        if not os.access(MAKE_CORPUS, os.X_OK):
            raise AssertionError(f"the shared corpus builder is missing: {MAKE_CORPUS} "
                                 "(it lives in the shared tree beside the source tree)")
        cls.tmp = tempfile.TemporaryDirectory()
        corpus = os.path.join(cls.tmp.name, "corpus")
        # An absolute path: the builder changes into the directory first.
        _run(MAKE_CORPUS, corpus)
        cls.small = os.path.join(cls.tmp.name, "all")
        with open(cls.small, "wb") as out:
            for name in sorted(os.listdir(corpus)):
                with open(os.path.join(corpus, name), "rb") as f:
                    out.write(f.read())
        cls.big = os.path.join(cls.tmp.name, "big")
        with open(cls.small, "rb") as f:
            joined = f.read()
        with open(cls.big, "wb") as out:
            for _ in range(8):
                out.write(joined)
        cls.small_size = len(joined)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    def use_workers(self, n):
        self.cluster.scale(n)
        deadline = time.monotonic() + 120
        while len(self.client.nthreads()) != n:
            if time.monotonic() > deadline:
                raise AssertionError(f"the cluster did not reach {n} workers")
            time.sleep(0.05)

    def reference(self, src, level):
        ref = f"{src}.ref{level}"
        if not os.path.exists(ref):
            with open(ref, "wb") as out:
                out.write(_run(_program(), f"-{level}", "-c", src))
        return ref

    def assert_compresses_as_the_program(self, src, level, blocksize):
        dst = os.path.join(self.tmp.name, "out.vqx")
        vqpak.dask.compress(src, dst, level=level, blocksize=blocksize)
        self.assertTrue(_same_file(dst, self.reference(src, level)),
                        f"{src} at level {level}, blocksize {blocksize}")
        os.remove(dst)

    # ---- compress ----------------------------------------------------------------

    def test_compress_is_the_programs_stream(self):
        blocksizes = (1, 2 << 20, 2 * self.small_size)
        for workers in (1, 2, 4):
            self.use_workers(workers)
            for level in (1, 5, 9):
                for blocksize in blocksizes:
                    with self.subTest(workers=workers, level=level, blocksize=blocksize):
                        self.assert_compresses_as_the_program(self.small, level, blocksize)

    def test_compress_the_large_input(self):
        for workers, level, blocksize in ((1, 1, "64MiB"), (2, 5, 3 << 20), (4, 9, "16MiB")):
            self.use_workers(workers)
            with self.subTest(workers=workers, level=level, blocksize=blocksize):
                self.assert_compresses_as_the_program(self.big, level, blocksize)

    def test_compress_small_and_empty_files_and_the_program_tests_them(self):
        self.use_workers(2)
        for name, data in (("empty", b""), ("one", b"x"), ("run", b"y" * 2_000_000)):
            src = os.path.join(self.tmp.name, name)
            with open(src, "wb") as f:
                f.write(data)
            dst = src + ".vqx"
            with self.subTest(name):
                vqpak.dask.compress(src, dst, level=1, blocksize=1, client=self.client)
                self.assertTrue(_same_file(dst, self.reference(src, 1)))
                _run(_program(), "-t", dst)

    def test_a_failed_compress_leaves_no_destination(self):
        self.use_workers(2)
        dst = os.path.join(self.tmp.name, "never.vqx")
        missing = os.path.join(self.tmp.name, "no such file")
        with self.assertRaises(FileNotFoundError):
            vqpak.dask.compress(missing, dst)
        self.assertFalse(os.path.exists(dst))
        # An earlier file of that name stays as it was.
        with open(dst, "wb") as f:
            f.write(b"earlier")
        with self.assertRaises(FileNotFoundError):
            vqpak.dask.compress(missing, dst)
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), b"earlier")
        os.remove(dst)
        self.assertEqual([n for n in os.listdir(self.tmp.name) if n.endswith(".tmp")], [])

    def test_a_source_that_changed_after_cutting_fails_its_run(self):
        # A run reads its range again on its worker: a source cut short
        # since the cuts were found must fail that run, not code less.
        self.use_workers(1)
        from vqpak import _dask_write
        src = os.path.join(self.tmp.name, "changing")
        with open(self.small, "rb") as f:
            data = f.read(3_000_000)
        with open(src, "wb") as f:
            f.write(data)
        starts = blocks.cut_points(data, 1)
        with open(src, "wb") as f:
            f.write(data[:2_000_000])
        a, b = starts[-3], starts[-2]
        with self.assertRaisesRegex(OSError, "changed while it was compressed"):
            self.client.submit(_dask_write._code_range, src, a, b, 1).result()

    def test_bad_blocksizes_and_levels(self):
        dst = os.path.join(self.tmp.name, "x.vqx")
        for blocksize in (0, -5, "0B", True, 1.5):
            with self.subTest(blocksize=blocksize):
                self.assertRaises(ValueError, vqpak.dask.compress, self.small, dst,
                                  blocksize=blocksize)
        bag = dask.bag.from_sequence(["a\n"], npartitions=1)
        for level in (0, 10):
            with self.subTest(level=level):
                self.assertRaises(ValueError, vqpak.dask.compress, self.small, dst,
                                  level=level)
                self.assertRaises(ValueError, vqpak.dask.to_vqx, bag, dst, level=level)
        self.assertFalse(os.path.exists(dst))

    # ---- to_vqx ------------------------------------------------------------------

    def written(self, collection, single_stream, **kwargs):
        """to_vqx's file: (its bytes, the program's decoding), checked by
        the program's test mode on the way."""
        path = os.path.join(self.tmp.name, f"coll-{single_stream}.vqx")
        vqpak.dask.to_vqx(collection, path, single_stream=single_stream, **kwargs)
        _run(_program(), "-t", path)
        decoded = _run(_program(), "-d", "-c", path)
        with open(path, "rb") as f:
            packed = f.read()
        os.remove(path)
        return packed, decoded

    def assert_streams(self, packed, count):
        ends = [bit for bit, kind in blocks.find_blocks(packed) if kind == blocks.MARK_END]
        self.assertEqual(len(ends), count)

    def test_to_vqx_bags_of_text_and_of_bytes(self):
        self.use_workers(2)
        cases = {
            "text": (_lines, 5, lambda i: "".join(_lines(i)).encode()),
            "bytes": (_chunks, 4, lambda i: b"".join(_chunks(i))),
        }
        for name, (make, n, expect) in cases.items():
            bag = dask.bag.from_delayed([dask.delayed(make)(i) for i in range(n)])
            expected = b"".join(expect(i) for i in range(n))
            for single in (True, False):
                with self.subTest(name, single_stream=single):
                    packed, decoded = self.written(bag, single, level=1)
                    self.assertEqual(decoded, expected)
                    self.assertEqual(vqpak.decompress(packed), expected)
                    self.assert_streams(packed, 1 if single else n)

    def test_to_vqx_a_dataframe(self):
        self.use_workers(2)
        parts = [_frame(i) for i in range(4)]
        meta = parts[0].iloc[:0]
        frame = dask.dataframe.from_delayed([dask.delayed(_frame)(i) for i in range(4)],
                                            meta=meta)
        expected = b"".join(p.to_csv(index=False, header=i == 0).encode()
                            for i, p in enumerate(parts))
        whole = pandas.concat(parts).reset_index(drop=True)
        for single in (True, False):
            with self.subTest(single_stream=single):
                packed, decoded = self.written(frame, single, level=9)
                self.assertEqual(decoded, expected)
                self.assertEqual(vqpak.decompress(packed), expected)
                pandas.testing.assert_frame_equal(pandas.read_csv(io.BytesIO(decoded)), whole)
                self.assert_streams(packed, 1 if single else 4)

    def test_a_failing_partition_leaves_no_file(self):
        self.use_workers(2)
        bag = dask.bag.from_delayed([dask.delayed(_fails_at_three)(i) for i in range(6)])
        path = os.path.join(self.tmp.name, "failed.vqx")
        for single in (True, False):
            with self.subTest(single_stream=single):
                with self.assertRaisesRegex(ValueError, "partition 3 cannot be made"):
                    vqpak.dask.to_vqx(bag, path, single_stream=single, window=2)
                self.assertFalse(os.path.exists(path))
                self.assertEqual(
                    [n for n in os.listdir(self.tmp.name) if n.endswith(".tmp")], [])

    def test_to_vqx_refuses_what_it_cannot_write(self):
        self.use_workers(1)
        path = os.path.join(self.tmp.name, "mixed.vqx")
        mixed = dask.bag.from_sequence(["text\n", b"bytes\n"], npartitions=1)
        with self.assertRaisesRegex(TypeError, "a bag of str or of bytes"):
            vqpak.dask.to_vqx(mixed, path)
        self.assertFalse(os.path.exists(path))
        self.assertRaises(TypeError, vqpak.dask.to_vqx, [b"a list"], path)


if __name__ == "__main__":
    unittest.main()
