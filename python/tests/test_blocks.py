"""vqpak.blocks: a stream built from cut points, runs and a join is the
program's stream, and blocks decode by range from every real start."""

import io
import random
import unittest

import vqpak
from vqpak import blocks
from vqtest import SAMPLES, cli_path, run_cli


def _multi_block_input():
    # About 3 MB: 4 blocks at level 9, 31 at level 1.  A small alphabet
    # keeps it compressible; long runs of one byte lie across block ends,
    # where a cut has to carry the run it was reading.
    rng = random.Random(99)
    letters = bytes.maketrans(bytes(range(256)), b"abcdefgh" * 32)
    parts = []
    for i in range(12):
        parts.append(rng.randbytes(230_000).translate(letters))
        parts.append(bytes([65 + i]) * rng.randrange(1, 40_000))
    return b"".join(parts)


MULTI = _multi_block_input()


def program(level, data):
    """The stream `vqpak -LEVEL` writes for data."""
    if not cli_path():
        raise AssertionError("the vqpak program is needed: build it and set VQPAK_BIN")
    status, out = run_cli([f"-{level}", "-c"], data)
    assert status == 0, f"vqpak -{level} failed"
    return out


def piece(data, start, stop):
    """The input a run from cut `start` to cut `stop` codes."""
    return memoryview(data)[start.offset - start.run_length:stop.offset]


def runs_over(data, cuts, level, every):
    """Runs of `every` blocks each (the last may be shorter)."""
    edges = cuts[::every]
    if edges[-1] != cuts[-1]:
        edges.append(cuts[-1])
    return [blocks.code_run(piece(data, a, b), a, b, level)
            for a, b in zip(edges, edges[1:])]


def join(level, runs):
    joiner = blocks.Joiner(level)
    return joiner.begin() + b"".join(joiner.add(r) for r in runs) + joiner.end()


def block_starts(data, cuts, level, stream_byte=0):
    """The bit offset of every block of the stream (from one-block runs),
    and the end marker's, for a stream starting at byte `stream_byte`."""
    bit = 8 * stream_byte + 32
    starts = []
    for run in runs_over(data, cuts, level, 1):
        starts.append(bit)
        bit += run.nbits
    return starts, bit


class CutRunJoin(unittest.TestCase):
    def test_the_joined_runs_are_the_programs_stream(self):
        inputs = dict(SAMPLES, multi=MULTI)
        for level in (1, 9):
            for name, data in inputs.items():
                expected = program(level, data)
                cuts = blocks.cut_points(data, level)
                nblocks = len(cuts) - 1
                for every in sorted({1, 2, max(nblocks, 1)}):
                    with self.subTest(level=level, sample=name, blocks_per_run=every):
                        self.assertEqual(join(level, runs_over(data, cuts, level, every)),
                                         expected)

    def test_compress_makes_the_programs_stream_too(self):
        # Both feed their input and then finish, so the same cutter serves
        # both; this pins the reading of which `one_call` form they are.
        for level in (1, 9):
            with self.subTest(level=level):
                self.assertEqual(vqpak.compress(MULTI, level), program(level, MULTI))

    def test_an_input_ending_where_a_block_fills(self):
        # The one case where the two cutter forms differ: a stream fed and
        # then finished codes the pending run as a last block of its own,
        # one finishing call puts it into the full block.
        cuts = blocks.cut_points(MULTI, 1)
        data = MULTI[:cuts[2].offset]
        fed = blocks.cut_points(data, 1)
        self.assertEqual(fed[:3], cuts[:3])
        self.assertEqual(fed[-1], blocks.Cut(cuts[2].offset, cuts[2].run_byte, 1,
                                             blocks.CUT_FINAL))
        self.assertEqual(join(1, runs_over(data, fed, 1, 1)), program(1, data))

        with blocks.Cutter(1, one_call=True) as cutter:
            one = [blocks.START, *cutter.scan(data), cutter.end()]
        self.assertEqual(len(one), len(fed) - 1)
        self.assertEqual(one[-1].final, blocks.CUT_FINAL_ONE_CALL)
        stream = join(1, runs_over(data, one, 1, 1))
        self.assertEqual(vqpak.decompress(stream), data)
        self.assertEqual(blocks.decode_blocks(stream, 1, 32, None, True).nblocks,
                         len(one) - 1)

    def test_cuts_do_not_depend_on_how_the_input_is_cut_into_pieces(self):
        for one_call in (False, True):
            whole_cutter = blocks.Cutter(1, one_call)
            whole = whole_cutter.scan(MULTI) + [whole_cutter.end()]
            # Piece edges exactly at block ends, one byte after, and odd sizes.
            edges = sorted({c.offset for c in whole} | {c.offset + 1 for c in whole}
                           | set(range(0, len(MULTI), 77_777)))
            edges = [e for e in edges if e < len(MULTI)] + [len(MULTI)]
            with blocks.Cutter(1, one_call) as cutter:
                found = []
                for a, b in zip(edges, edges[1:]):
                    found += cutter.scan(MULTI[a:b])
                found.append(cutter.end())
            with self.subTest(one_call=one_call):
                self.assertEqual(found, whole)

    def test_cut_points_streams_a_file_object(self):
        expected = blocks.cut_points(MULTI, 1)
        self.assertEqual(blocks.cut_points(io.BytesIO(MULTI), 1, piece=100_003), expected)
        self.assertEqual(blocks.cut_points(bytearray(MULTI), 1), expected)

        class ReadOnly:  # a file object without readinto
            def __init__(self, data):
                self._f = io.BytesIO(data)

            def read(self, n):
                return self._f.read(n)

        self.assertEqual(blocks.cut_points(ReadOnly(MULTI), 1, piece=65_536), expected)

    def test_every_bytes_like_input(self):
        cuts = blocks.cut_points(MULTI, 9)
        a, b = cuts[1], cuts[3]
        expected = blocks.code_run(bytes(piece(MULTI, a, b)), a, b, 9)
        for kind in (bytearray, memoryview):
            with self.subTest(kind=kind.__name__):
                self.assertEqual(blocks.code_run(kind(bytes(piece(MULTI, a, b))), a, b, 9),
                                 expected)
        self.assertEqual(expected.nblocks, 2)
        self.assertEqual(len(expected.bits), (expected.nbits + 7) // 8)

    def test_the_runs_crcs_fold_into_the_streams(self):
        cuts = blocks.cut_points(MULTI, 1)
        acc = 0
        for run in runs_over(MULTI, cuts, 1, 3):
            acc = blocks.fold_crc(acc, run.crc, run.nblocks)
        self.assertEqual(acc, blocks.code_run(MULTI, cuts[0], cuts[-1], 1).crc)
        stored = blocks.decode_blocks(program(1, MULTI), 1, 32, None, True).stored_crc
        self.assertEqual(acc, stored)


class BadArguments(unittest.TestCase):
    def setUp(self):
        self.cuts = blocks.cut_points(MULTI, 1)

    def assertParamError(self, call, *args):
        with self.assertRaises(vqpak.VQError) as caught:
            call(*args)
        self.assertEqual(caught.exception.name, "PARAM_ERROR")

    def test_runs_between_wrong_cuts_are_refused(self):
        c = self.cuts
        cases = {
            "out of order": (MULTI[c[1].offset - 1:c[3].offset], c[3], c[1], 1),
            "not a block start": (MULTI[:c[1].offset - 5], c[0], c[1]._replace(
                offset=c[1].offset - 5), 1),
            "cuts of level 1 at level 9": (piece(MULTI, c[0], c[9]), c[0], c[9], 9),
            "data one byte short": (piece(MULTI, c[1], c[2])[1:], c[1], c[2], 1),
            "the carried run is not the data's": (
                b"\x00" + bytes(piece(MULTI, c[1], c[2]))[1:], c[1], c[2], 1),
            "from the end point": (b"", c[-1], c[-1], 1),
        }
        for name, args in cases.items():
            with self.subTest(name):
                self.assertParamError(blocks.code_run, *args)

    def test_levels_and_fields_out_of_range(self):
        data = SAMPLES["text"]
        end = blocks.cut_points(data, 1)[-1]
        for level in (0, 10):
            with self.subTest(level=level):
                self.assertRaises(ValueError, blocks.code_run, data, blocks.START, end, level)
                self.assertRaises(ValueError, blocks.Cutter, level)
                self.assertRaises(ValueError, blocks.Joiner, level)
                self.assertRaises(ValueError, blocks.decode_blocks, b"", level, 0, None)
        self.assertRaises(ValueError, blocks.code_run, data, blocks.START, end, 1, 251)
        self.assertRaises(ValueError, blocks.code_run, data, (-1, 0, 0, 0), end, 1)
        self.assertRaises(TypeError, blocks.code_run, data, (0, 0, 0), end, 1)
        self.assertParamError(blocks.code_run, data, (0, 0, 300, 0), end, 1)

    def test_a_joiner_keeps_its_order_and_reads_no_further_than_the_bits(self):
        run = blocks.code_run(SAMPLES["text"], blocks.START,
                              blocks.cut_points(SAMPLES["text"], 1)[-1], 1)
        joiner = blocks.Joiner(1)
        with self.assertRaises(vqpak.VQError) as caught:
            joiner.add(run)
        self.assertEqual(caught.exception.name, "SEQUENCE_ERROR")
        joiner.begin()
        self.assertRaises(vqpak.VQError, joiner.begin)
        # Bits shorter than nbits would have the join read past them.
        self.assertRaises(ValueError, joiner.add, run._replace(bits=run.bits[:-1]))
        self.assertRaises(ValueError, joiner.add, run._replace(nbits=-1))
        joiner.add(run)
        joiner.end()
        self.assertRaises(vqpak.VQError, joiner.add, run)
        self.assertRaises(vqpak.VQError, joiner.end)

    def test_a_cutter_after_its_end_and_after_close(self):
        cutter = blocks.Cutter(1)
        cutter.scan(b"abc")
        cutter.end()
        with self.assertRaises(vqpak.VQError) as caught:
            cutter.scan(b"more")
        self.assertEqual(caught.exception.name, "SEQUENCE_ERROR")
        self.assertRaises(vqpak.VQError, cutter.end)
        cutter.close()
        self.assertRaises(ValueError, cutter.scan, b"x")
        cutter.close()  # twice is harmless


class ByRange(unittest.TestCase):
    """A file of three joined streams: MULTI at level 1, MULTI's first
    part at level 9, and a short text at level 2."""

    @classmethod
    def setUpClass(cls):
        cls.parts = [(MULTI, 1), (MULTI[:1_500_000], 9), (SAMPLES["text"], 2)]
        cls.file = b""
        cls.streams = []  # (byte offset, data, level, cuts, block starts, end marker)
        for data, level in cls.parts:
            cuts = blocks.cut_points(data, level)
            starts, end = block_starts(data, cuts, level, len(cls.file))
            cls.streams.append((len(cls.file), data, level, cuts, starts, end))
            cls.file += program(level, data)

    def test_every_real_start_is_found(self):
        found = dict(blocks.find_blocks(self.file))
        for _, _, _, _, starts, end in self.streams:
            for bit in starts:
                self.assertEqual(found.get(bit), blocks.MARK_BLOCK, bit)
            self.assertEqual(found.get(end), blocks.MARK_END)
        # A range gives the same candidates as the whole, batch edges or not.
        a, b = self.streams[0][4][3], self.streams[1][4][1] + 1
        self.assertEqual(blocks.find_blocks(self.file, a, b),
                         [(bit, k) for bit, k in sorted(found.items()) if a <= bit < b])
        self.assertEqual(blocks.find_blocks(self.file, 8 * len(self.file)), [])
        self.assertEqual(blocks.find_blocks(b"\x31\x41\x59\x26\x53"), [])

    def test_decoding_from_every_real_start(self):
        for offset, data, level, cuts, starts, end in self.streams:
            for i, bit in enumerate(starts):
                with self.subTest(stream=offset, block=i):
                    first = cuts[i].offset - cuts[i].run_length
                    to_end = blocks.decode_blocks(self.file, level, bit, None, i == 0)
                    self.assertEqual(to_end.data, data[first:])
                    self.assertEqual((to_end.end_bit, to_end.nblocks, to_end.stream_end),
                                     (end + 80, len(starts) - i, True))
                    # Up to a bit inside the block: that block alone.
                    one = blocks.decode_blocks(self.file, level, bit, bit + 1)
                    nxt = starts[i + 1] if i + 1 < len(starts) else end
                    self.assertEqual(one.data, data[first:cuts[i + 1].offset -
                                                    cuts[i + 1].run_length
                                                    if i + 1 < len(starts) else None])
                    self.assertEqual((one.end_bit, one.nblocks, one.stream_end),
                                     (nxt, 1, False))

    def test_ranges_fold_into_the_stored_crc(self):
        offset, data, level, cuts, starts, end = self.streams[0]
        acc, bit, pieces = 0, starts[0], []
        for stop in starts[5::7] + [None]:
            got = blocks.decode_blocks(self.file, level, bit, stop)
            acc = blocks.fold_crc(acc, got.crc, got.nblocks)
            pieces.append(got.data)
            bit = got.end_bit
        self.assertTrue(got.stream_end)
        self.assertEqual(acc, got.stored_crc)
        self.assertEqual(b"".join(pieces), data)

    def test_an_empty_range(self):
        got = blocks.decode_blocks(self.file, 1, 32, 32)
        self.assertEqual(got, blocks.Decoded(b"", 32, 0, 0, False, 0))


class Damage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cuts = blocks.cut_points(MULTI, 1)
        cls.stream = program(1, MULTI)
        cls.starts, cls.end = block_starts(MULTI, cls.cuts, 1)

    def flipped(self, bit):
        damaged = bytearray(self.stream)
        damaged[bit // 8] ^= 0x80 >> (bit % 8)
        return bytes(damaged)

    def test_a_flipped_bit_names_its_block(self):
        bad = 7
        middle = (self.starts[bad] + self.starts[bad + 1]) // 2
        damaged = self.flipped(middle)
        for start in (self.starts[0], self.starts[5], self.starts[bad]):
            with self.subTest(start=start):
                with self.assertRaises(vqpak.VQError) as caught:
                    blocks.decode_blocks(damaged, 1, start, None, start == 32)
                self.assertNotIsInstance(caught.exception, vqpak.VQEOFError)
                self.assertEqual(caught.exception.bit, self.starts[bad])
                self.assertIn(str(self.starts[bad]), str(caught.exception))
        # The blocks before it are still whole.
        got = blocks.decode_blocks(damaged, 1, 32, self.starts[bad])
        self.assertEqual(got.data, MULTI[:self.cuts[bad].offset - 1])

    def test_a_damaged_combined_crc_from_the_stream_start(self):
        # Text that packs 100 to 1: its output outgrows the first guess,
        # so the decode takes several calls, which must neither lose bytes
        # nor the check of the stored combined CRC.
        text = b"".join(b"row %d of a table\n" % (i % 500) for i in range(300_000))
        stream = program(1, text)
        self.assertEqual(blocks.decode_blocks(stream, 1, 32, None, True).data, text)
        starts, end = block_starts(text, blocks.cut_points(text, 1), 1)
        damaged = bytearray(stream)
        damaged[(end + 48) // 8 + 1] ^= 0x10
        with self.assertRaises(vqpak.VQError) as caught:
            blocks.decode_blocks(damaged, 1, 32, None, True)
        self.assertEqual((caught.exception.name, caught.exception.bit), ("DATA_ERROR", end))
        # Not from the start the caller checks, by folding the ranges.
        head = blocks.decode_blocks(damaged, 1, 32, starts[1])
        rest = blocks.decode_blocks(damaged, 1, starts[1], None)
        self.assertEqual(head.data + rest.data, text)
        self.assertNotEqual(blocks.fold_crc(head.crc, rest.crc, rest.nblocks),
                            rest.stored_crc)

    def test_cut_short(self):
        cases = {
            "inside a block": ((self.starts[4] + self.starts[5]) // 16, 4),
            "inside the trailer": (self.end // 8 + 3, None),
        }
        for name, (size, block) in cases.items():
            with self.subTest(name):
                with self.assertRaises(vqpak.VQEOFError) as caught:
                    blocks.decode_blocks(self.stream[:size], 1, 32, None, True)
                self.assertEqual(caught.exception.bit,
                                 self.starts[block] if block is not None else self.end)
        with self.assertRaises(vqpak.VQEOFError):
            blocks.decode_blocks(self.stream, 1, 8 * len(self.stream) + 1, None)

    def test_a_false_start_or_the_wrong_level(self):
        with self.assertRaises(vqpak.VQError) as caught:
            blocks.decode_blocks(self.stream, 1, self.starts[2] + 1, None)
        self.assertEqual(caught.exception.bit, self.starts[2] + 1)
        stream9 = program(9, MULTI)
        with self.assertRaises(vqpak.VQError):
            blocks.decode_blocks(stream9, 1, 32, None)


if __name__ == "__main__":
    unittest.main()
