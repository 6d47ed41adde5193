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
    # A level-9 stream needs about 8 MB at once.  A child process limits its
    # address space to a little above what it already uses, so exactly that
    # allocation fails, and reports what it caught.
    CHILD = textwrap.dedent("""
        import resource, sys, vqpak
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        used = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (3 << 20), resource.RLIM_INFINITY))
        results = []
        for make in (lambda: vqpak.Compressor(9), lambda: vqpak.compress(b"x" * 100, 9)):
            try:
                make()
                results.append("no error")
            except vqpak.VQMemoryError as err:
                results.append(err.name if isinstance(err, MemoryError) else "not a MemoryError")
        print(" ".join(results))
    """)

    def test_library_memory_failure_is_mem_error(self):
        proc = subprocess.run([sys.executable, "-c", self.CHILD],
                              capture_output=True, text=True, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.split(), ["MEM_ERROR", "MEM_ERROR"])


if __name__ == "__main__":
    unittest.main()
