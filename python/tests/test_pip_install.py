"""`pip install .` from the source tree, offline, into fresh virtual
environments of each interpreter a machine of this kind offers (the
system's, and a launcher's first on PATH when that is another one).

Fault guarded: there was no pyproject.toml, so pip could not install the
package at all; and a setuptools backend would need the package index (for
the isolated build) or the separate `wheel` package, which a fresh
interpreter may lack.  The environments are made with
--system-site-packages and pip runs with --no-index, so nothing can come
from a registry: the build must need only the tree and a compiler.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

PROBE = """
import importlib.metadata, sys, vqpak
venv = sys.argv[1]
assert vqpak.__file__.startswith(venv), vqpak.__file__
assert importlib.metadata.version("vqpak") == vqpak.__version__, importlib.metadata.version("vqpak")
data = b"installed by pip " * 5000
assert vqpak.decompress(vqpak.compress(data, 1)) == data
assert vqpak.decompress(vqpak.compress(data), small=True) == data
print("pip-installed module OK:", vqpak.__version__, vqpak.__file__)
"""


def interpreters():
    found = {os.path.realpath(sys.executable)}
    on_path = shutil.which("python3")
    if on_path:
        real = subprocess.run([on_path, "-c", "import sys; print(sys.executable)"],
                              capture_output=True, text=True, check=True).stdout.strip()
        found.add(os.path.realpath(real))
    return sorted(found)


def tree_listing():
    # Build folders and the repository's own store are left out: git
    # writes objects there whenever anyone commits, in any worktree.
    return {os.path.join(d, f) for d, _, files in os.walk(SOURCE_ROOT)
            if not os.path.relpath(d, SOURCE_ROOT).startswith(("build", ".git"))
            for f in files}


class PipInstall(unittest.TestCase):
    def run_checked(self, cmd, env):
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
        self.assertEqual(done.returncode, 0,
                         f"{' '.join(cmd)}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
        return done.stdout

    def test_pip_install_offline_in_each_interpreter(self):
        before = tree_listing()
        # The tests' PYTHONPATH points at the build tree's copy: keep it
        # out, so the environment imports what pip installed.  pip builds a
        # plain module, so the sanitizer build's preloaded runtimes are
        # kept out of the compilers and the probe too.
        dropped = ("PYTHONPATH", "PIP_INDEX_URL", "LD_PRELOAD")
        env = {k: v for k, v in os.environ.items() if k not in dropped}
        for python in interpreters():
            with self.subTest(python=python), tempfile.TemporaryDirectory() as tmp:
                venv = os.path.join(tmp, "venv")
                self.run_checked([python, "-m", "venv", "--system-site-packages", venv], env)
                pip = [os.path.join(venv, "bin", "python"), "-m", "pip"]
                # Once as pip does by default (an isolated build) and once
                # with the environment's own packages, as packagers do.
                for extra in ([], ["--no-build-isolation", "--force-reinstall"]):
                    self.run_checked(pip + ["install", "--no-index", "--no-cache-dir",
                                            "--config-settings", "jobs=4", *extra, SOURCE_ROOT], env)
                    out = self.run_checked([os.path.join(venv, "bin", "python"), "-I", "-c",
                                            PROBE, venv], env)
                    self.assertIn("pip-installed module OK", out)
        self.assertEqual(tree_listing() - before, set(), "pip left files in the source tree")


if __name__ == "__main__":
    unittest.main()
