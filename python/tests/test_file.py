"""VQFile and open(): modes, paths and file objects, the reading methods,
seeking, writing, text mode and misuse."""

import io
import os
import pathlib
import tempfile
import unittest

import vqpak
from vqtest import SAMPLES

TEXT = SAMPLES["text"]


class FileCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "data.vqx")

    def stored(self):
        with open(self.path, "rb") as f:
            return f.read()

    def write_file(self, data, level=9):
        with open(self.path, "wb") as f:
            f.write(vqpak.compress(data, level))


class PathsAndModes(FileCase):
    def test_every_kind_of_name_round_trips(self):
        names = {"str": self.path, "bytes": os.fsencode(self.path),
                 "PathLike": pathlib.Path(self.path)}
        for kind, name in names.items():
            with self.subTest(name=kind):
                with vqpak.open(name, "wb") as f:
                    f.write(TEXT)
                with vqpak.open(name) as f:
                    self.assertEqual(f.read(), TEXT)

    def test_written_file_is_the_one_shot_stream(self):
        with vqpak.VQFile(self.path, "w", level=3) as f:
            for i in range(0, len(TEXT), 1000):
                self.assertEqual(f.write(TEXT[i:i + 1000]), len(TEXT[i:i + 1000]))
        self.assertEqual(self.stored(), vqpak.compress(TEXT, 3))

    def test_file_objects_are_used_and_left_open(self):
        buffer = io.BytesIO()
        with vqpak.open(buffer, "wb") as f:
            f.write(b"into a BytesIO")
        self.assertFalse(buffer.closed)
        buffer.seek(0)
        with vqpak.open(buffer, "rb") as f:
            self.assertEqual(f.read(), b"into a BytesIO")
        self.assertFalse(buffer.closed)

    def test_reading_starts_where_the_file_object_stands(self):
        packed = vqpak.compress(b"payload")
        buffer = io.BytesIO(b"HEADER" + packed)
        buffer.seek(6)
        with vqpak.VQFile(buffer) as f:
            self.assertEqual(f.read(), b"payload")
            f.seek(2)  # backwards: rewinds to offset 6, not 0
            self.assertEqual(f.read(), b"yload")

    def test_append_adds_a_stream(self):
        with vqpak.open(self.path, "w") as f:
            f.write(b"one ")
        with vqpak.open(self.path, "a") as f:
            f.write(b"two")
        with vqpak.open(self.path) as f:
            self.assertEqual(f.read(), b"one two")

    def test_exclusive_mode_refuses_an_existing_file(self):
        with vqpak.open(self.path, "xb") as f:
            f.write(b"new")
        with self.assertRaises(FileExistsError):
            vqpak.open(self.path, "x")

    def test_missing_file_is_os_error(self):
        with self.assertRaises(FileNotFoundError):
            vqpak.open(os.path.join(self.dir.name, "absent.vqx"))

    def test_invalid_arguments(self):
        bad = [
            (ValueError, lambda: vqpak.open(self.path, "rw")),
            (ValueError, lambda: vqpak.open(self.path, "rbt")),
            (ValueError, lambda: vqpak.open(self.path, "wb+")),
            (ValueError, lambda: vqpak.open(self.path, "wb", encoding="utf-8")),
            (ValueError, lambda: vqpak.open(self.path, "wb", errors="strict")),
            (ValueError, lambda: vqpak.open(self.path, "wb", newline="\n")),
            (ValueError, lambda: vqpak.open(self.path, "wb", level=10)),
            (ValueError, lambda: vqpak.open(self.path, "wb", threads=-1)),
            (TypeError, lambda: vqpak.open(self.path, "wb", level="9")),
            (TypeError, lambda: vqpak.open(12.5)),
            (TypeError, lambda: vqpak.VQFile(None)),
        ]
        for index, (error, call) in enumerate(bad):
            with self.subTest(case=index):
                self.assertRaises(error, call)
        # None of them left a file behind.
        self.assertFalse(os.path.exists(self.path))


class Reading(FileCase):
    def setUp(self):
        super().setUp()
        self.write_file(TEXT, 1)

    def test_read_in_pieces(self):
        with vqpak.open(self.path) as f:
            self.assertEqual(f.read(0), b"")
            head = f.read(10)
            rest = f.read()
            self.assertEqual(f.read(), b"")
        self.assertEqual(head + rest, TEXT)

    def test_read1_readinto_peek(self):
        with vqpak.open(self.path) as f:
            peeked = f.peek(5)
            self.assertTrue(TEXT.startswith(peeked[:5]) and len(peeked) >= 5)
            self.assertEqual(f.tell(), 0)
            one = f.read1(100)
            self.assertTrue(0 < len(one) <= 100)
            buf = bytearray(50)
            n = f.readinto(buf)
            self.assertEqual(bytes(one + buf[:n]), TEXT[:len(one) + n])
            pos = len(one) + n
            self.assertEqual(f.tell(), pos)
            more = f.read1()
            self.assertTrue(more)
            self.assertEqual(more, TEXT[pos:pos + len(more)])

    def test_lines(self):
        with vqpak.open(self.path) as f:
            self.assertEqual(f.readline(), TEXT.splitlines(True)[0])
            self.assertEqual(f.readline(4), TEXT.splitlines(True)[1][:4])
            f.seek(0)
            self.assertEqual(list(f), TEXT.splitlines(True))
            f.seek(0)
            self.assertEqual(f.readlines(), TEXT.splitlines(True))

    def test_seek_forward_backward_and_from_the_end(self):
        with vqpak.open(self.path) as f:
            self.assertTrue(f.seekable())
            self.assertEqual(f.seek(1000), 1000)
            self.assertEqual(f.read(10), TEXT[1000:1010])
            self.assertEqual(f.seek(-500, io.SEEK_CUR), 510)
            self.assertEqual(f.read(10), TEXT[510:520])
            self.assertEqual(f.seek(-10, io.SEEK_END), len(TEXT) - 10)
            self.assertEqual(f.read(), TEXT[-10:])
            self.assertEqual(f.seek(5), 5)
            self.assertEqual(f.read(3), TEXT[5:8])
            self.assertEqual(f.seek(len(TEXT) + 100), len(TEXT))
            self.assertEqual(f.read(), b"")
            self.assertRaises(ValueError, f.seek, 0, 3)

    def test_fileno_and_name(self):
        with vqpak.open(self.path) as f, open(self.path, "rb") as plain:
            self.assertEqual(os.fstat(f.fileno()).st_ino, os.fstat(plain.fileno()).st_ino)
            self.assertEqual(f.name, self.path)
            self.assertEqual(f.mode, "rb")

    def test_a_pipe_reads_forward_but_cannot_rewind(self):
        read_end, write_end = os.pipe()
        with open(write_end, "wb") as w:
            w.write(vqpak.compress(b"through a pipe"))
        with open(read_end, "rb") as r, vqpak.open(r) as f:
            self.assertFalse(f.seekable())
            self.assertEqual(f.read(7), b"through")
            self.assertRaises(io.UnsupportedOperation, f.seek, 0)
            self.assertEqual(f.read(), b" a pipe")

    def test_joined_streams_and_trailing_zeros(self):
        with open(self.path, "wb") as f:
            f.write(vqpak.compress(b"A" * 10) + vqpak.compress(b"B" * 10, 1) + b"\0" * 64)
        with vqpak.open(self.path) as f:
            self.assertEqual(f.read(), b"A" * 10 + b"B" * 10)


class EmptyAndCutFiles(FileCase):
    def empty_pipe(self):
        read_end, write_end = os.pipe()
        os.close(write_end)
        pipe = open(read_end, "rb")
        self.addCleanup(pipe.close)
        return pipe

    @staticmethod
    def bytesio_at_its_end():
        buffer = io.BytesIO(b"other data")
        buffer.seek(0, io.SEEK_END)
        return buffer

    def test_an_empty_file_is_empty_data(self):
        # Fault guarded: reading an empty file raised VQEOFError, where
        # decompress(b"") gives b"" (and so do the standard modules' open()).
        open(self.path, "wb").close()
        sources = {"empty path": lambda: self.path, "empty BytesIO": io.BytesIO,
                   "BytesIO at its end": self.bytesio_at_its_end,
                   "empty pipe": self.empty_pipe}
        reads = {
            "read()": (lambda f: f.read(), b""),
            "read(10)": (lambda f: f.read(10), b""),
            "read1()": (lambda f: f.read1(), b""),
            "readinto": (lambda f: f.readinto(bytearray(8)), 0),
            "peek": (lambda f: f.peek(4), b""),
            "readline": (lambda f: f.readline(), b""),
            "lines": (list, []),
        }
        for (source, make), (way, (call, expected)) in (
                (s, r) for s in sources.items() for r in reads.items()):
            with self.subTest(source=source, read=way):
                with vqpak.open(make()) as f:
                    self.assertEqual(call(f), expected)
                    self.assertEqual(f.read(), b"")
        with vqpak.open(self.path, "rt", encoding="utf-8") as f:
            self.assertEqual(f.read(), "")
        with vqpak.open(self.path) as f:
            self.assertEqual(f.seek(0, io.SEEK_END), 0)
            self.assertEqual(f.seek(0), 0)
            self.assertEqual(f.read(), b"")

    def test_a_pipe_with_nothing_yet_is_not_an_empty_file(self):
        # A non-blocking file answers None while its writer has not written:
        # that must not pass for an empty file, whose data would be b"".
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, write_end)
        os.set_blocking(read_end, False)
        with open(read_end, "rb", buffering=0) as r, vqpak.open(r) as f:
            self.assertRaises(vqpak.VQEOFError, f.read)

    def test_a_cut_stream_is_still_truncation(self):
        # Only a file with no byte at all is empty: any prefix of a stream,
        # even of the stream of no data, ends early.
        for data in (b"", TEXT):
            packed = vqpak.compress(data, 1)
            for cut in (1, 3, 4, 10, len(packed) - 1):
                with self.subTest(data=len(data), cut=cut):
                    with vqpak.open(io.BytesIO(packed[:cut])) as f:
                        self.assertRaises(vqpak.VQEOFError, f.read)


class Writing(FileCase):
    def test_bytes_like_objects_and_tell(self):
        with vqpak.open(self.path, "wb") as f:
            self.assertEqual(f.write(b"ab"), 2)
            self.assertEqual(f.write(bytearray(b"cd")), 2)
            self.assertEqual(f.write(memoryview(b"efgh")[1:3]), 2)
            self.assertEqual(f.write(memoryview(b"\x01\x02\x03\x04").cast("I")), 4)
            self.assertEqual(f.tell(), 10)
            f.writelines([b"x", b"y"])
            f.flush()
        self.assertEqual(vqpak.decompress(self.stored()),
                         b"abcdfg\x01\x02\x03\x04xy")

    def test_a_file_taking_part_of_each_write_gets_everything(self):
        class Trickle(io.RawIOBase):
            def __init__(self):
                self.data = bytearray()

            def writable(self):
                return True

            def write(self, b):
                taken = bytes(b[:100])
                self.data += taken
                return len(taken)

        sink = Trickle()
        with vqpak.open(sink, "wb", level=1) as f:
            f.write(TEXT)
        self.assertEqual(vqpak.decompress(bytes(sink.data)), TEXT)

    def test_nothing_written_is_an_empty_stream(self):
        vqpak.open(self.path, "wb").close()
        self.assertEqual(self.stored(), vqpak.compress(b""))

    def test_misuse_raises_not_crashes(self):
        f = vqpak.open(self.path, "wb")
        self.assertRaises(io.UnsupportedOperation, f.read)
        self.assertRaises(io.UnsupportedOperation, f.seek, 0)
        self.assertRaises(TypeError, f.write, "text")
        self.assertFalse(f.seekable())
        f.close()
        f.close()  # twice is fine
        self.assertTrue(f.closed)
        for call in (lambda: f.write(b"x"), f.tell, f.fileno, lambda: f.read(1)):
            self.assertRaises(ValueError, call)
        with vqpak.open(self.path) as r:
            self.assertRaises(io.UnsupportedOperation, r.write, b"x")


class TextMode(FileCase):
    def test_text_round_trip_with_encoding_and_newlines(self):
        lines = ["plain ascii\n", "grüße, 東京\n", "last line without newline"]
        with vqpak.open(self.path, "wt", encoding="utf-8", newline="\r\n") as f:
            f.writelines(lines)
        raw = vqpak.decompress(self.stored())
        self.assertEqual(raw, "".join(lines).replace("\n", "\r\n").encode("utf-8"))
        with vqpak.open(self.path, "rt", encoding="utf-8") as f:
            self.assertEqual(list(f), lines)  # universal newlines on reading
        with vqpak.open(self.path, "rt", encoding="utf-8", newline="") as f:
            self.assertEqual(f.readline(), "plain ascii\r\n")

    def test_tell_and_seek_back_to_a_line(self):
        with vqpak.open(self.path, "wt", encoding="utf-8") as f:
            f.writelines(f"Zeile {i}: grüße\n" for i in range(5000))
        with vqpak.open(self.path, "rt", encoding="utf-8") as f:
            for _ in range(700):
                f.readline()
            mark = f.tell()
            line = f.readline()
            f.read(1000)
            f.seek(mark)  # backwards: decodes again from the block holding it
            self.assertEqual(f.readline(), line)
            self.assertEqual(line, "Zeile 700: grüße\n")

    def test_encoding_errors_follow_the_errors_argument(self):
        with vqpak.open(self.path, "wb") as f:
            f.write(b"ok \xff end\n")
        with vqpak.open(self.path, "rt", encoding="utf-8") as f:
            self.assertRaises(UnicodeDecodeError, f.read)
        with vqpak.open(self.path, "rt", encoding="utf-8", errors="replace") as f:
            self.assertEqual(f.read(), "ok \ufffd end\n")

    def test_text_append_and_exclusive(self):
        with vqpak.open(self.path, "xt", encoding="ascii") as f:
            f.write("first\n")
        with vqpak.open(self.path, "at", encoding="ascii") as f:
            f.write("second\n")
        with vqpak.open(self.path, "rt", encoding="ascii") as f:
            self.assertEqual(f.read(), "first\nsecond\n")


if __name__ == "__main__":
    unittest.main()
