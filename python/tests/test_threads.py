"""Several threads at once: on different objects the work runs in parallel
with the GIL released; one object shared between threads stays sound, and
so does a file closed by one thread while another uses it."""

import io
import os
import sys
import tempfile
import threading
import time
import unittest

import vqpak
from vqtest import SAMPLES

DATA = SAMPLES["multi_block"]


def run_threads(count, target):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as err:  # reported by the main thread
            errors.append(err)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


class DifferentObjects(unittest.TestCase):
    def test_many_threads_round_trip_their_own_data(self):
        expected = {}
        results = {}

        def work(index):
            data = DATA[index * 1000:] + bytes([index]) * 5000
            expected[index] = data
            packed = vqpak.compress(data, 1 + index % 9)
            compressor = vqpak.Compressor(2)
            pieces = [compressor.compress(data[i:i + 30000])
                      for i in range(0, len(data), 30000)]
            pieces.append(compressor.flush())
            if b"".join(pieces) != vqpak.compress(data, 2):
                raise AssertionError("incremental bytes differ")
            with vqpak.open(io.BytesIO(packed)) as f:
                results[index] = f.read()

        run_threads(8, work)
        self.assertEqual(results, expected)

    def test_the_gil_is_released_while_compressing(self):
        # With a switch interval far beyond the test's length, a thread only
        # gets the GIL when the holder gives it up.  The counter thread gives
        # it up on every turn (sleep(0)); the main thread only inside the
        # calls under test, so the counter can move between the two readings
        # only if those calls release the GIL.
        old_interval = sys.getswitchinterval()
        sys.setswitchinterval(1000)
        self.addCleanup(sys.setswitchinterval, old_interval)
        count = [0]
        stop = threading.Event()

        def counter():
            while not stop.is_set():
                count[0] += 1
                time.sleep(0)

        thread = threading.Thread(target=counter)
        thread.start()
        try:
            calls = {
                "compress": lambda: vqpak.compress(DATA, 9),
                "decompress": lambda: vqpak.decompress(vqpak.compress(DATA, 9)),
            }
            for name, call in calls.items():
                with self.subTest(call=name):
                    before = count[0]
                    call()
                    self.assertGreater(count[0], before)
        finally:
            stop.set()
            thread.join()


class SharedObjects(unittest.TestCase):
    def test_one_compressor_fed_from_many_threads(self):
        # Every call feeds the same whole piece, so however the threads are
        # interleaved the stream sees the same input, call by call, as a
        # single thread making the same 30 calls.  Only the order in which
        # the threads collect their outputs can differ.  The streams code on
        # one thread: with workers, what a call hands back depends on how
        # far they have got, so only the whole stream is fixed.
        piece = b"0123456789abcdef" * 4096 + DATA[:20000]
        reference = vqpak.Compressor(1, threads=1)
        expected = [reference.compress(piece) for _ in range(30)]
        expected_tail = reference.flush()

        compressor = vqpak.Compressor(1, threads=1)
        outputs = []

        def work(_):
            for _ in range(5):
                outputs.append(compressor.compress(piece))

        run_threads(6, work)
        self.assertEqual(sorted(outputs), sorted(expected))
        self.assertEqual(compressor.flush(), expected_tail)

    def test_concurrent_calls_on_one_object_do_not_crash(self):
        # Unordered calls make no sensible stream, but each call is whole:
        # the object's lock serialises them and every outcome is a result
        # or an exception.
        packed = vqpak.compress(DATA, 1)
        decompressor = vqpak.Decompressor()
        seen = []

        def work(index):
            for i in range(index, len(packed) // 3000, 4):
                try:
                    decompressor.decompress(packed[i * 3000:(i + 1) * 3000], 10_000)
                    seen.append("ok")
                except (vqpak.VQError, EOFError) as err:
                    seen.append(type(err).__name__)

        run_threads(4, work)
        self.assertTrue(seen)

    def test_one_file_written_from_many_threads_is_a_valid_stream(self):
        buffer = io.BytesIO()
        line = b"a line written by some thread\n"
        with vqpak.open(buffer, "wb", level=1) as f:
            run_threads(6, lambda _: [f.write(line) for _ in range(2000)])
        self.assertEqual(vqpak.decompress(buffer.getvalue()), line * 12000)


# A thread stuck for this long is taken to be stuck for good, so that a
# deadlock fails the test instead of hanging the run.
STUCK_SECONDS = 120

# One reading call of each kind, as (file, offset) -> (offset, bytes): the
# offset of the bytes returned, so that the seeking call can be checked too.
READING_CALLS = {
    "read": lambda f, at: (at, f.read(1000)),
    "read1": lambda f, at: (at, f.read1(1000)),
    "readinto": lambda f, at: (at, _readinto(f, 1000)),
    "readline": lambda f, at: (at, f.readline(700)),
    "readlines": lambda f, at: (at, b"".join(f.readlines(2000))),
    "peek": lambda f, at: (at, f.peek(10)[:1] and f.read(500)),
    "iteration": lambda f, at: (at, next(f, b"")[:800]),
    "seek": lambda f, at: (f.seek(at + 700), f.read(300)),
}


def _readinto(f, size):
    buf = bytearray(size)
    return bytes(buf[:f.readinto(buf)])


class CloseWhileInUse(unittest.TestCase):
    """close() on one thread while another reads or writes the same VQFile.

    Every call either completes or raises the closed file's ValueError; the
    bytes read before are the file's; nothing hangs, and a closed reader
    takes nothing more from a file object that is the caller's again."""

    TRIALS = 12

    @classmethod
    def setUpClass(cls):
        # Lines, so that readline and iteration take many calls per block.
        cls.data = b"".join(b"%06d " % i + DATA[i % 5000:i % 5000 + 60] + b"\n"
                            for i in range(30000))
        cls.packed = vqpak.compress(cls.data, 1)
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "data.vqx")
        with open(cls.path, "wb") as f:
            f.write(cls.packed)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def read_until_closed(self, f, call, started, outcome):
        at = 0
        try:
            while True:
                at, chunk = call(f, at)
                if chunk != self.data[at:at + len(chunk)]:
                    outcome.append(AssertionError(f"wrong bytes at {at}"))
                    return
                if not chunk:
                    outcome.append("end of data")
                    return
                at += len(chunk)
                started.set()
        except BaseException as err:  # judged by the main thread
            outcome.append(err)
        finally:
            started.set()

    def close_during(self, f, work):
        """Runs work(started, outcome) on a thread, closes f once it has
        started, and returns the thread's one outcome."""
        started = threading.Event()
        outcome = []
        thread = threading.Thread(target=work, args=(started, outcome), daemon=True)
        thread.start()
        started.wait()
        f.close()
        thread.join(STUCK_SECONDS)
        self.assertFalse(thread.is_alive(), "a call never came back after close()")
        self.assertEqual(len(outcome), 1, outcome)
        return outcome[0]

    def assert_closed_file_error(self, outcome):
        if isinstance(outcome, BaseException) and not isinstance(outcome, ValueError):
            raise outcome
        if isinstance(outcome, ValueError):
            self.assertEqual(str(outcome), "I/O operation on closed file")

    def test_close_while_reading(self):
        # Fault guarded: the reader got "PyMemoryView_FromBuffer(): info->buf
        # must not be NULL" from the buffered reader that close() had torn
        # down, or an AttributeError on the buffer close() had dropped.
        sources = {"path": lambda: self.path,
                   "BytesIO": lambda: io.BytesIO(self.packed)}
        for (source, make), (name, call) in (
                (s, c) for s in sources.items() for c in READING_CALLS.items()):
            with self.subTest(source=source, call=name):
                for _ in range(self.TRIALS):
                    given = make()
                    f = vqpak.open(given)
                    outcome = self.close_during(
                        f, lambda started, out: self.read_until_closed(
                            f, call, started, out))
                    self.assert_closed_file_error(outcome)
                    if isinstance(given, io.BytesIO):
                        left_at = given.tell()
                        self.assertRaises(ValueError, f.read, 1)
                        self.assertEqual(given.tell(), left_at)

    def test_close_while_writing(self):
        # Each write is whole in the stream or raises: close() ends the
        # stream behind the last write that returned.
        for _ in range(self.TRIALS):
            buffer = io.BytesIO()
            f = vqpak.open(buffer, "wb", level=1)
            written = []

            def write_until_closed(started, outcome):
                try:
                    while True:
                        piece = b"write %d\n" % len(written)
                        f.write(piece)
                        written.append(piece)
                        started.set()
                except BaseException as err:  # judged by the main thread
                    outcome.append(err)
                finally:
                    started.set()

            outcome = self.close_during(f, write_until_closed)
            self.assert_closed_file_error(outcome)
            self.assertEqual(vqpak.decompress(buffer.getvalue()), b"".join(written))


if __name__ == "__main__":
    unittest.main()
