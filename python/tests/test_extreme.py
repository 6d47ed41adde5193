"""extreme=True: the smallest stream this library writes.  It decodes to
the input, is never larger than the default stream, is the same at every
thread count and through every way in (compress, Compressor, open), and
leaves the default bytes alone when not asked for."""

import io
import os
import random
import tempfile
import unittest

import vqpak
from vqtest import SAMPLES


def mixed(n):
    # Stretches that mostly step up, then mostly step down, through the
    # same sixteen letters: one block mixes both in every context, so the
    # smallest stream cuts them apart.
    rng = random.Random(7)
    out = bytearray()
    b = 0
    for i in range(n):
        step = 1 if (i // 300_000) % 2 else 15
        b = (b + (step if rng.randrange(8) else rng.randrange(16))) % 16
        out.append(97 + b)
    return bytes(out)


DATA = mixed(1_200_000)


class Extreme(unittest.TestCase):
    def test_compress_round_trips_smaller_and_alike_at_every_thread_count(self):
        small = vqpak.compress(DATA, 9, 1, extreme=True)
        self.assertEqual(vqpak.decompress(small), DATA)
        self.assertLess(len(small), len(vqpak.compress(DATA, 9, 1)))
        for threads in (0, 3):
            self.assertEqual(vqpak.compress(DATA, 9, threads, extreme=True), small)

    def test_every_sample_round_trips_and_never_grows(self):
        for name, data in SAMPLES.items():
            for level in (1, 9):
                with self.subTest(name=name, level=level):
                    z = vqpak.compress(data, level, extreme=True)
                    self.assertEqual(vqpak.decompress(z), data)
                    self.assertLessEqual(len(z), len(vqpak.compress(data, level)))

    def test_compressor_in_pieces_gives_the_same_stream(self):
        c = vqpak.Compressor(9, 2, extreme=True)
        parts = [c.compress(DATA[i:i + 70_000]) for i in range(0, len(DATA), 70_000)]
        parts.append(c.flush())
        self.assertEqual(b"".join(parts), vqpak.compress(DATA, 9, 1, extreme=True))

    def test_open_writes_the_same_stream(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.vq")
            with vqpak.open(path, "wb", extreme=True) as f:
                f.write(DATA)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), vqpak.compress(DATA, extreme=True))
            with vqpak.open(path, "rb") as f:
                self.assertEqual(f.read(), DATA)

    def test_off_is_the_default_stream(self):
        self.assertEqual(vqpak.compress(DATA, 9, extreme=False), vqpak.compress(DATA, 9))

    def test_misuse_is_refused(self):
        with self.assertRaises(TypeError):
            vqpak.compress(DATA, 9, 1, True)  # keyword only
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.vq")
            with vqpak.open(path, "wb") as f:
                f.write(b"x")
            with self.assertRaises(ValueError):
                vqpak.open(path, "rb", extreme=True)


if __name__ == "__main__":
    unittest.main()
