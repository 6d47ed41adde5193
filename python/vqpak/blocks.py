"""The block layer: compress and decompress one stream in pieces.

Compressing in pieces, for example on several machines:

    cuts = cut_points(open("big", "rb"), level)   # one pass, bounded memory
    runs = [code_run(data_between(a, b), a, b, level) for a, b in ranges]
    joiner = Joiner(level)
    out = joiner.begin() + b"".join(joiner.add(r) for r in runs) + joiner.end()

`ranges` are consecutive pairs of cut points (any subset of them, in
order, from START to the end point); `data_between(a, b)` is the input
from ``a.offset - a.run_length`` to ``b.offset``.  The result is byte for
byte what ``compress(data, level)`` and the ``vqpak -LEVEL`` program write.

Decompressing by range: `find_blocks` lists where blocks may start (coded
data can hold a marker by chance, so these are candidates), and
`decode_blocks` decodes the blocks from a real start on, each block's CRC
checked before its bytes are handed out.

Every call releases the GIL while the library works, reads its input in
place (any bytes-like object) and returns bytes.  Errors raise VQError;
VQEOFError for data cut short.  An error of a block carries ``bit``, the
offset of the block that failed.
"""

from typing import NamedTuple

from . import _vqpak

__all__ = [
    "CUT_FINAL", "CUT_FINAL_ONE_CALL", "MARK_BLOCK", "MARK_END", "START",
    "Cut", "Cutter", "Decoded", "Joiner", "Run",
    "code_run", "cut_points", "decode_blocks", "find_blocks", "fold_crc",
]

MARK_BLOCK = _vqpak.MARK_BLOCK
MARK_END = _vqpak.MARK_END
CUT_FINAL = _vqpak.CUT_FINAL
CUT_FINAL_ONE_CALL = _vqpak.CUT_FINAL_ONE_CALL


class Cut(NamedTuple):
    """Where a block starts: `run_length` bytes equal to `run_byte`, read
    last before input offset `offset`, begin it.  `final` is 0 for a block
    start and CUT_FINAL or CUT_FINAL_ONE_CALL for the input's end."""

    offset: int
    run_byte: int
    run_length: int
    final: int


START = Cut(0, 0, 0, 0)


class Run(NamedTuple):
    """A coded run of blocks: `nbits` bits (the first one the top bit of
    bits[0]), `nblocks` blocks and their CRCs folded as a stream folds
    them, from 0."""

    bits: bytes
    nbits: int
    nblocks: int
    crc: int


class Decoded(NamedTuple):
    """Blocks decoded by range: their bytes, the bit where the next block
    starts (past the stream's trailer when `stream_end`), the count and
    folded CRC of the blocks, and, at the end marker, the stream's stored
    combined CRC."""

    data: bytes
    end_bit: int
    nblocks: int
    crc: int
    stream_end: bool
    stored_crc: int


class Cutter:
    """Finds the block starts of one input given in pieces of any size.

    `one_call` picks the stream the cuts must match where the two kinds
    differ (an input that ends exactly where a block fills): False for a
    stream fed its input and then finished, which is what compress(),
    Compressor, VQFile and the vqpak program write; True for one
    finishing call with all the input (the library's one-shot buffer
    call).  Holds about 0.1 MB per level (0.95 MB at level 9), whatever
    the input's size.
    """

    def __init__(self, level=9, one_call=False):
        self._cutter = _vqpak._Cutter(level, one_call)

    def scan(self, data):
        """The block starts found in this next piece of the input."""
        return [Cut._make(c) for c in self._cutter.scan(data)]

    def end(self):
        """The input's end point (its `final` is not 0); no scan after it."""
        return Cut._make(self._cutter.end())

    def close(self):
        self._cutter.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def cut_points(fileobj_or_bytes, level=9, piece=16 << 20):
    """[START, every block start..., the end point] of an input.

    A binary file object is read `piece` bytes at a time into one reused
    buffer, so memory stays at the cutter's plus one piece; a bytes-like
    object is scanned in place.  The cuts match compress() and the vqpak
    program (see Cutter).
    """
    with Cutter(level) as cutter:
        cuts = [START]
        if hasattr(fileobj_or_bytes, "read"):
            _scan_file(cutter, fileobj_or_bytes, piece, cuts)
        else:
            cuts += cutter.scan(fileobj_or_bytes)
        cuts.append(cutter.end())
    return cuts


def _scan_file(cutter, fp, piece, cuts):
    if piece <= 0:
        raise ValueError(f"piece must be positive, not {piece}")
    readinto = getattr(fp, "readinto", None)
    if readinto is None:
        while data := fp.read(piece):
            cuts += cutter.scan(data)
        return
    buf = bytearray(piece)
    view = memoryview(buf)
    while n := readinto(view):
        cuts += cutter.scan(view[:n])


def code_run(data, start, stop, level=9, work_factor=0):
    """Codes the blocks from cut `start` to the later cut `stop` (both of
    one input, from cutters of this level) into a Run.

    `data` is the input from ``start.offset - start.run_length`` to
    ``stop.offset``.  Memory: one compression stream's (about 7.6 MB at
    level 9) plus the run's bits, up to a little more than len(data).
    Cuts out of order, of another level or input, or data of the wrong
    length raise VQError (PARAM_ERROR).
    """
    return Run._make(_vqpak._code_run(data, start, stop, level, work_factor))


def fold_crc(acc, crc, nblocks):
    """Folds a run's (or a decoded range's) crc into a stream's combined
    crc: rotate `acc` left by nblocks % 32 bits, then xor `crc`."""
    k = nblocks % 32
    acc &= 0xFFFFFFFF
    return (((acc << k) | (acc >> (32 - k))) & 0xFFFFFFFF) ^ crc


class Joiner:
    """Writes one stream around runs given in order: begin(), add() for
    each run, end().  Each returns the whole bytes ready to write; the
    runs must come from cuts of this joiner's level."""

    def __init__(self, level=9):
        self._joiner = _vqpak._Joiner(level)

    def begin(self):
        """The stream's 4-byte header."""
        return self._joiner.begin()

    def add(self, run):
        """The run's bits, shifted to where the stream stands."""
        return self._joiner.add(run.bits, run.nbits, run.nblocks, run.crc)

    def end(self):
        """End marker, combined CRC and padding to a byte."""
        return self._joiner.end()


def find_blocks(data, from_bit=0, to_bit=None):
    """[(bit, kind), ...]: every block marker (kind MARK_BLOCK) or end
    marker (MARK_END) lying wholly in `data` that starts in
    [from_bit, to_bit) (to the end when to_bit is None), in order.  These
    are candidates: a block is real only where the one before it ended,
    or right after a stream header."""
    return _vqpak._find_blocks(data, from_bit, to_bit)


def decode_blocks(data, level, start_bit, end_bit, from_stream_start=False):
    """Decodes the blocks of a stream of `level` (its header's digit) from
    the one at `start_bit` on, each next where the last ended, while one
    starts before `end_bit` (None: no limit), or up to the end marker.

    With `from_stream_start` (start_bit is right after the stream's
    header) the stored combined CRC is checked at the end marker; else
    fold the ranges' crcs with fold_crc and compare with `stored_crc`.
    The output grows as needed.  A damaged block raises VQError, one cut
    short VQEOFError; either carries `bit`, the failing block's offset.
    Memory: about 5.3 MB at level 9 plus the output.
    """
    return Decoded._make(
        _vqpak._decode_blocks(data, level, start_bit, end_bit, from_stream_start))
