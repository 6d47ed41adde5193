"""Several threads at once: on different objects the work runs in parallel
with the GIL released; one object shared between threads stays sound."""

import io
import sys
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


if __name__ == "__main__":
    unittest.main()
