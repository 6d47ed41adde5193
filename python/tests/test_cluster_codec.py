"""The fsspec codec "vqx" and its registration on a cluster's workers: files
read and written through fsspec and Dask's own readers and writers, and a
worker without the codec (or without vqpak) fails the job, never hangs it."""

import io
import os
import tempfile
import unittest

import dask.bag
import dask.dataframe
import fsspec
import pandas
import pandas.testing

import vqpak
import vqpak.fsspec
from cluster_support import start_cluster, stop_cluster

# Longest any job here may take; a hung one fails the test instead.
JOB_SECONDS = 60

# Runs on a worker without pickling anything of this module, whose import
# there would import vqpak and so register the codec.
IMPORTED_THERE = "__import__('sys').modules.__contains__('vqpak.fsspec')"

LINES = [f"line {i} {'x' * (i % 37)}\n" for i in range(20_000)]
TEXT = "".join(LINES).encode()


class Codec(unittest.TestCase):
    """Workers that have vqpak installed but never imported it."""

    @classmethod
    def setUpClass(cls):
        cls.cluster, cls.client = start_cluster(2)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        for i in range(3):
            with open(os.path.join(cls.dir, f"in-{i}.vqx"), "wb") as f:
                f.write(vqpak.compress(TEXT[i * 1000:] + b"tail %d\n" % i, 1))

    @classmethod
    def tearDownClass(cls):
        stop_cluster(cls.cluster, cls.client)
        cls.tmp.cleanup()

    def result(self, job):
        return self.client.compute(job).result(timeout=JOB_SECONDS)

    def expected_lines(self):
        lines = []
        for i in range(3):
            with open(os.path.join(self.dir, f"in-{i}.vqx"), "rb") as f:
                lines += vqpak.decompress(f.read()).decode().splitlines(True)
        return lines

    def test_1_workers_register_themselves_then_the_plugin_everywhere(self):
        # Fault guarded: a codec registered on the client alone made the
        # workers die unpickling the task, and the job hung.
        self.assertEqual(set(self.client.run(eval, IMPORTED_THERE).values()), {False})
        # Suffix inference gives the name that registers the codec where
        # it is unpickled.
        bag = dask.bag.read_text(os.path.join(self.dir, "in-*.vqx"))
        self.assertEqual(self.result(bag), self.expected_lines())
        # An explicit "vqx" is a plain string: the plugin covers it, on the
        # workers there now and on any that joins later.
        self.assertIs(vqpak.fsspec.register(self.client), self.client)
        vqpak.fsspec.register(self.client)  # twice is harmless
        self.cluster.scale(3)
        self.client.wait_for_workers(3, timeout=JOB_SECONDS)
        self.assertEqual(set(self.client.run(eval, IMPORTED_THERE).values()), {True})
        bag = dask.bag.read_text(os.path.join(self.dir, "in-*.vqx"), compression="vqx")
        self.assertEqual(self.result(bag), self.expected_lines())

    def test_open_read_and_write_through_fsspec(self):
        path = os.path.join(self.dir, "open.vqx")
        for compression in ("vqx", "infer"):
            with self.subTest(compression=compression):
                with fsspec.open(path, "wt", compression=compression) as f:
                    f.write("".join(LINES[:500]))
                # Closing the file finished the stream.
                with open(path, "rb") as f:
                    self.assertEqual(vqpak.decompress(f.read()), TEXT[:len("".join(LINES[:500]))])
                with fsspec.open(path, "rt", compression=compression) as f:
                    self.assertEqual(f.readlines(), LINES[:500])
        with fsspec.open(path, "ab", compression="vqx") as f:
            f.write(b"appended\n")
        with fsspec.open(path, "rb", compression="vqx") as f:
            self.assertTrue(f.read().endswith(b"appended\n"))

    def test_registration_is_idempotent(self):
        import importlib
        vqpak.fsspec.register_local()
        importlib.reload(vqpak.fsspec)
        vqpak.fsspec.register_local()
        self.assertIs(fsspec.compression.compr["vqx"], vqpak.fsspec._open_vqx)
        self.assertEqual(fsspec.utils.infer_compression("a/b.vqx"), "vqx")

    def test_to_textfiles_and_back(self):
        # The same bag written plain is the reference: Dask decides where
        # newlines go.
        vqpak.fsspec.register(self.client)
        bag = dask.bag.from_sequence([line[:-1] for line in LINES], npartitions=4)
        joined = {}
        for suffix in ("vqx", "txt"):
            out = os.path.join(self.dir, suffix)
            writes = bag.to_textfiles(os.path.join(out, f"part-*.{suffix}"), compute=False)
            self.client.gather(self.client.compute(writes), errors="raise")
            self.assertEqual(len(os.listdir(out)), 4)
            joined[suffix] = b""
            for name in sorted(os.listdir(out)):
                with open(os.path.join(out, name), "rb") as f:
                    joined[suffix] += f.read()
        self.assertEqual(vqpak.decompress(joined["vqx"]), joined["txt"])
        self.assertEqual(self.result(dask.bag.read_text(os.path.join(self.dir, "vqx", "part-*.vqx"))),
                         self.result(dask.bag.read_text(os.path.join(self.dir, "txt", "part-*.txt"))))

    def test_dask_read_csv(self):
        vqpak.fsspec.register(self.client)
        plain = "a,b\n" + "".join(f"{i},{i * 0.5}\n" for i in range(5000))
        path = os.path.join(self.dir, "t.csv.vqx")
        with open(path, "wb") as f:
            f.write(vqpak.compress(plain.encode(), 1))
        frame = dask.dataframe.read_csv(path, compression="vqx", blocksize=None)
        got = self.result(frame).reset_index(drop=True)
        want = pandas.read_csv(io.StringIO(plain))
        pandas.testing.assert_frame_equal(got, want)


class WithoutVqpak(unittest.TestCase):
    """Workers on which vqpak cannot be imported at all."""

    @classmethod
    def setUpClass(cls):
        preload = os.path.join(os.path.dirname(os.path.abspath(__file__)), "without_vqpak.py")
        cls.cluster, cls.client = start_cluster(1, preload=[preload])
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        stop_cluster(cls.cluster, cls.client)
        cls.tmp.cleanup()

    def test_split_reading_fails_as_a_task_error(self):
        # Fault guarded: the job hung.  The tasks' functions are vqpak's,
        # so unpickling them fails as an error of the task.
        self.assertEqual(set(self.client.run(eval, IMPORTED_THERE).values()), {False})
        import vqpak.dask
        path = os.path.join(self.tmp.name, "x.vqx")
        with open(path, "wb") as f:
            f.write(vqpak.compress(TEXT, 1))
        for job in (vqpak.dask.read_text(path, blocksize=20_000),
                    vqpak.dask.read_text(path).count()):
            with self.assertRaises(ModuleNotFoundError) as caught:
                self.client.compute(job).result(timeout=JOB_SECONDS)
            self.assertIn("vqpak", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
