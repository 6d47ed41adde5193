"""What users of the standard compression modules expect of the package:
a version and metadata, signatures that inspect can read, gzip's keyword
names, and the low-memory decoder the program offers as -s."""

import importlib.metadata
import inspect
import io
import os
import re
import tempfile
import tracemalloc
import unittest

import vqpak
from vqtest import SAMPLES

SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# One full level-9 block of text-like data: the decoder's block-sized
# buffers dominate its memory, so the fast and the low-memory decoder
# differ by 4 - 2.5 bytes per position, about 1.35 MB.
BLOCK = (SAMPLES["text"] * 7)[:900_000]


def project_version():
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vqpak VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


class Version(unittest.TestCase):
    # Fault: no __version__, and importlib.metadata.version("vqpak") raised
    # PackageNotFoundError.
    def test_version_and_metadata_are_the_project_version(self):
        self.assertEqual(vqpak.__version__, project_version())
        self.assertEqual(importlib.metadata.version("vqpak"), vqpak.__version__)
        self.assertTrue(vqpak.LIBRARY_VERSION.startswith(vqpak.__version__ + ","))


class Signatures(unittest.TestCase):
    # Fault: inspect.signature raised ValueError on every compiled callable.
    def test_compiled_callables_have_signatures(self):
        cases = [
            (vqpak.compress, "(data, level=9, threads=0, *, extreme=False)"),
            (vqpak._vqpak.decompress, "(data, threads=0, small=False)"),
            (vqpak.decompress, "(data, threads=0, small=False)"),
            (vqpak.Compressor, "(level=9, threads=0, *, extreme=False)"),
            (vqpak.Compressor.compress, "(self, data, /)"),
            (vqpak.Compressor.flush, "(self, /)"),
            (vqpak.Decompressor, "(threads=0, small=False)"),
            (vqpak.Decompressor.decompress, "(self, /, data, max_length=-1)"),
            (vqpak.Decompressor.next_stream, "(self, /)"),
        ]
        for func, expected in cases:
            with self.subTest(func=func.__qualname__):
                self.assertEqual(str(inspect.signature(func)), expected)

    def test_the_signature_is_not_repeated_in_the_doc(self):
        self.assertFalse(vqpak.compress.__doc__.startswith("compress("))
        self.assertIn("Compress data", vqpak.compress.__doc__)


def peak_bytes(work):
    """The most memory traced while work() ran (the library allocates
    through Python's raw allocator, which tracemalloc sees)."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        work()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


class LowMemoryDecoding(unittest.TestCase):
    # Fault: decompress, Decompressor and open had no way to the low-memory
    # decoder the program has as -s.
    @classmethod
    def setUpClass(cls):
        cls.packed = vqpak.compress(BLOCK, 9)
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "block.vqx")
        with open(cls.path, "wb") as f:
            f.write(cls.packed)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def readers(self):
        def oneshot(small):
            self.assertEqual(vqpak.decompress(self.packed, threads=1, small=small), BLOCK)

        def incremental(small):
            d = vqpak.Decompressor(1, small=small)
            self.assertEqual(d.decompress(self.packed), BLOCK)
            self.assertTrue(d.eof)

        def file(small):
            with vqpak.open(self.path, threads=1, small=small) as f:
                self.assertEqual(f.read(), BLOCK)

        return {"decompress": oneshot, "Decompressor": incremental, "open": file}

    def test_small_decodes_the_same_bytes_in_less_memory(self):
        for name, read in self.readers().items():
            with self.subTest(reader=name):
                fast = peak_bytes(lambda: read(False))
                small = peak_bytes(lambda: read(True))
                self.assertLess(small, fast - 1_000_000, f"fast {fast}, small {small}")

    def test_small_with_threads_still_decodes(self):
        # The library keeps a low-memory stream on one thread; the result
        # must not depend on the count asked for.
        joined = self.packed + vqpak.compress(b"second stream", 1)
        self.assertEqual(vqpak.decompress(joined, threads=4, small=True), BLOCK + b"second stream")

    def test_small_damage_is_still_an_error(self):
        damaged = bytearray(self.packed)
        damaged[len(damaged) // 2] ^= 0x40
        with self.assertRaises(vqpak.VQError):
            vqpak.decompress(bytes(damaged), small=True)


class GzipNames(unittest.TestCase):
    # Fault: open(..., compresslevel=6) and VQFile(fileobj=...) were
    # TypeErrors, so code written for gzip did not port by renaming.
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "data.vqx")

    def header(self):
        with open(self.path, "rb") as f:
            return f.read(4)

    def test_compresslevel_sets_the_level(self):
        writers = {
            "open binary": lambda: vqpak.open(self.path, "wb", compresslevel=3),
            "open text": lambda: vqpak.open(self.path, "wt", compresslevel=3),
            "VQFile": lambda: vqpak.VQFile(self.path, "wb", compresslevel=3),
            "agreeing level": lambda: vqpak.open(self.path, "wb", level=3, compresslevel=3),
        }
        for name, make in writers.items():
            with self.subTest(writer=name):
                with make() as f:
                    f.write("text" if "text" in name else b"bytes")
                self.assertEqual(self.header(), b"VQh3")

    def test_disagreeing_levels_are_refused(self):
        with self.assertRaises(TypeError):
            vqpak.open(self.path, "wb", level=5, compresslevel=3)
        with self.assertRaises(TypeError):
            vqpak.VQFile(self.path, "wb", level=5, compresslevel=3)
        self.assertFalse(os.path.exists(self.path), "a refused call created the file")

    def test_compresslevel_out_of_range(self):
        with self.assertRaises(ValueError):
            vqpak.open(self.path, "wb", compresslevel=0)

    def test_fileobj_round_trips(self):
        buf = io.BytesIO()
        with vqpak.VQFile(fileobj=buf, mode="wb", compresslevel=1) as f:
            f.write(SAMPLES["multi_block"])
        self.assertFalse(buf.closed, "VQFile closed a file object it did not open")
        self.assertEqual(buf.getvalue()[:4], b"VQh1")
        buf.seek(0)
        with vqpak.VQFile(fileobj=buf) as f:
            self.assertEqual(f.read(), SAMPLES["multi_block"])

    def test_file_and_fileobj_together_are_refused(self):
        with self.assertRaises(TypeError):
            vqpak.VQFile(self.path, "wb", fileobj=io.BytesIO())
        with self.assertRaises(TypeError):
            vqpak.VQFile()


if __name__ == "__main__":
    unittest.main()
