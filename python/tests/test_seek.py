"""VQFile.seek: backward seeks restart at the mapped block that holds the
target, land on the right bytes across block and stream boundaries, keep
every check of a read from the start, and leave files that cannot seek as
they were."""

import io
import random
import unittest

import vqpak

_rng = random.Random(77)
_WORDS = [b"alpha ", b"beta ", b"gamma ", b"delta\n", b"epsilon ", b"id="]


def text(n, seed):
    """Text-like bytes that compress but not to nothing (blocks fill)."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += rng.choice(_WORDS)
        if rng.random() < 0.3:
            out += b"%d " % rng.randrange(1 << 20)
    return bytes(out[:n])


# More than one block at each level: 12 blocks at level 1, 3 at level 9.
DATA = {1: text(1_150_000, 1), 9: text(2_000_000, 2)}
PACKED = {level: vqpak.compress(DATA[level], level) for level in DATA}


class Counting(io.RawIOBase):
    """A file object over bytes that counts what it hands out."""

    def __init__(self, data, seekable=True):
        self._b = io.BytesIO(data)
        self._seekable = seekable
        self.taken = 0
        self.seeks = []

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def readinto(self, b):
        n = self._b.readinto(b)
        self.taken += n
        return n

    def seek(self, pos, whence=io.SEEK_SET):
        if not self._seekable:
            raise io.UnsupportedOperation("seek")
        at = self._b.seek(pos, whence)
        self.seeks.append(at)
        return at

    def tell(self):
        return self._b.tell()


def mapped_starts(f):
    # The decoded offsets of the block starts the reader has mapped.
    return list(f._buffer.raw._map_out)


class BackwardSeeks(unittest.TestCase):
    def check_seeks(self, data, packed, threads, targets):
        with vqpak.VQFile(Counting(packed), threads=threads) as f:
            self.assertEqual(f.read(), data)
            for target in targets:
                self.assertEqual(f.seek(target), target)
                self.assertEqual(f.read(3000), data[target : target + 3000], target)
                self.assertEqual(f.tell(), min(target + 3000, len(data)))

    def test_every_block_boundary_at_levels_1_and_9(self):
        for level in (1, 9):
            for threads in (1, 4):
                with self.subTest(level=level, threads=threads):
                    with vqpak.VQFile(io.BytesIO(PACKED[level]), threads=threads) as f:
                        f.read()
                        starts = mapped_starts(f)
                    # every 900 kB block; level 1's 100 kB ones less than
                    # 512 kB and a block apart (the first from the start):
                    # an entry needs 256 kB from the last one, and the
                    # call that passes that point may decode 256 kB more
                    if level == 9:
                        self.assertEqual(starts, sorted(set(starts)))
                        self.assertEqual(len(starts), 3)
                    ends = [0] + starts + [len(DATA[level])]
                    gaps = [b - a for a, b in zip(ends, ends[1:])]
                    self.assertLess(max(gaps), 512 * 1024 + level * 100_000)
                    # each side of every block start, last to first, so
                    # each seek goes back
                    targets = sorted({max(0, s + d) for s in starts for d in (-1, 0, 1)},
                                     reverse=True)
                    self.check_seeks(DATA[level], PACKED[level], threads, targets)

    def test_joined_streams_of_different_levels(self):
        parts = [text(350_000, 3), text(1_000_000, 4), b"", text(450_000, 5)]
        data = b"".join(parts)
        packed = (vqpak.compress(parts[0], 1) + vqpak.compress(parts[1], 9) +
                  vqpak.compress(parts[2], 5) + vqpak.compress(parts[3], 2) + b"\0" * 40)
        rng = random.Random(9)
        targets = [rng.randrange(len(data)) for _ in range(40)]
        targets += [350_000 - 1, 350_000, 1_350_000, 1_350_000 - 5, 0, len(data) - 1]
        for threads in (1, 4):
            with self.subTest(threads=threads):
                self.check_seeks(data, packed, threads, targets)

    def test_seek_from_the_end_and_relative(self):
        data, packed = DATA[1], PACKED[1]
        with vqpak.VQFile(io.BytesIO(packed)) as f:
            self.assertEqual(f.seek(-10, io.SEEK_END), len(data) - 10)
            self.assertEqual(f.read(), data[-10:])
            self.assertEqual(f.seek(-700_000, io.SEEK_CUR), len(data) - 700_000)
            self.assertEqual(f.read(10), data[-700_000 : -700_000 + 10])
            self.assertEqual(f.seek(len(data) + 5), len(data))
            self.assertEqual(f.read(), b"")


class WhatASeekReads(unittest.TestCase):
    # Without the map, a seek back decoded again from the first compressed
    # byte: the whole file's compressed bytes for a target near the end.
    def test_a_seek_back_near_the_end_reads_only_the_last_blocks(self):
        for level in (1, 9):
            packed = PACKED[level]
            with self.subTest(level=level):
                raw = Counting(packed)
                with vqpak.VQFile(raw, threads=2) as f:
                    f.read()
                    raw.taken = 0
                    f.seek(len(DATA[level]) - 100_000)
                    self.assertEqual(f.read(), DATA[level][-100_000:])
                    # from a block in the back half on, not from the start
                    self.assertGreater(raw.seeks[-1], len(packed) // 2)
                    self.assertEqual(raw.taken, len(packed) - raw.seeks[-1])

    def test_a_seek_forward_past_mapped_blocks_restarts_there(self):
        raw = Counting(PACKED[1])
        data = DATA[1]
        with vqpak.VQFile(raw) as f:
            f.read()
            self.assertEqual(f.seek(10), 10)
            self.assertEqual(f.read(10), data[10:20])
            raw.taken = 0
            self.assertEqual(f.seek(len(data) - 50), len(data) - 50)
            self.assertEqual(f.read(), data[-50:])
            self.assertGreater(raw.seeks[-1], len(PACKED[1]) // 2)
            self.assertEqual(raw.taken, len(PACKED[1]) - raw.seeks[-1])

    def test_a_seek_back_within_the_first_block_starts_at_that_block(self):
        raw = Counting(b"junk" + PACKED[9])
        raw.seek(4)
        with vqpak.VQFile(raw) as f:
            self.assertEqual(f.read(200_000)[-10:], DATA[9][199_990:200_000])
            self.assertEqual(f.seek(5), 5)
            # the first block, after the junk and the 4-byte stream header
            self.assertEqual(raw.seeks[-1], 8)
            self.assertEqual(f.read(10), DATA[9][5:15])


class TheMapsBound(unittest.TestCase):
    def test_tiny_blocks_get_one_entry_per_256_kB(self):
        # 3000 joined streams of 1000 bytes: a block each
        pieces = [text(1000, 100 + i) for i in range(3000)]
        data = b"".join(pieces)
        packed = b"".join(vqpak.compress(p, 1) for p in pieces)
        with vqpak.VQFile(io.BytesIO(packed)) as f:
            self.assertEqual(f.read(), data)
            starts = mapped_starts(f)
            self.assertLessEqual(len(starts), len(data) // (256 * 1024) + 1)
            self.assertGreater(len(starts), 1)
            for target in (len(data) - 1, 1_234_567, 999, 0):
                f.seek(target)
                self.assertEqual(f.read(2500), data[target : target + 2500])


class DamagedFiles(unittest.TestCase):
    def flipped(self, packed, at):
        bad = bytearray(packed)
        bad[at] ^= 0x10
        return bytes(bad)

    def read_until_error(self, f, data):
        # The bytes before the error are right, however many of them a
        # failing call held back; returns how many came, and the code.
        start = f.tell()
        got = bytearray()
        with self.assertRaises(vqpak.VQError) as caught:
            while piece := f.read(65536):
                got += piece
        self.assertEqual(bytes(got), data[start : start + len(got)])
        return len(got), caught.exception.code

    def test_a_seek_over_a_damaged_block_raises_as_a_read_from_the_start(self):
        data, packed = DATA[1], PACKED[1]
        bad = self.flipped(packed, len(packed) // 2)
        for threads in (1, 4):
            with self.subTest(threads=threads):
                with vqpak.VQFile(io.BytesIO(bad), threads=threads) as f:
                    good, code = self.read_until_error(f, data)
                self.assertGreater(good, 200_000)
                self.assertEqual(code, vqpak.DATA_ERROR)
                with vqpak.VQFile(io.BytesIO(bad), threads=threads) as f:
                    self.assertEqual(self.read_until_error(f, data), (good, code))
                    # back into the good part: fine
                    f.seek(100)
                    self.assertEqual(f.read(1000), data[100:1100])
                    # back to just before the damage, from a mapped block
                    f.seek(good - 10)
                    self.assertEqual(self.read_until_error(f, data)[1], code)
                    # and to a target beyond the damaged block
                    with self.assertRaises(vqpak.VQError) as caught:
                        f.seek(good + 300_000)
                    self.assertEqual(caught.exception.code, code)

    def test_a_restart_still_checks_the_combined_crc(self):
        data, packed = DATA[9], PACKED[9]
        bad = self.flipped(packed, len(packed) - 2)  # inside the combined CRC
        with vqpak.VQFile(io.BytesIO(bad)) as f:
            self.assertEqual(self.read_until_error(f, data)[1], vqpak.DATA_ERROR)
            # every block passes its check, the end does not (back past
            # what the failing call held back)
            f.seek(len(data) - 300_000)
            self.assertEqual(self.read_until_error(f, data)[1], vqpak.DATA_ERROR)


class FilesThatCannotSeek(unittest.TestCase):
    def test_forward_only_and_no_map(self):
        data, packed = DATA[1], PACKED[1]
        with vqpak.VQFile(Counting(packed, seekable=False)) as f:
            self.assertFalse(f.seekable())
            self.assertRaises(io.UnsupportedOperation, f.seek, 500_000)
            self.assertEqual(f.read(10), data[:10])
            self.assertRaises(io.UnsupportedOperation, f.seek, 0)
            self.assertEqual(f.read(10), data[10:20])
            self.assertEqual(f.read(), data[20:])
            self.assertEqual(mapped_starts(f), [])


if __name__ == "__main__":
    unittest.main()
