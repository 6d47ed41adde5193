"""Split reading of compressed files on a Dask cluster: read_text, read_csv.

A file is cut into partitions of about `blocksize` compressed bytes.  Every
block starts with a marker, so a partition finds its own first block by
looking for one at or after the start of its byte range, and decodes the
blocks that start inside that range, on its own worker, reading only that
range and the rest of its last block.  The graph per partition i:

    decode(i) -> data_i, report_i, head_i     (the heavy part, in parallel)
    link(i)   = link(link(i-1), report_i)     (small: the chain check, made
                                               16 partitions to a task)
    part(i)   = finish(data_i, link(i), link(i+1), head_{i+1})

Markers also occur by chance inside coded data, so a candidate is only
taken once its first block decodes with its CRC right, and nothing is
trusted until the chain of links has checked that the partitions tile every
stream exactly: each partition's first block starts where the blocks
before it ended (a partition whose start does not meet that end is decoded
again from it), and at each stream's end the folded CRCs of all its blocks
match the CRC stored there.  The links carry only positions and CRCs, so
they cost nothing next to the decoding, and no task holds more than one
partition's data (plus the lines that cross into the next one).

A partition's lines are those that start after the first delimiter at or
after its first decoded byte (the first partition's start at the file's
start), up to the first delimiter at or after its last byte -- the rule of
fsspec.utils.read_block, so every line comes exactly once, in order, with
its delimiter.  A partition whose byte range holds no block start of its
own (a blocksize below the size of a block) is empty.

A stream's level comes from its header.  A partition that starts inside a
stream has not seen that header: it decodes at the level of the file's
first stream (level 9 where a block needs it), and when the chain finds
that this was above the stream's own, the partition is decoded again at
the right level, so no block passes that the stream decoder would refuse.
"""

import io
import operator

import dask
import dask.bag
import dask.base
import dask.utils
import fsspec.core

from . import blocks as _blocks
from . import fsspec as _codec  # the workers that import this get the codec
from ._vqpak import (
    DATA_ERROR,
    DATA_ERROR_MAGIC,
    UNEXPECTED_EOF,
    VQEOFError,
    VQError,
    error_for,
)

__all__ = ["read_csv", "read_text"]

_MAGIC = b"VQh"
_HEADER_BYTES = 4
_LEVELS = b"123456789"
_MAX_LEVEL = 9

# Compressed bytes read past a partition's range at first: most last blocks
# end within it; one that does not is read on in steps that double.
_MARGIN_MIN = 64 << 10
_STEP_MIN = 1 << 20
_STEP_MAX = 16 << 20


# ---- the file ------------------------------------------------------------------


class _Source:
    """One compressed file: picklable, opened where a task runs."""

    def __init__(self, fs, path, size, ukey, first_level):
        self.fs = fs
        self.path = path
        self.size = size
        self.bits = size * 8
        self.ukey = ukey
        self.first_level = first_level

    def __dask_tokenize__(self):
        return ("vqpak-source", self.fs.protocol, self.path, self.size, self.ukey)

    def __repr__(self):
        return f"<vqpak source {self.path!r}>"


def _sources(urlpath, storage_options):
    fs, _, paths = fsspec.core.get_fs_token_paths(
        urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise FileNotFoundError(f"no files found: {urlpath!r}")
    found = []
    for path in paths:
        size = fs.size(path)
        try:
            ukey = fs.ukey(path)
        except NotImplementedError:
            ukey = None
        with fs.open(path, "rb") as fp:
            header = fp.read(_HEADER_BYTES)
        level = _MAX_LEVEL
        if header[:3] == _MAGIC and header[3:4] and header[3] in _LEVELS:
            level = header[3] - ord("0")
        found.append(_Source(fs, path, size, ukey, level))
    return found


# No file is cut into more partitions than this: each costs three tasks,
# and a blocksize of a few bytes asked of a large file would make a graph
# that no client can hold (one byte on a 250 kB file ran out of memory),
# while partitions below a block's size are empty anyway.
_MAX_PARTITIONS = 10_000


def _ranges(size, blocksize):
    """The partitions' byte ranges [lo, hi) in bits; the last one's hi is None."""
    if blocksize is None or size <= blocksize:
        return [(0, None)]
    blocksize = max(blocksize, -(-size // _MAX_PARTITIONS))
    n = -(-size // blocksize)
    return [(i * blocksize * 8, (i + 1) * blocksize * 8 if i + 1 < n else None)
            for i in range(n)]


class _Reader:
    """The compressed bytes of a file from byte `base` on, read as needed."""

    def __init__(self, src, start_byte, want_end):
        self.src = src
        self.fp = src.fs.open(src.path, "rb")
        self.base = start_byte
        self.fp.seek(start_byte)
        self.buf = self.fp.read(max(0, min(want_end, src.size) - start_byte))
        self.step = _STEP_MIN

    def close(self):
        self.fp.close()

    def end(self):
        return self.base + len(self.buf)

    def at_eof(self):
        return self.end() >= self.src.size

    def extend(self, upto=None):
        """Reads on (to byte `upto`, or one step); False at the file's end."""
        if self.at_eof():
            return False
        want = upto if upto is not None else self.end() + self.step
        self.step = min(self.step * 2, _STEP_MAX)
        more = self.fp.read(max(0, min(want, self.src.size) - self.end()))
        if not more:
            raise _located(UNEXPECTED_EOF, self.src, self.end() * 8,
                           "the file is shorter than its size said")
        self.buf += more
        return True

    def drop_before(self, byte):
        # Long walks keep only what is ahead of them.
        if byte - self.base > (4 << 20):
            self.buf = self.buf[byte - self.base:]
            self.base = byte

    def bytes_at(self, byte, n):
        while self.end() < byte + n and self.extend(byte + n):
            pass
        return self.buf[byte - self.base: byte - self.base + n]


def _located(code, src, bit, what):
    exc = error_for(code, f"{src.path}: {what} at bit {bit}")
    exc.bit = bit
    exc.filename = src.path
    return exc


def _relocated(exc, src, bit):
    """A block layer error, restated with the file and the absolute bit."""
    what = {DATA_ERROR: "damaged block",
            DATA_ERROR_MAGIC: "bad stream header",
            UNEXPECTED_EOF: "data cut short in the block"}.get(exc.code, "error in the block")
    return _located(exc.code, src, bit, what)


# ---- walking the blocks --------------------------------------------------------


class _Segment:
    """The blocks of one stream that one walk decoded."""

    __slots__ = ("header", "level", "used", "nblocks", "crc", "stored", "end_bit")

    def __init__(self, header, level, used):
        self.header = header  # bit of the stream's header, None: started inside
        self.level = level    # the header's level, when the header was seen
        self.used = used      # the highest level blocks were decoded at
        self.nblocks = 0
        self.crc = 0
        self.stored = None    # the stored combined CRC, when the end was reached
        self.end_bit = None

    def __getstate__(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state):
        for name, value in zip(self.__slots__, state):
            setattr(self, name, value)


class _Walker:
    """Decodes item by item (block, end marker, header) from a real point.

    `level` None means a stream boundary (a header, the file's end or
    ignored trailing bytes come next); `exact` says whether the level was
    read from the stream's header or is a guess.
    """

    def __init__(self, reader, pos, level, exact, streams_seen):
        self.reader = reader
        self.src = reader.src
        self.pos = pos
        self.level = level
        self.exact = exact
        self.streams_seen = streams_seen
        self.ended = False
        self.segments = []
        self.pieces = []
        self.nbytes = 0
        if level is not None:
            self.segments.append(_Segment(None, None, level))

    def step(self):
        if self.level is None:
            self._boundary()
        else:
            self._item()

    def _boundary(self):
        src, byte = self.src, self.pos // 8
        head = self.reader.bytes_at(byte, _HEADER_BYTES)
        if not head:
            self.ended = True
        elif len(head) < _HEADER_BYTES and _MAGIC.startswith(head[:3]):
            raise _located(UNEXPECTED_EOF, src, self.pos, "stream header cut short")
        elif head[:3] == _MAGIC and head[3] in _LEVELS:
            level = head[3] - ord("0")
            self.segments.append(_Segment(self.pos, level, level))
            self.level, self.exact = level, True
            self.streams_seen = True
            self.pos += _HEADER_BYTES * 8
        elif self.streams_seen:
            self.ended = True  # bytes after the last stream are not read
        else:
            raise _located(DATA_ERROR_MAGIC, src, self.pos, "not compressed data")

    def _decode_one(self, level):
        reader = self.reader
        while True:
            rel = self.pos - reader.base * 8
            try:
                return _blocks.decode_blocks(reader.buf, level, rel, rel + 1)
            except VQEOFError as exc:
                if not reader.extend():
                    raise _relocated(exc, self.src, self.pos) from None
            except VQError as exc:
                raise _relocated(exc, self.src, self.pos) from None

    def _item(self):
        seg = self.segments[-1]
        try:
            got = self._decode_one(self.level)
        except VQError as exc:
            # A guessed level may be below the stream's own.
            if self.exact or self.level == _MAX_LEVEL or isinstance(exc, VQEOFError):
                raise
            got = self._decode_one(_MAX_LEVEL)
            self.level = seg.used = _MAX_LEVEL
        if got.data:
            self.pieces.append(got.data)
            self.nbytes += len(got.data)
        if got.nblocks:
            seg.crc = _blocks.fold_crc(seg.crc, got.crc, got.nblocks)
            seg.nblocks += got.nblocks
        start = self.reader.base * 8
        if got.stream_end:
            seg.stored = got.stored_crc
            seg.end_bit = self.pos
            self.level = None
            self.pos = -(-(start + got.end_bit) // 8) * 8
        else:
            self.pos = start + got.end_bit
        self.reader.drop_before(self.pos // 8)

    def run(self, hi):
        """Walks on while the next item starts before bit `hi` (None: to the end)."""
        while not self.ended and (hi is None or self.pos < hi):
            self.step()
        if not self.ended and self.level is None and self.pos >= self.src.bits:
            self.ended = True

    def take(self):
        data = b"".join(self.pieces)
        self.pieces = [data] if data else []
        return data

    def report(self, start, data_error=None):
        return {"start": start, "end": self.pos, "level": self.level,
                "exact": self.exact, "ended": self.ended,
                "segments": self.segments, "nbytes": self.nbytes,
                "error": data_error}


# ---- per partition: decode -----------------------------------------------------


def _candidates(reader, lo, hi):
    """Block and end markers, and stream headers, that start in [lo, hi)."""
    base = reader.base * 8
    to = None if hi is None else hi - base
    found = [(base + bit, kind) for bit, kind in _blocks.find_blocks(reader.buf, lo - base, to)]
    buf, at = reader.buf, (lo - base) // 8
    stop = len(buf) if to is None else min(len(buf), -(-to // 8))
    while True:
        at = buf.find(_MAGIC, at, stop + 2)
        if at < 0 or at >= stop:
            break
        if buf[at + 3: at + 4] and buf[at + 3] in _LEVELS:
            found.append((base + at * 8, "header"))
        at += 1
    return sorted(found)


def _try_start(reader, bit, kind, guess):
    """A walker past the first item at candidate `bit`, or None if the
    candidate is not a credible start; for an end marker followed by bytes
    that start no stream, also that end as ("end", stored crc, next bit)."""
    if kind == "header":
        walker = _Walker(reader, bit, None, False, True)
        walker.step()
        if walker.ended:
            return None, None
        walker.step()
        return walker, None
    walker = _Walker(reader, bit, guess, False, True)
    walker.step()
    if kind == _blocks.MARK_BLOCK:
        return walker, None
    # An end marker is 80 bits with no check of their own: believe it only
    # when a stream header or the file's end follows.
    head = reader.bytes_at(walker.pos // 8, _HEADER_BYTES)
    if not head or (head[:3] == _MAGIC and head[3:4] and head[3] in _LEVELS):
        return walker, None
    return None, (walker.segments[-1].stored, walker.pos)


def _head(data, delim):
    """data up to the end of its first delimiter, and whether there is one."""
    at = data.find(delim)
    if at < 0:
        return data, False
    return data[:at + len(delim)], True


def _decode_part(src, index, lo, hi, delim):
    """decode(i): (data, report, head) of the blocks starting in [lo, hi)."""
    margin = _MARGIN_MIN if hi is None else max(_MARGIN_MIN, (hi - lo) // 8 // 16)
    reader = _Reader(src, lo // 8, (src.size if hi is None else hi // 8) + margin)
    try:
        if index == 0:
            walker, start, skipped, failed = _Walker(reader, 0, None, True, False), 0, {}, []
        else:
            walker, start, skipped, failed = _choose_start(reader, lo, hi, src.first_level)
        if walker is None:
            return b"", {"start": None, "skipped": skipped, "failed": failed}, (b"", False)
        try:
            walker.run(hi)
        except VQError as exc:
            # Known only to be a failure once the chain shows that this
            # start was real: until then it may be a false candidate's.
            report = walker.report(start, exc)
            report.update(skipped=skipped, failed=failed)
            return b"", report, (b"", False)
        data = walker.take()
        report = walker.report(start)
        report.update(skipped=skipped, failed=failed)
        return data, report, _head(data, delim)
    finally:
        reader.close()


def _choose_start(reader, lo, hi, guess):
    """The first candidate in [lo, hi) whose first item decodes:
    (walker past it or None, its bit, skipped end markers, failed ones)."""
    skipped, failed = {}, []
    for bit, kind in _candidates(reader, lo, hi):
        try:
            walker, end = _try_start(reader, bit, kind, guess)
        except VQError as exc:
            failed.append((bit, exc.name))
            continue
        if walker is not None:
            return walker, bit, skipped, failed
        if end is not None:
            skipped[bit] = end
    return None, None, skipped, failed


def _walk_from(src, bit, level, hi):
    """(data, report) of the blocks from the real point `bit` on (the level
    of its stream, None at a stream boundary) while they start before hi."""
    margin = _MARGIN_MIN if hi is None else max(_MARGIN_MIN, (hi - bit) // 8 // 16)
    reader = _Reader(src, bit // 8, (src.size if hi is None else hi // 8) + margin)
    try:
        walker = _Walker(reader, bit, level, True, bit > 0)
        walker.run(hi)
        return walker.take(), walker.report(bit)
    finally:
        reader.close()


# ---- the chain -----------------------------------------------------------------


def _link(src, index, lo, hi, prev, report):
    """link(i): the chain's state after partition i, and what to make of it.

    The state is where the blocks stand (`end`: the next item's bit; the
    stream's `level`, None at a boundary; its CRC folded so far), and
    `verdict` says how partition i's own bytes are found: "use" (as
    decoded), "verify" (decode again at the stream's level, which is below
    the one guessed), "redo" (its start was not the chain's: decode again
    from there), "empty" (no item starts in its range) or "none" (past the
    file's last stream).  Raises on a damaged, cut-short or unmatched
    stream, naming the file and the bit.
    """
    if prev is None:
        prev = {"end": 0, "level": None, "crc": 0, "nblocks": 0, "header": None,
                "ended": False, "nbytes": 0}
    state = {key: prev[key] for key in
             ("end", "level", "crc", "nblocks", "header", "ended", "nbytes")}
    state["before"] = {"end": prev["end"], "level": prev["level"], "nbytes": prev["nbytes"]}
    e = prev["end"]
    if prev["ended"]:
        state["verdict"] = "none"
        return state
    if report["start"] is not None and report["start"] == e:
        verdict = "use"
    elif e in report["skipped"]:
        # The stream's end marker, then bytes that start no stream.
        stored, after = report["skipped"][e]
        seg = _Segment(None, None, prev["level"])
        seg.stored, seg.end_bit = stored, e
        report = {"segments": [seg], "end": after, "ended": True, "nbytes": 0, "error": None}
        verdict = "none"
    elif hi is not None and e >= hi:
        state["verdict"] = "empty"
        return state
    else:
        report = _walk_from(src, e, prev["level"], hi)[1]
        verdict = "redo"
    if report["error"] is not None:
        raise report["error"]
    for seg in report["segments"]:
        if seg.header is not None:
            state.update(level=seg.level, crc=0, nblocks=0, header=seg.header)
        elif seg.used > state["level"] and verdict == "use":
            verdict = "verify"
        state["crc"] = _blocks.fold_crc(state["crc"], seg.crc, seg.nblocks)
        state["nblocks"] += seg.nblocks
        if seg.stored is not None:
            if state["crc"] != seg.stored:
                raise _located(DATA_ERROR, src, seg.end_bit,
                               f"combined CRC of the stream that starts at bit "
                               f"{state['header']} does not match its end marker")
            state["level"] = None
    state.update(end=report["end"], ended=report["ended"], verdict=verdict)
    state["nbytes"] += report["nbytes"]
    return state


# Partitions whose links one task checks.  Each task of the chain waits for
# the one before it, and a hand-over between worker processes costs some
# 20 ms: one task a partition made the chain of a 214 MB file (12
# partitions) a quarter of the whole read.  In groups, the chain of n
# partitions is n / 16 hand-overs long, and a job that needs only the first
# partitions (take) still waits for only their group.
_LINK_GROUP = 16


def _link_group(src, first, ranges, prev, *reports):
    """The links of partitions first .. first + len(ranges) - 1, in order,
    from `prev`, the state after the partition before them."""
    states = []
    for k, ((lo, hi), report) in enumerate(zip(ranges, reports)):
        prev = _link(src, first + k, lo, hi, prev, report)
        states.append(prev)
    return states


# ---- per partition: its lines --------------------------------------------------


def _forward(src, bit, level, delim):
    """The bytes from the real point `bit` on, up to and with the first
    delimiter, or to the end of the file: (bytes, found)."""
    reader = _Reader(src, bit // 8, bit // 8 + _STEP_MIN)
    try:
        walker = _Walker(reader, bit, level, True, bit > 0)
        pieces, keep = [], b""
        while True:
            walker.run(walker.pos + 1)
            if walker.ended and not walker.pieces:
                return b"".join(pieces), False
            piece = walker.take()
            walker.pieces = []
            at = (keep + piece).find(delim)
            if at >= 0:
                pieces.append(piece[:at - len(keep) + len(delim)])
                return b"".join(pieces), True
            pieces.append(piece)
            keep = (keep + piece)[-(len(delim) - 1):] if len(delim) > 1 else b""
    finally:
        reader.close()


def _after(src, state, next_state, next_head, delim):
    """What follows partition i, up to and with the first delimiter that
    starts in it: (bytes, found)."""
    if state["ended"]:
        return b"", False
    if next_state is not None and next_state["verdict"] in ("use", "verify"):
        head, found = next_head
        if found or next_state["ended"]:
            return head, found
        more, found = _forward(src, next_state["end"], next_state["level"], delim)
        return head + more, found
    return _forward(src, state["end"], state["level"], delim)


def _partition_bytes(src, hi, data, state, next_state, next_head, delim):
    """Partition i's whole lines, as bytes."""
    verdict, before = state["verdict"], state["before"]
    if verdict in ("redo", "verify"):
        data = _walk_from(src, before["end"], before["level"], hi)[0]
    elif verdict != "use":
        data = b""
    if not data:
        # Both edges fall at the same byte and so at the same line start.
        return b""
    cont, found = _after(src, state, next_state, next_head, delim)
    end = len(data) + (cont.find(delim) + len(delim) if found else len(cont))
    if before["nbytes"] == 0:
        start = 0  # the file's first byte starts a line
    else:
        at = data.find(delim)
        if at < 0 and len(delim) > 1:
            edge = data[-(len(delim) - 1):]
            at2 = (edge + cont[:len(delim) - 1]).find(delim)
            at = len(data) - len(edge) + at2 if at2 >= 0 else -1
        if at < 0:
            at = len(data) + cont.find(delim) if found else len(data) + len(cont)
            start = at + (len(delim) if found else 0)
        else:
            start = at + len(delim)
    if start >= end:
        return b""
    if start >= len(data):
        return cont[start - len(data): end - len(data)]
    return data[start:] + cont[:end - len(data)]


def _split_lines(text, linedelimiter):
    # The lines of dask.bag.read_text, whose universal newlines (None) are
    # io.StringIO's.  Other delimiters split as they are: StringIO with
    # newline="\r\n" or "\r" would also turn every "\n" into that.
    if linedelimiter is None:
        return list(io.StringIO(text, newline=None))
    if not text:
        return []
    parts = text.split(linedelimiter)
    lines = [part + linedelimiter for part in parts[:-1]]
    if not text.endswith(linedelimiter):
        lines.append(parts[-1])
    return lines


def _finish_text(src, hi, data, state, next_state, next_head, delim,
                 encoding, errors, linedelimiter):
    raw = _partition_bytes(src, hi, data, state, next_state, next_head, delim)
    return _split_lines(raw.decode(encoding, errors), linedelimiter)


# ---- the graph -----------------------------------------------------------------


def _blocksize(blocksize):
    if blocksize is None:
        return None
    if isinstance(blocksize, str):
        blocksize = dask.utils.parse_bytes(blocksize)
    if blocksize < 1:
        raise ValueError(f"blocksize must be at least 1 byte, not {blocksize}")
    return int(blocksize)


def _delimiter(linedelimiter):
    if linedelimiter == "":
        raise ValueError("linedelimiter must not be empty")
    return ("\n" if linedelimiter is None else linedelimiter).encode()


class _Graph:
    """The tasks of one read, as one plain task graph.

    Built by hand rather than with dask.delayed: every link depends on the
    one before it, and a delayed call merges the whole graph of its
    arguments, so a chain of n delayed links costs n squared (10,000
    partitions took over a minute to plan).  Here every task is added once.
    """

    def __init__(self, what, *token_parts):
        self.token = dask.base.tokenize(*token_parts)
        self.name = f"vqpak-{what}-{self.token}"
        self.dsk = {}
        self.count = 0

    def add(self, kind, task):
        key = (f"vqpak-{kind}-{self.token}", self.count)
        self.count += 1
        self.dsk[key] = task
        return key

    def layer(self):
        from dask.highlevelgraph import HighLevelGraph
        return HighLevelGraph.from_collections(self.name, self.dsk, dependencies=())


def _file_graph(graph, src, blocksize, delim):
    """Adds one file's decoding and chain tasks to `graph`; per partition,
    the keys (or values) (hi, data, state, next_state, next_head)."""
    ranges = _ranges(src.size, blocksize)
    decoded, reports, states, prev = [], [], [], None
    for index, (lo, hi) in enumerate(ranges):
        parts = graph.add("decode", (_decode_part, src, index, lo, hi, delim))
        data, report, head = (graph.add("part", (operator.getitem, parts, k)) for k in range(3))
        decoded.append((data, head))
        reports.append(report)
    for first in range(0, len(ranges), _LINK_GROUP):
        group = ranges[first:first + _LINK_GROUP]
        links = graph.add("link", (_link_group, src, first, group, prev,
                                   *reports[first:first + _LINK_GROUP]))
        states += [graph.add("state", (operator.getitem, links, k)) for k in range(len(group))]
        prev = states[-1]
    out = []
    for index, (lo, hi) in enumerate(ranges):
        last = index + 1 == len(ranges)
        out.append((hi, decoded[index][0], states[index],
                    None if last else states[index + 1],
                    None if last else decoded[index + 1][1]))
    return out


def _setup(client):
    if client is not None:
        _codec.register(client)


def read_text(urlpath, blocksize="64MiB", encoding="utf-8", errors="strict",
              linedelimiter="\n", client=None, storage_options=None):
    """Lines of compressed text files as a dask.bag, split by blocks.

    `urlpath`: a path, glob or list of them, as fsspec takes (any file
    system fsspec reaches; `storage_options` go to it).  Each file is cut
    into partitions of about `blocksize` compressed bytes (an int or a size
    string such as "64MiB"; None: one partition per file), decoded on the
    workers, each reading its own byte range.  The lines are those of the
    decompressed files, each exactly once, in order and with its
    delimiter, untranslated, as dask.bag.read_text gives them for a plain
    file read whole (`linedelimiter` None: universal newlines, translated
    to "\\n", as there).  Files may hold several streams one after
    another; bytes after the last stream that start no stream are ignored,
    as vqpak.decompress does.

    Partitions whose byte range holds no block start are empty; no file is
    cut into more than 10,000 partitions (a smaller blocksize is raised to
    a ten-thousandth of the file).  A damaged
    block raises VQError, a file cut short VQEOFError, naming the file and
    the bit where the block starts; no partial result is returned as
    success.  Memory per task: one partition's decoded bytes, its
    compressed bytes and one block's decoder (5.3 MB at level 9); a line
    that crosses into the next partition is read on from there.

    `client`: a distributed.Client whose workers also get the fsspec codec
    (vqpak.fsspec.register); the tasks themselves need no registration.
    """
    blocksize = _blocksize(blocksize)
    delim = _delimiter(linedelimiter)
    _setup(client)
    srcs = _sources(urlpath, storage_options)
    graph = _Graph("read-text", srcs, blocksize, delim, encoding, errors, linedelimiter)
    n = 0
    for src in srcs:
        for hi, data, state, next_state, next_head in _file_graph(graph, src, blocksize, delim):
            graph.dsk[(graph.name, n)] = (_finish_text, src, hi, data, state, next_state,
                                          next_head, delim, encoding, errors, linedelimiter)
            n += 1
    return dask.bag.Bag(graph.layer(), graph.name, n)


# ---- CSV -----------------------------------------------------------------------

# Arguments that only make sense for one reader over the whole file.
_CSV_UNSUPPORTED = ("skipfooter", "nrows", "iterator", "chunksize")
# Arguments that select or convert columns, left out where only the header's
# names are wanted.
_CSV_NOT_FOR_NAMES = ("index_col", "usecols", "dtype", "parse_dates", "converters",
                      "true_values", "false_values", "date_parser")


def _csv_first(src, hi, data, state, delim, kwargs):
    """meta and the header's column names, from the first partition alone
    (its last line is read on by decoding, not from its neighbour)."""
    import pandas
    raw = _partition_bytes(src, hi, data, state, None, None, delim)
    frame = pandas.read_csv(io.BytesIO(raw), **kwargs)
    names_kwargs = {k: v for k, v in kwargs.items() if k not in _CSV_NOT_FOR_NAMES}
    names = list(pandas.read_csv(io.BytesIO(raw), nrows=0, **names_kwargs).columns)
    return frame.iloc[:0], names


def _finish_csv(src, hi, data, state, next_state, next_head, delim, kwargs,
                names, first, meta):
    import pandas
    raw = _partition_bytes(src, hi, data, state, next_state, next_head, delim)
    if first:
        return pandas.read_csv(io.BytesIO(raw), **kwargs)
    if not raw.strip():
        return meta
    return pandas.read_csv(io.BytesIO(raw), **dict(kwargs, header=None, names=names))


def read_csv(urlpath, blocksize="64MiB", client=None, storage_options=None,
             **pandas_kwargs):
    """A dask.dataframe of compressed CSV files, split as read_text splits.

    Each partition's whole lines are parsed with pandas.read_csv and
    `pandas_kwargs`.  The first partition of each file parses its header
    row; the later ones parse with the column names of the first file's
    header (header=None, names=...).  meta is the first partition's
    (computed when this is called: one partition decoded, on the cluster
    of `client` or of Dask's current scheduler).  As in dask.dataframe,
    a quoted field must not hold the line terminator, and every
    partition's index starts at 0.

    Built on a task graph of its own, not with from_map: a partition
    depends on the chain's state and its neighbour's first line, which are
    outputs of other tasks, and from_map passes only values known when the
    graph is made.
    """
    from dask.dataframe.core import new_dd_object
    from dask.delayed import Delayed
    for name in _CSV_UNSUPPORTED:
        if name in pandas_kwargs:
            raise ValueError(f"read_csv does not support {name}=")
    blocksize = _blocksize(blocksize)
    delim = _delimiter(pandas_kwargs.get("lineterminator") or "\n")
    _setup(client)
    srcs = _sources(urlpath, storage_options)
    graph = _Graph("read-csv", srcs, blocksize, delim, pandas_kwargs)
    files = [_file_graph(graph, src, blocksize, delim) for src in srcs]
    hi, data, state, _, _ = files[0][0]
    first = graph.add("csv-first", (_csv_first, srcs[0], hi, data, state, delim, pandas_kwargs))
    probe = Delayed(first, graph.layer(), layer=graph.name)
    if client is not None:
        meta, names = client.compute(probe).result()
    else:
        meta, names = probe.compute()
    del graph.dsk[first]
    n = 0
    for src, parts in zip(srcs, files):
        for index, (hi, data, state, next_state, next_head) in enumerate(parts):
            graph.dsk[(graph.name, n)] = (_finish_csv, src, hi, data, state, next_state,
                                          next_head, delim, pandas_kwargs, names,
                                          index == 0, meta)
            n += 1
    return new_dd_object(graph.layer(), graph.name, meta, [None] * (n + 1))
