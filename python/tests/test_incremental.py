"""Compressor and Decompressor: pieces of any size, max_length, needs_input,
eof and unused_data."""

import unittest

import vqpak
from vqtest import SAMPLES


def compress_in_pieces(data, size, level=9):
    compressor = vqpak.Compressor(level)
    out = [compressor.compress(data[i:i + size]) for i in range(0, len(data), size)]
    out.append(compressor.flush())
    return b"".join(out)


def decompress_drip(packed, in_size, max_length):
    """Feeds `in_size` bytes at a time, taking at most max_length per call,
    the way a reader with a fixed buffer does."""
    decompressor = vqpak.Decompressor()
    out = []
    pos = 0
    while not decompressor.eof:
        if decompressor.needs_input:
            if pos >= len(packed):
                raise AssertionError("ran out of input before the end of the stream")
            piece = packed[pos:pos + in_size]
            pos += in_size
        else:
            piece = b""
        chunk = decompressor.decompress(piece, max_length)
        if max_length >= 0:
            assert len(chunk) <= max_length, (len(chunk), max_length)
        out.append(chunk)
    return b"".join(out), decompressor


class CompressorTests(unittest.TestCase):
    def test_pieces_of_any_size_give_the_one_shot_bytes(self):
        for name in ("runs", "text", "multi_block"):
            data = SAMPLES[name]
            whole = vqpak.compress(data, 1)
            for size in (1, 7, 4096, 100_000):
                if size == 1 and len(data) > 20_000:
                    continue  # one byte per call: slow, and 7 covers odd splits
                with self.subTest(sample=name, piece=size):
                    self.assertEqual(compress_in_pieces(data, size, 1), whole)

    def test_output_arrives_as_blocks_fill(self):
        compressor = vqpak.Compressor(1)
        first = compressor.compress(SAMPLES["multi_block"])
        self.assertTrue(first.startswith(b"VQh1"))
        rest = compressor.flush()
        self.assertEqual(first + rest, vqpak.compress(SAMPLES["multi_block"], 1))

    def test_empty_pieces_are_harmless(self):
        compressor = vqpak.Compressor()
        self.assertEqual(compressor.compress(b""), b"")
        out = compressor.compress(b"abc") + compressor.compress(b"") + compressor.flush()
        self.assertEqual(out, vqpak.compress(b"abc"))

    def test_nothing_after_flush(self):
        compressor = vqpak.Compressor()
        compressor.flush()
        self.assertRaises(ValueError, compressor.flush)
        self.assertRaises(ValueError, compressor.compress, b"more")

    def test_arguments(self):
        self.assertRaises(ValueError, vqpak.Compressor, 0)
        self.assertRaises(ValueError, vqpak.Compressor, 9, -1)
        self.assertRaises(TypeError, vqpak.Compressor, "9")
        self.assertRaises(TypeError, vqpak.Compressor().compress, "text")
        self.assertRaises(TypeError, vqpak.Compressor().compress)
        vqpak.Compressor(level=1, threads=3).flush()


class DecompressorTests(unittest.TestCase):
    def test_tiny_pieces_and_limits(self):
        for name in ("one_byte", "runs", "text", "multi_block"):
            data = SAMPLES[name]
            packed = vqpak.compress(data, 1)
            for in_size, max_length in ((1, 1), (1, -1), (3, 1000), (len(packed), 7),
                                        (64, 0x10000), (len(packed), -1)):
                if in_size == 1 and max_length == 1 and len(data) > 20_000:
                    continue
                with self.subTest(sample=name, in_size=in_size, max_length=max_length):
                    out, decompressor = decompress_drip(packed, in_size, max_length)
                    self.assertEqual(out, data)
                    self.assertEqual(decompressor.unused_data, b"")

    def test_max_length_zero_gives_nothing_and_keeps_the_input(self):
        decompressor = vqpak.Decompressor()
        packed = vqpak.compress(b"hello")
        self.assertEqual(decompressor.decompress(packed, 0), b"")
        self.assertFalse(decompressor.needs_input)
        self.assertEqual(decompressor.decompress(b""), b"hello")
        self.assertTrue(decompressor.eof)

    def test_new_input_goes_behind_the_input_kept_back(self):
        data = SAMPLES["text"]
        packed = vqpak.compress(data, 1)
        half = len(packed) // 2
        decompressor = vqpak.Decompressor()
        out = decompressor.decompress(packed[:half], 0)  # keeps all of it
        self.assertFalse(decompressor.needs_input)
        out += decompressor.decompress(packed[half:], 100)
        while not decompressor.eof:
            out += decompressor.decompress(b"", 100_000)
        self.assertEqual(out, data)

    def test_needs_input_and_eof_through_a_stream(self):
        packed = vqpak.compress(b"abcdef" * 100)
        decompressor = vqpak.Decompressor()
        self.assertTrue(decompressor.needs_input)
        self.assertFalse(decompressor.eof)
        self.assertEqual(decompressor.decompress(packed[:10]), b"")
        self.assertTrue(decompressor.needs_input)
        # A limit that cuts the block short: more output waits inside.
        self.assertEqual(decompressor.decompress(packed[10:], 5), b"abcde")
        self.assertFalse(decompressor.needs_input)
        self.assertFalse(decompressor.eof)
        self.assertEqual(decompressor.decompress(b""), b"f" + b"abcdef" * 99)
        self.assertTrue(decompressor.eof)
        self.assertFalse(decompressor.needs_input)

    def test_a_limit_equal_to_the_output_still_reaches_the_end(self):
        decompressor = vqpak.Decompressor()
        self.assertEqual(decompressor.decompress(vqpak.compress(b"12345"), 5), b"12345")
        self.assertFalse(decompressor.needs_input)
        if not decompressor.eof:  # the trailer may be left for the next call
            self.assertEqual(decompressor.decompress(b"", 5), b"")
        self.assertTrue(decompressor.eof)

    def test_unused_data_holds_everything_after_the_stream(self):
        second = vqpak.compress(b"second")
        for split in (0, 5, len(second)):
            with self.subTest(split=split):
                decompressor = vqpak.Decompressor()
                packed = vqpak.compress(b"first") + second[:split]
                self.assertEqual(decompressor.decompress(packed), b"first")
                self.assertTrue(decompressor.eof)
                self.assertEqual(decompressor.unused_data, second[:split])

    def test_unused_data_found_while_output_was_limited(self):
        decompressor = vqpak.Decompressor()
        packed = vqpak.compress(b"x" * 100) + b"TAIL"
        out = decompressor.decompress(packed, 10)
        while not decompressor.eof:
            out += decompressor.decompress(b"", 10)
        self.assertEqual(out, b"x" * 100)
        self.assertEqual(decompressor.unused_data, b"TAIL")

    def test_next_stream_goes_on_with_the_joined_streams(self):
        # Pieces of every size, streams of other levels and empty ones, for
        # one decoder and several threads: the same bytes as the one-shot
        # call, with no new Decompressor per stream.
        streams = [vqpak.compress(b"first" * 1000, 9), vqpak.compress(b"", 9),
                   vqpak.compress(bytes(range(256)) * 900, 1), vqpak.compress(b"z", 3)]
        joined = b"".join(streams)
        want = vqpak.decompress(joined)
        for threads in (1, 4):
            for piece in (1, 7, 1000, len(joined)):
                with self.subTest(threads=threads, piece=piece):
                    decompressor = vqpak.Decompressor(threads)
                    out, pos, ended = [], 0, 0
                    while pos < len(joined) or decompressor.unused_data:
                        if decompressor.eof:
                            decompressor.next_stream()
                            self.assertFalse(decompressor.eof)
                            self.assertEqual(decompressor.unused_data, b"")
                        out.append(decompressor.decompress(joined[pos:pos + piece]))
                        pos += piece
                        ended += decompressor.eof
                    while not decompressor.eof:
                        out.append(decompressor.decompress(b""))
                    self.assertEqual(b"".join(out), want)

    def test_next_stream_only_after_eof(self):
        decompressor = vqpak.Decompressor()
        with self.assertRaises(ValueError):
            decompressor.next_stream()
        packed = vqpak.compress(b"abc")
        decompressor.decompress(packed[:5])
        with self.assertRaises(ValueError):
            decompressor.next_stream()
        self.assertEqual(decompressor.decompress(packed[5:]), b"abc")
        decompressor.next_stream()
        with self.assertRaises(vqpak.VQError) as caught:
            decompressor.decompress(b"not a stream")
        self.assertEqual(caught.exception.code, vqpak.DATA_ERROR_MAGIC)

    def test_decompress_after_eof_is_eof_error(self):
        decompressor = vqpak.Decompressor()
        decompressor.decompress(vqpak.compress(b"abc"))
        with self.assertRaises(EOFError):
            decompressor.decompress(b"more")

    def test_an_error_sticks(self):
        decompressor = vqpak.Decompressor()
        with self.assertRaises(vqpak.VQError) as first:
            decompressor.decompress(b"not compressed")
        with self.assertRaises(vqpak.VQError) as again:
            decompressor.decompress(vqpak.compress(b"abc"))
        self.assertEqual(first.exception.name, "DATA_ERROR_MAGIC")
        self.assertEqual(again.exception.name, "DATA_ERROR_MAGIC")

    def test_attributes_are_read_only(self):
        decompressor = vqpak.Decompressor()
        for name in ("eof", "needs_input", "unused_data"):
            with self.subTest(attribute=name):
                self.assertRaises(AttributeError, setattr, decompressor, name, 1)

    def test_arguments(self):
        decompressor = vqpak.Decompressor()
        self.assertRaises(TypeError, decompressor.decompress, "text")
        self.assertRaises(TypeError, decompressor.decompress, b"", "5")
        self.assertRaises(ValueError, vqpak.Decompressor, -1)
        self.assertRaises(TypeError, vqpak.Decompressor, 1.0)
        self.assertEqual(vqpak.Decompressor(threads=2).decompress(vqpak.compress(b"ok")), b"ok")


if __name__ == "__main__":
    unittest.main()
