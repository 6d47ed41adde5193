"""Damaged and truncated input through every way in: decompress(), the
Decompressor fed in pieces, and a VQFile.  Each must raise the exception
that names the result, and nothing may crash."""

import io
import random
import unittest

import vqpak
from vqtest import SAMPLES

GOOD = vqpak.compress(SAMPLES["text"], 1)


def flipped(data, offset, mask=0xFF):
    damaged = bytearray(data)
    damaged[offset] ^= mask
    return bytes(damaged)


# (case, damaged stream, exception class, result name)
CASES = [
    ("not compressed", b"plain text, not a stream", vqpak.VQError, "DATA_ERROR_MAGIC"),
    ("bad magic", b"VQx" + GOOD[3:], vqpak.VQError, "DATA_ERROR_MAGIC"),
    ("level 0", b"VQh0" + GOOD[4:], vqpak.VQError, "DATA_ERROR_MAGIC"),
    ("bad block marker", flipped(GOOD, 4), vqpak.VQError, "DATA_ERROR"),
    ("block CRC", flipped(GOOD, 7, 0x01), vqpak.VQError, "DATA_ERROR"),
    ("block data", flipped(GOOD, len(GOOD) // 2, 0x04), vqpak.VQError, "DATA_ERROR"),
    ("combined CRC", flipped(GOOD, len(GOOD) - 2, 0x01), vqpak.VQError, "DATA_ERROR"),
    ("header only", GOOD[:4], vqpak.VQEOFError, "UNEXPECTED_EOF"),
    ("cut in a block", GOOD[:len(GOOD) // 2], vqpak.VQEOFError, "UNEXPECTED_EOF"),
    ("cut in the trailer", GOOD[:-3], vqpak.VQEOFError, "UNEXPECTED_EOF"),
]


def through_file(data):
    with vqpak.open(io.BytesIO(data)) as f:
        return f.read()


def through_file_lines(data):
    with vqpak.open(io.BytesIO(data), "rt", encoding="latin-1") as f:
        return "".join(f).encode("latin-1")


WAYS_IN = {
    "decompress": vqpak.decompress,
    "file": through_file,
    "text lines": through_file_lines,
}


class DamagedInput(unittest.TestCase):
    def test_the_fixture_is_sound(self):
        self.assertEqual(vqpak.decompress(GOOD), SAMPLES["text"])

    def test_every_way_in_names_the_fault(self):
        for way, call in WAYS_IN.items():
            for case, data, error, name in CASES:
                with self.subTest(way=way, case=case):
                    with self.assertRaises(error) as caught:
                        call(data)
                    self.assertEqual(caught.exception.name, name)
                    self.assertIn(name, str(caught.exception))
                    self.assertIsInstance(caught.exception, OSError)

    def test_pieces_raise_the_format_errors(self):
        for case, data, error, name in CASES:
            if error is vqpak.VQEOFError:
                continue  # a Decompressor cannot know the input has ended
            with self.subTest(case=case):
                decompressor = vqpak.Decompressor()
                with self.assertRaises(error) as caught:
                    for i in range(0, len(data), 700):
                        decompressor.decompress(data[i:i + 700], 3000)
                        while not decompressor.needs_input and not decompressor.eof:
                            decompressor.decompress(b"", 3000)
                self.assertEqual(caught.exception.name, name)

    def test_verified_bytes_before_the_damage_come_out(self):
        # Fault: a call that met a damaged block after decoding good ones
        # raised at once, and the good blocks' bytes were lost with it.
        plain = SAMPLES["multi_block"]
        packed = vqpak.compress(plain, 1)
        damaged = flipped(packed, len(packed) - 40, 0x10)  # in the last block
        for threads in (1, 4):
            with self.subTest(threads=threads):
                decompressor = vqpak.Decompressor(threads)
                out = decompressor.decompress(damaged)
                self.assertGreater(len(out), 0)
                self.assertEqual(out, plain[:len(out)])
                self.assertFalse(decompressor.needs_input)
                self.assertFalse(decompressor.eof)
                with self.assertRaises(vqpak.VQError) as caught:
                    decompressor.decompress(b"")
                self.assertEqual(caught.exception.name, "DATA_ERROR")
                with self.assertRaises(vqpak.VQError):
                    decompressor.decompress(b"")

    def test_truncation_is_also_an_eof_error(self):
        with self.assertRaises(EOFError):
            vqpak.decompress(GOOD[:-1])
        with self.assertRaises(EOFError):
            through_file(GOOD[:-1])
        with self.assertRaises(EOFError):
            through_file(GOOD[:1])

    def test_random_damage_never_crashes(self):
        rng = random.Random(99)
        small = vqpak.compress(SAMPLES["runs"] + SAMPLES["random"][:3000])
        outcomes = set()
        for _ in range(300):
            damaged = bytearray(small)
            for _ in range(rng.randint(1, 4)):
                damaged[rng.randrange(len(damaged))] = rng.randrange(256)
            cut = rng.choice([len(damaged), rng.randrange(len(damaged) + 1)])
            try:
                vqpak.decompress(bytes(damaged[:cut]))
                outcomes.add("decoded")
            except vqpak.VQError as err:
                outcomes.add(err.name)
        self.assertIn("DATA_ERROR", outcomes)


if __name__ == "__main__":
    unittest.main()
