"""compress() and decompress(): round trips, joined streams, trailing data,
and argument checking (that of every entry point's integer arguments)."""

import io
import math
import re
import resource
import unittest

import vqpak
from vqtest import SAMPLES


class RoundTrip(unittest.TestCase):
    def test_every_sample_at_every_level(self):
        for name, data in SAMPLES.items():
            for level in (1, 5, 9):
                with self.subTest(sample=name, level=level):
                    packed = vqpak.compress(data, level)
                    self.assertEqual(packed[:4], b"VQh%d" % level)
                    self.assertEqual(vqpak.decompress(packed), data)

    def test_empty_input_is_the_bare_14_byte_stream(self):
        self.assertEqual(vqpak.compress(b"", 9), b"VQh9\x17\x72\x45\x38\x50\x90\0\0\0\0")

    def test_any_bytes_like_object_is_accepted(self):
        data = SAMPLES["text"]
        packed = vqpak.compress(data)
        for kind in (bytes, bytearray, memoryview):
            with self.subTest(kind=kind.__name__):
                self.assertEqual(vqpak.compress(kind(data)), packed)
                self.assertEqual(vqpak.decompress(kind(packed)), data)

    def test_threads_do_not_change_the_bytes(self):
        data = SAMPLES["multi_block"]
        one = vqpak.compress(data, 1, threads=1)
        for threads in (0, 2, 4):
            with self.subTest(threads=threads):
                self.assertEqual(vqpak.compress(data, 1, threads=threads), one)
                self.assertEqual(vqpak.decompress(one, threads=threads), data)

    def test_keywords(self):
        packed = vqpak.compress(data=b"abc", level=3, threads=0)
        self.assertEqual(vqpak.decompress(data=packed, threads=0), b"abc")


class JoinedStreamsAndTrailingData(unittest.TestCase):
    def setUp(self):
        self.a = vqpak.compress(b"first stream ")
        self.b = vqpak.compress(b"second stream", 1)

    def test_joined_streams_decompress_as_one(self):
        self.assertEqual(vqpak.decompress(self.a + self.b + self.a),
                         b"first stream second streamfirst stream ")

    def test_empty_streams_between_others_add_nothing(self):
        empty = vqpak.compress(b"")
        self.assertEqual(vqpak.decompress(empty + self.a + empty), b"first stream ")

    def test_data_that_is_no_stream_after_a_stream_is_ignored(self):
        for trailer in (b"\0", b"\0" * 100, b"garbage", b"VQx9", b"VQh0"):
            with self.subTest(trailer=trailer):
                self.assertEqual(vqpak.decompress(self.a + trailer), b"first stream ")

    def test_trailing_start_of_a_stream_is_truncation(self):
        # "VQh9" is a valid header: the data end inside a stream.
        for trailer in (b"V", b"VQh", b"VQh9", self.b[:-1]):
            with self.subTest(trailer=trailer):
                with self.assertRaises(vqpak.VQEOFError):
                    vqpak.decompress(self.a + trailer)

    def test_damaged_second_stream_is_reported_not_dropped(self):
        damaged = bytearray(self.b)
        damaged[20] ^= 0x55
        with self.assertRaises(vqpak.VQError) as caught:
            vqpak.decompress(self.a + bytes(damaged))
        self.assertEqual(caught.exception.name, "DATA_ERROR")

    def test_garbage_first_is_an_error(self):
        with self.assertRaises(vqpak.VQError) as caught:
            vqpak.decompress(b"garbage" + self.a)
        self.assertEqual(caught.exception.code, vqpak.DATA_ERROR_MAGIC)

    def test_empty_data_give_empty_output(self):
        self.assertEqual(vqpak.decompress(b""), b"")


    def test_many_tiny_streams_cost_what_one_does(self):
        # One decoder for every stream: each once took a decoder of its
        # own, with a thread and its buffers at threads=0.  The memory the
        # process touched afresh shows that without timing anything.
        packed = (vqpak.compress(b"x") + vqpak.compress(b"")) * 2000
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for threads in (0, 1, 4):
            with self.subTest(threads=threads):
                self.assertEqual(vqpak.decompress(packed, threads=threads), b"x" * 2000)
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
        self.assertLess(faults, 5000)


class Arguments(unittest.TestCase):
    def test_wrong_types_raise_type_error(self):
        calls = [
            lambda: vqpak.compress("text"),
            lambda: vqpak.compress(None),
            lambda: vqpak.compress(b"x", 1.5),
            lambda: vqpak.compress(b"x", "9"),
            lambda: vqpak.compress(b"x", threads=None),
            lambda: vqpak.decompress("text"),
            lambda: vqpak.decompress(12),
            lambda: vqpak.decompress(b"", threads="2"),
        ]
        for index, call in enumerate(calls):
            with self.subTest(call=index):
                self.assertRaises(TypeError, call)

    def test_values_out_of_range_raise_value_error(self):
        calls = [
            lambda: vqpak.compress(b"x", 0),
            lambda: vqpak.compress(b"x", 10),
            lambda: vqpak.compress(b"x", -1),
            lambda: vqpak.compress(b"x", threads=-1),
            lambda: vqpak.decompress(b"", threads=-1),
        ]
        for index, call in enumerate(calls):
            with self.subTest(call=index):
                self.assertRaises(ValueError, call)

    def test_huge_values_are_out_of_range_not_wrapped(self):
        for value in (2**32 + 9, 2**64, -2**64):
            with self.subTest(value=value):
                self.assertRaises(ValueError, vqpak.compress, b"x", value)
                self.assertRaises(ValueError, vqpak.compress, b"x", threads=value)
                self.assertRaises(ValueError, vqpak.Decompressor, value)

    def test_integer_arguments_out_of_range_are_named_as_given(self):
        # Fault guarded: a level or thread count beyond 64 bits was reported
        # as 9223372036854775807, the value it had been clamped to.  The
        # sizes and offsets of the reading calls follow io's own rules
        # (OverflowError or ValueError); none may name another number.
        packed = vqpak.compress(b"some data")
        reading = lambda: vqpak.open(io.BytesIO(packed))
        level, threads = (1, 9), (0, 2**31 - 1)
        ssize, c_int = (-2**63, 2**63 - 1), (-2**31, 2**31 - 1)  # io's ranges
        any_negative = (-math.inf, ssize[1])  # read1: negative means the default
        # (argument, call, the range it takes, whether the module checks it)
        rows = [
            ("compress level", lambda v: vqpak.compress(b"x", v), level, True),
            ("compress threads", lambda v: vqpak.compress(b"x", threads=v), threads, True),
            ("decompress threads", lambda v: vqpak.decompress(packed, v), threads, True),
            ("Compressor level", lambda v: vqpak.Compressor(level=v), level, True),
            ("Compressor threads", lambda v: vqpak.Compressor(threads=v), threads, True),
            ("Decompressor threads", lambda v: vqpak.Decompressor(v), threads, True),
            ("open level", lambda v: vqpak.open(io.BytesIO(), "wb", v), level, True),
            ("open threads", lambda v: vqpak.open(io.BytesIO(), "wb", threads=v),
             threads, True),
            ("VQFile level", lambda v: vqpak.VQFile(io.BytesIO(), "w", level=v),
             level, True),
            ("VQFile threads", lambda v: vqpak.VQFile(io.BytesIO(packed), threads=v),
             threads, True),
            ("Decompressor.decompress max_length",
             lambda v: vqpak.Decompressor().decompress(packed, v), ssize, False),
            ("VQFile.read", lambda v: reading().read(v), ssize, False),
            ("VQFile.read1", lambda v: reading().read1(v), any_negative, False),
            ("VQFile.peek", lambda v: reading().peek(v), ssize, False),
            ("VQFile.readline", lambda v: reading().readline(v), ssize, False),
            ("VQFile.readlines", lambda v: reading().readlines(v), ssize, False),
            ("VQFile.seek offset", lambda v: reading().seek(v), ssize, False),
            ("VQFile.seek whence", lambda v: reading().seek(0, v), c_int, False),
        ]
        for name, call, (low, high), checked_here in rows:
            for value in (2**31, 2**63, -2**63 - 1, 2**70, -2**70, 2**80):
                if low <= value <= high:
                    continue
                with self.subTest(argument=name, value=value):
                    with self.assertRaises((ValueError, OverflowError)) as caught:
                        call(value)
                    message = str(caught.exception)
                    allowed = {str(value)}
                    if checked_here:
                        self.assertIsInstance(caught.exception, ValueError)
                        self.assertTrue(message.endswith(f", not {value}"), message)
                        allowed |= {str(low), str(high)}
                    self.assertLessEqual(set(re.findall(r"-?\d+", message)), allowed,
                                         message)

if __name__ == "__main__":
    unittest.main()
