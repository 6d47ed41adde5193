"""The module and the command-line program read each other's output, and
write the very same bytes."""

import os
import tempfile
import unittest

import vqpak
from vqtest import SAMPLES, requires_cli, run_cli


@requires_cli
class WithTheProgram(unittest.TestCase):
    def test_same_bytes_as_the_program_at_every_level(self):
        for name in ("empty", "runs", "text", "multi_block"):
            data = SAMPLES[name]
            for level in range(1, 10):
                with self.subTest(sample=name, level=level):
                    status, from_program = run_cli([f"-{level}", "-c"], data)
                    self.assertEqual(status, 0)
                    self.assertEqual(vqpak.compress(data, level), from_program)

    def test_program_output_decompresses_here(self):
        for name, data in SAMPLES.items():
            with self.subTest(sample=name):
                status, packed = run_cli(["-1", "-c"], data)
                self.assertEqual(status, 0)
                self.assertEqual(vqpak.decompress(packed), data)
                decompressor = vqpak.Decompressor()
                self.assertEqual(decompressor.decompress(packed, len(data) + 1), data)
                self.assertTrue(decompressor.eof)

    def test_module_output_decompresses_with_the_program(self):
        for name, data in SAMPLES.items():
            with self.subTest(sample=name):
                status, out = run_cli(["-d", "-c"], vqpak.compress(data, 2))
                self.assertEqual(status, 0)
                self.assertEqual(out, data)

    def test_a_file_written_in_pieces_is_read_by_the_program(self):
        data = SAMPLES["multi_block"]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "pieces.vqx")
            with vqpak.open(path, "wb", level=1) as f:
                for i in range(0, len(data), 9999):
                    f.write(data[i:i + 9999])
            with open(path, "rb") as f:
                packed = f.read()
        status, out = run_cli(["-d", "-c"], packed)
        self.assertEqual(status, 0)
        self.assertEqual(out, data)

    def test_joined_streams_agree_with_the_program(self):
        joined = vqpak.compress(b"one\n") + run_cli(["-c"], b"two\n")[1]
        status, out = run_cli(["-d", "-c"], joined)
        self.assertEqual(status, 0)
        self.assertEqual(out, vqpak.decompress(joined))
        self.assertEqual(out, b"one\ntwo\n")

    def test_both_reject_damage(self):
        packed = bytearray(vqpak.compress(SAMPLES["text"]))
        packed[len(packed) // 2] ^= 0x10
        status, _ = run_cli(["-d", "-c"], bytes(packed))
        self.assertEqual(status, 2)
        with self.assertRaises(vqpak.VQError):
            vqpak.decompress(bytes(packed))


if __name__ == "__main__":
    unittest.main()
