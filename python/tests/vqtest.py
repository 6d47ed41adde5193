"""Shared helpers of the Python tests: sample data and the C program."""

import os
import random
import shutil
import subprocess
import unittest

# Inputs that exercise the coder's different paths: nothing, one byte, long
# runs (the run-length stage), text, incompressible bytes, and more than one
# 100 kB block at level 1.
_rng = random.Random(1234)
SAMPLES = {
    "empty": b"",
    "one_byte": b"x",
    "runs": b"a" * 1000 + b"b" * 4 + b"c" * 255 + b"d" * 256 + b"e" * 3,
    "text": b"".join(b"line %d of some text, more or less repetitive\n" % i
                     for i in range(3000)),
    "random": _rng.randbytes(50_000),
    "multi_block": _rng.randbytes(40_000) * 4 + b"tail" * 20_000,
}


def cli_path():
    """Path of the command-line program, or None when it is not known."""
    path = os.environ.get("VQPAK_BIN")
    if path and os.access(path, os.X_OK):
        return path
    return shutil.which("vqpak")


def requires_cli(test):
    return unittest.skipUnless(cli_path(), "the vqpak program is not available")(test)


def run_cli(args, data):
    """Runs the program as a filter; returns (exit status, stdout)."""
    proc = subprocess.run([cli_path(), *args], input=data, capture_output=True,
                          check=False)
    return proc.returncode, proc.stdout


def sanitized():
    """True in the sanitizer build, where some process-level tricks do not work."""
    return os.environ.get("VQPAK_SANITIZED") == "1"
