"""The exception classes, and the library's out-of-memory result."""

import os
import subprocess
import sys
import textwrap
import unittest

import vqpak
from vqtest import sanitized


class ExceptionClasses(unittest.TestCase):
    def test_hierarchy_matches_the_standard_modules(self):
        self.assertTrue(issubclass(vqpak.VQError, OSError))
        self.assertTrue(issubclass(vqpak.VQEOFError, vqpak.VQError))
        self.assertTrue(issubclass(vqpak.VQEOFError, EOFError))
        self.assertTrue(issubclass(vqpak.VQMemoryError, vqpak.VQError))
        self.assertTrue(issubclass(vqpak.VQMemoryError, MemoryError))

    def test_the_result_is_carried_by_code_name_and_message(self):
        try:
            vqpak.decompress(b"VQh9" + b"\0" * 20)
        except vqpak.VQError as err:
            self.assertEqual(err.code, vqpak.DATA_ERROR)
            self.assertEqual(err.name, "DATA_ERROR")
            self.assertTrue(str(err).startswith("DATA_ERROR: "), str(err))
        else:
            self.fail("damaged data decoded")


@unittest.skipIf(sanitized(), "the sanitizer runtime reserves address space at start")
@unittest.skipUnless(hasattr(os, "fork") and sys.platform.startswith("linux"),
                     "needs an address-space limit")
class OutOfMemory(unittest.TestCase):
    # A child process lowers its address-space limit to a little above what
    # it uses, makes one call, and lifts the limit again.  A level-9 stream
    # needs about 8 MB at once, so opening one fails inside the library;
    # compressing 4 MB of random bytes needs 4 MB of output, which fails in
    # the module's own buffer, and leaves that compressor failed for good.
    # Decoding fails the same two ways: a 900 kB block's arrays, and 64 MB
    # of output from a few kB of input (decoded with one worker, whose
    # arrays for 100 kB blocks fit in the headroom; every further worker
    # needs about another megabyte).
    CHILD = textwrap.dedent("""
        import os, resource, vqpak

        def used():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        def outcome(call, headroom=None):
            if headroom is not None:
                resource.setrlimit(resource.RLIMIT_AS,
                                   (used() + headroom, resource.RLIM_INFINITY))
            try:
                call()
                return "no-error"
            except vqpak.VQMemoryError as err:
                return err.name if isinstance(err, MemoryError) else "not-MemoryError"
            except MemoryError:
                return "MemoryError"
            finally:
                resource.setrlimit(resource.RLIMIT_AS,
                                   (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        data = os.urandom(4_000_000)
        # One thread: the stream takes all its memory at creation, so the
        # headroom below is spent on the module's output buffer.
        compressor = vqpak.Compressor(1, threads=1)
        print(outcome(lambda: vqpak.Compressor(9), 3 << 20),
              outcome(lambda: vqpak.compress(b"x" * 100, 9, threads=1), 3 << 20),
              outcome(lambda: compressor.compress(data), 2 << 20),
              outcome(lambda: compressor.compress(b"more")),
              outcome(compressor.flush),
              outcome(lambda: vqpak.compress(b"x" * 100, 9, threads=1)))

        # Every compressing call here runs on one thread: a run with workers
        # leaves the allocator's heap and arenas grown, and the decompressor
        # below would then find its arrays without new address space.
        small_blocks = vqpak.compress(bytes(64 << 20), 1, threads=1)  # a few kB
        big_block = vqpak.compress(b"y" * 1000, 9, threads=1)
        decompressor = vqpak.Decompressor(threads=1)
        print(outcome(lambda: vqpak.Decompressor().decompress(big_block), 2 << 20),
              outcome(lambda: decompressor.decompress(small_blocks), 2 << 20),
              outcome(lambda: decompressor.decompress(b"")),
              outcome(lambda: vqpak.decompress(big_block)))
    """)

    def test_memory_failures(self):
        proc = subprocess.run([sys.executable, "-c", self.CHILD],
                              capture_output=True, text=True, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        compressing, decompressing = proc.stdout.splitlines()
        self.assertEqual(compressing.split(),
                         ["MEM_ERROR", "MEM_ERROR",  # the library's
                          "MemoryError",             # the module's buffer
                          "MemoryError", "MemoryError",  # and it sticks
                          "no-error"])               # with memory back
        self.assertEqual(decompressing.split(),
                         ["MEM_ERROR",               # a 900 kB block's arrays
                          "MemoryError",             # the output buffer
                          "MemoryError",             # and it sticks
                          "no-error"])


if __name__ == "__main__":
    unittest.main()
