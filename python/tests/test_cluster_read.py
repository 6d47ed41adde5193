"""vqpak.dask.read_text and read_csv on a real cluster: every line exactly
once and in order, whatever the partitions' size, across joined streams of
several levels and through markers that occur by chance in coded data;
damage and truncation fail the whole job, naming the file and the bit."""

import io
import os
import random
import tempfile
import unittest

import dask.bag
import pandas
import pandas.testing

import vqpak
import vqpak.dask
from vqpak import blocks
from cluster_support import ClusterTestCase


def _text(seed, nbytes, alphabet=None, delim=b"\n"):
    """Deterministic lines of random words (some long, some empty)."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(alphabet or b"abcdefghijklmnopqrstuvwxyz ")
                   for _ in range(rng.randrange(1, 9))) for _ in range(400)]
    out, size = [], 0
    while size < nbytes:
        n = rng.choice((0, 1, 3, 8, 20, 300)) if rng.random() < 0.1 else rng.randrange(2, 12)
        line = b" ".join(rng.choice(words) for _ in range(n)) + delim
        out.append(line)
        size += len(line)
    return b"".join(out)


# A block's group map and first byte maps follow its 105 header bits, and
# are set by the byte values that occur in it.  Text over exactly these
# values makes those 48 bits read like a marker, in every block.
def _alphabet(groups):
    values = []
    for group, bitmap in groups:
        values += [16 * group + j for j in range(16) if bitmap >> (15 - j) & 1]
    return bytes(values)


# Group map 0x3141 (groups 2, 3, 7, 9, 15), group 2's map 0x5926, group 3's
# 0x5359: a false block marker 0x314159265359.
FALSE_BLOCK = _alphabet([(2, 0x5926), (3, 0x5359), (7, 0x8000), (9, 0x8000), (15, 0x8000)])
# Group map 0x1772 (groups 3, 5, 6, 7, 9, 10, 11, 14), maps 0x4538 and
# 0x5090: a false end marker 0x177245385090.
FALSE_END = _alphabet([(3, 0x4538), (5, 0x5090), (6, 0x8000), (7, 0x8000), (9, 0x8000),
                       (10, 0x8000), (11, 0x8000), (14, 0x8000)])
# 59, in both alphabets; "\n" is in neither.  Bytes of groups 9 and 15
# are no UTF-8: these files are read as latin-1.
FALSE_DELIM = b";"


def _false_marker_text(alphabet, seed, nbytes):
    # No byte twice in a row: a run of four would add its length byte, a
    # value outside the alphabet, to the block.
    rng = random.Random(seed)
    out, last = bytearray(), None
    while len(out) < nbytes:
        c = rng.choice(alphabet)
        if c != last:
            out.append(c)
            last = c
    return bytes(out)


def real_starts(stream, level):
    """Bit of every block of one stream, from its first block on."""
    starts, bit = [], 32
    while True:
        got = blocks.decode_blocks(stream, level, bit, bit + 1)
        if got.stream_end:
            return starts
        starts.append(bit)
        bit = got.end_bit


class Fixtures:
    """Compressed files and their plain twins, in one temporary directory."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def write(self, name, plain, streams):
        with open(os.path.join(self.dir, name + ".txt"), "wb") as f:
            f.write(plain)
        path = os.path.join(self.dir, name + ".vqx")
        with open(path, "wb") as f:
            f.write(b"".join(streams))
        return path

    def plain(self, path):
        return path[:-len(".vqx")] + ".txt"


class ReadText(ClusterTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = cls.fx = Fixtures()
        many = _text(1, 1_500_000)
        cls.many = fx.write("many", many, [vqpak.compress(many, 1)])  # 15 blocks
        a, b, c = _text(2, 350_000), _text(3, 1_000_000), _text(4, 120_000)
        # Levels 1 and 9, an empty stream, and a line across each stream end.
        cls.multi = fx.write("multi", a + b + c, [
            vqpak.compress(a[:-7], 1), vqpak.compress(a[-7:] + b, 9),
            vqpak.compress(b"", 9), vqpak.compress(c, 1)])
        fb = _false_marker_text(FALSE_BLOCK, 5, 450_000)
        cls.false_block = fx.write("false_block", fb, [vqpak.compress(fb, 1)])
        fe = _false_marker_text(FALSE_END, 6, 450_000)
        cls.false_end = fx.write("false_end", fe, [vqpak.compress(fe, 1)])
        cls.no_trailing = fx.write("no_trailing", b"x\ny\nlast line", [
            vqpak.compress(b"x\ny\nlast ", 1), vqpak.compress(b"line", 2)])
        cls.empty_file = fx.write("empty_file", b"", [])
        cls.empty_stream = fx.write("empty_stream", b"", [vqpak.compress(b"")])

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.fx.tmp.cleanup()

    def expected(self, path, delim="\n", encoding="utf-8"):
        return dask.bag.read_text(self.fx.plain(path), linedelimiter=delim,
                                  encoding=encoding).compute(scheduler="sync")

    def check(self, path, blocksizes, delim="\n", encoding="utf-8"):
        want = self.expected(path, delim, encoding)
        size = os.path.getsize(path)
        for blocksize in blocksizes:
            with self.subTest(file=os.path.basename(path), blocksize=blocksize):
                bag = vqpak.dask.read_text(path, blocksize=blocksize, linedelimiter=delim,
                                           encoding=encoding)
                self.assertEqual(bag.npartitions, max(1, -(-size // blocksize)))
                self.assertEqual(self.client.compute(bag).result(), want)

    # Partitions from smaller than a block (most of them then hold no block
    # start) to larger than the file.
    def test_many_blocks(self):
        self.check(self.many, [40_000, 97_531, 300_000, 10 ** 9])

    def test_joined_streams_of_several_levels(self):
        size = os.path.getsize(self.multi)
        self.check(self.multi, [60_000, 150_001, size // 2, size - 5, 10 ** 9])

    def test_false_block_markers(self):
        with open(self.false_block, "rb") as f:
            data = f.read()
        real = real_starts(data, 1)
        found = {bit for bit, kind in blocks.find_blocks(data) if kind == blocks.MARK_BLOCK}
        self.assertGreater(len(real), 2)
        self.assertTrue(all(b + 105 in found for b in real), "the fixture lost its false markers")
        # One partition starts a byte after a real block's start, so that the
        # false marker 105 bits in is its first candidate.
        self.check(self.false_block, [2_000, 5_000, real[2] // 8 + 1, 10 ** 9],
                   FALSE_DELIM.decode(), "latin-1")

    def test_false_end_markers(self):
        with open(self.false_end, "rb") as f:
            data = f.read()
        real = real_starts(data, 1)
        found = {bit for bit, kind in blocks.find_blocks(data) if kind == blocks.MARK_END}
        self.assertGreater(len(real), 2)
        self.assertTrue(all(b + 105 in found for b in real), "the fixture lost its false markers")
        self.check(self.false_end, [5_000, real[2] // 8 + 1, 10 ** 9],
                   FALSE_DELIM.decode(), "latin-1")

    def test_start_off_the_chain_is_decoded_again(self):
        # A false candidate that decodes would give a start that is not
        # where the blocks before it end: the chain must decode that
        # partition again from the real end.  No chance data decodes so,
        # so the report is altered here.
        from vqpak import _dask_read as dr
        src = dr._sources(self.many, None)[0]
        size = os.path.getsize(self.many)
        ranges = dr._ranges(size, size // 3)
        parts = [list(dr._decode_part(src, i, lo, hi, b"\n")) for i, (lo, hi) in enumerate(ranges)]
        parts[1][0] = b"wrong bytes\n" * 3
        parts[1][1] = dict(parts[1][1], start=parts[1][1]["start"] + 105)
        states, prev = [], None
        for i, (lo, hi) in enumerate(ranges):
            prev = dr._link(src, i, lo, hi, prev, parts[i][1])
            states.append(prev)
        self.assertEqual(states[1]["verdict"], "redo")
        lines = []
        for i, (lo, hi) in enumerate(ranges):
            last = i + 1 == len(ranges)
            lines += dr._finish_text(src, hi, parts[i][0], states[i],
                                     None if last else states[i + 1],
                                     None if last else parts[i + 1][2],
                                     b"\n", "utf-8", "strict", "\n")
        self.assertEqual(lines, self.expected(self.many))

    def test_edge_files(self):
        for path in (self.no_trailing, self.empty_file, self.empty_stream):
            self.check(path, [1, 3, 10 ** 9])  # tiny files: a few partitions

    def test_a_tiny_blocksize_makes_a_bounded_graph(self):
        # Fault: one partition per byte asked for, so blocksize=1 on a
        # 250 kB file built a graph the client could not hold.
        size = os.path.getsize(self.many)
        self.assertGreater(size, 10_000)
        bag = vqpak.dask.read_text(self.many, blocksize=1)
        self.assertLessEqual(bag.npartitions, 10_000)
        self.assertGreater(bag.npartitions, 1000)

    def test_other_delimiter(self):
        self.check(self.many, [50_000], "\r\n")
        self.check(self.multi, [70_000], "an")

    def test_glob_of_files_in_order(self):
        paths = [self.many, self.multi]
        want = sum((self.expected(p) for p in paths), [])
        bag = vqpak.dask.read_text(paths, blocksize=200_000)
        self.assertEqual(self.client.compute(bag).result(), want)


class Damage(ClusterTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.plain = _text(7, 1_200_000)
        cls.data = vqpak.compress(cls.plain, 1)
        cls.starts = real_starts(cls.data, 1)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_fails(self, path, exc_type, blocksize, message_has):
        for run in ("compute", "count"):
            bag = vqpak.dask.read_text(path, blocksize=blocksize)
            job = bag if run == "compute" else bag.count()
            with self.assertRaises(exc_type) as caught:
                self.client.compute(job).result()
            for part in message_has:
                self.assertIn(part, str(caught.exception))

    def test_flipped_bit_names_file_and_block(self):
        k = len(self.starts) // 2
        for offset in (200, 5_000, 40_000):  # in the header, tables, symbols
            bit = self.starts[k] + offset
            bad = bytearray(self.data)
            bad[bit // 8] ^= 0x80 >> (bit % 8)
            path = self.write("flipped.vqx", bytes(bad))
            for blocksize in (30_000, 10 ** 9):
                with self.subTest(offset=offset, blocksize=blocksize):
                    self.assert_fails(path, vqpak.VQError, blocksize,
                                      [path, f"bit {self.starts[k]}"])

    def test_truncated_file(self):
        k = len(self.starts) // 2
        for cut in (self.starts[k] // 8 + 1000, self.starts[k] // 8, len(self.data) - 3):
            path = self.write("cut.vqx", self.data[:cut])
            for blocksize in (25_000, 10 ** 9):
                with self.subTest(cut=cut, blocksize=blocksize):
                    self.assert_fails(path, vqpak.VQEOFError, blocksize, [path])

    def test_stored_crc_mismatch(self):
        # Blocks intact, the combined CRC after the end marker changed: only
        # the chain of all partitions can see it.
        bad = bytearray(self.data)
        bad[-2] ^= 0x01
        path = self.write("crc.vqx", bytes(bad))
        self.assert_fails(path, vqpak.VQError, 20_000, [path, "combined CRC"])


class ReadCsv(ClusterTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        rng = random.Random(8)
        rows = ["id,name,value,flag"]
        for i in range(40_000):
            rows.append(f"{i},{rng.choice(['ab', 'cd ef', 'g'])}{rng.randrange(999)},"
                        f"{rng.random() * 1000:.4f},{rng.choice(['True', 'False'])}")
        cls.plain = ("\n".join(rows) + "\n").encode()
        cls.plain_path = os.path.join(cls.tmp.name, "t.csv")
        with open(cls.plain_path, "wb") as f:
            f.write(cls.plain)
        third = len(cls.plain) // 3
        cls.path = os.path.join(cls.tmp.name, "t.csv.vqx")
        with open(cls.path, "wb") as f:
            f.write(vqpak.compress(cls.plain[:third], 1) + vqpak.compress(cls.plain[third:], 9))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    def test_rows_match_pandas(self):
        want = pandas.read_csv(self.plain_path)
        size = os.path.getsize(self.path)
        for blocksize in (9_000, 100_000, size // 2, 10 ** 9):
            with self.subTest(blocksize=blocksize):
                frame = vqpak.dask.read_csv(self.path, blocksize=blocksize, client=self.client)
                got = self.client.compute(frame).result().reset_index(drop=True)
                pandas.testing.assert_frame_equal(got, want)

    def test_pandas_arguments_reach_every_partition(self):
        want = pandas.read_csv(self.plain_path, usecols=["id", "value"], dtype={"id": "int32"})
        frame = vqpak.dask.read_csv(self.path, blocksize=50_000, client=self.client,
                                    usecols=["id", "value"], dtype={"id": "int32"})
        got = self.client.compute(frame).result().reset_index(drop=True)
        pandas.testing.assert_frame_equal(got, want)


if __name__ == "__main__":
    unittest.main()
