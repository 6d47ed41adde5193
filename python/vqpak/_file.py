"""The file interface: VQFile and open().

A VQFile compresses what is written to it into one stream, or decompresses
every stream joined in the file it reads.  Reading goes through an
io.BufferedReader over a raw reader that decodes on demand, so readline(),
peek() and iteration cost what they cost on any buffered file.  Seeking
forward decodes and drops; seeking backward restarts decoding at the last
block start before the target that reading has passed (a block-sorted
stream cannot be decoded backwards, but it can be from any of its blocks),
so it costs at most one block's decoding plus the distance into it.
"""

import array
import bisect
import builtins
import io
import operator
import os
import sys
import threading

from ._vqpak import (
    DATA_ERROR_MAGIC,
    UNEXPECTED_EOF,
    Compressor,
    Decompressor,
    VQError,
    error_for,
)

__all__ = ["VQFile", "open"]

# Compressed bytes taken from the underlying file at a time on one thread:
# large enough that the per-call cost vanishes, small next to a 900 kB
# block.
_READ_CHUNK = 128 * 1024


def _read_chunk(threads):
    """What a reader takes from its file at a time.  Workers decode only the
    blocks whose compressed bytes the decoder has been given, so with n
    threads it is given about n + 2 blocks ahead, as the library's own
    reader reads ahead: 128 kB pieces kept a 15-thread reader at the speed
    of one thread (180 MB/s, against 1,080 MB/s with these)."""
    if threads == 1:
        return _READ_CHUNK
    if threads == 0:
        try:
            threads = len(os.sched_getaffinity(0))
        except AttributeError:
            threads = os.cpu_count() or 1
    return (threads + 2) << 20


# The block starts a reader maps are at least this many decoded bytes
# apart.  It bounds the map by the data as well as by the blocks: a file of
# tiny blocks (one per flush, or many tiny joined streams) would otherwise
# cost an entry per block of perhaps fifty compressed bytes.  A mapping
# reader also decodes at most this much per call, since it learns a block
# start only from the block the output has reached when a call ends: so
# every block longer than this (full blocks of level 3 and up) gets an
# entry.  That bounds what a backward seek decodes before the target: the
# call that passes the point where the next entry may be made can decode
# up to this much more before its mark is asked for, so entries are less
# than twice this plus one block apart.
_MAP_SPACING = 256 * 1024

_CLOSED, _READING, _WRITING = range(3)

_OPEN_MODES = {
    "": ("rb", _READING),
    "r": ("rb", _READING),
    "rb": ("rb", _READING),
    "w": ("wb", _WRITING),
    "wb": ("wb", _WRITING),
    "x": ("xb", _WRITING),
    "xb": ("xb", _WRITING),
    "a": ("ab", _WRITING),
    "ab": ("ab", _WRITING),
}


def _check_int(name, value, low, high):
    # The same rules as the compiled types apply, checked here before a
    # file is opened or created.
    value = operator.index(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {value}")


class _StreamReader(io.RawIOBase):
    """Raw reader of the decompressed bytes of every stream in `fp`.

    On a seekable file it maps the block starts it passes, so that a seek
    back can restart at the block that holds the target.  An entry is 40
    bytes: its decoded offset in one array, and in another the file offset
    of its stream, the block's bit in that stream with the stream's level,
    and the combined CRC, count and decoded bytes of the stream's blocks
    before it -- what the decoder needs to go on from there with every
    check of a read from the start.
    """

    def __init__(self, fp, threads, small):
        self._fp = fp
        self._threads = threads
        self._small = small
        self._chunk = _read_chunk(threads)
        # Where a rewind goes back to: the file may have been handed over
        # positioned behind other data.
        self._start = fp.tell() if _is_seekable(fp) else None
        self._map_out = array.array("Q")  # decoded offsets, increasing
        self._map_at = array.array("Q")   # four values per entry
        self._size = -1  # known once the end has been reached
        self._restart()

    def _restart(self):
        self._decompressor = Decompressor(self._threads, small=self._small)
        self._follow_on = False  # the current stream is not the file's first
        # No compressed byte read yet: a file that ends here is empty and
        # holds empty data, as decompress(b"") does, not a stream cut short.
        self._untouched = True
        self._finished = False
        self._pos = 0
        # The file offset after the bytes taken from it, and where the
        # current stream starts in the file and in the decoded data.
        self._fed = self._start or 0
        self._stream_at = self._fed
        self._stream_out = 0

    def _resume(self, i):
        """Goes back (or on) to the start of mapped block i."""
        stream_at, bit_level, crc_count, out = self._map_at[4 * i : 4 * i + 4]
        bit, level = bit_level >> 4, bit_level & 15
        decompressor = Decompressor(self._threads, small=self._small)
        decompressor._start_at((level, bit, out, crc_count >> 32, crc_count & 0xFFFFFFFF))
        self._fp.seek(stream_at + bit // 8)
        self._decompressor = decompressor
        self._follow_on = stream_at != self._start
        self._untouched = False
        self._finished = False
        self._pos = self._map_out[i]
        self._fed = stream_at + bit // 8
        self._stream_at = stream_at
        self._stream_out = self._pos - out

    def _note_block(self):
        # The decoder changes its mark once per block, so asking after each
        # piece costs nothing next to decoding it.
        mark = self._decompressor._block_mark()
        if mark is None:
            return
        level, bit, out, crc, count = mark
        at = self._stream_out + out
        # The map covers all it has passed, so a block before its last
        # entry is known (or was left out as too close).
        if self._map_out and at < self._map_out[-1] + _MAP_SPACING:
            return
        self._map_out.append(at)
        self._map_at.extend((self._stream_at, bit << 4 | level, crc << 32 | count, out))

    def _read_raw(self):
        raw = self._fp.read(self._chunk)
        if raw:
            self._fed += len(raw)
        return raw

    def readable(self):
        return True

    def seekable(self):
        return self._start is not None

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as out:
            data = self.read(len(out))
            out[: len(data)] = data
        return len(data)

    def read(self, size=-1):
        # A closed reader must not go on taking bytes from a file object
        # that is the caller's again.
        self._checkClosed()
        if size is None or size < 0:
            return self.readall()
        if size == 0 or self._finished:
            return b""
        while True:
            data = self._next_piece(size)
            if data is None:
                self._finished = True
                self._size = self._pos
                return b""
            if data:
                self._pos += len(data)
                return data

    def readall(self):
        pieces = []
        while data := self.read(sys.maxsize):
            pieces.append(data)
        return b"".join(pieces)

    def _next_piece(self, size):
        """Up to `size` decoded bytes (possibly none yet), or None at the end."""
        decompressor = self._decompressor
        if self._start is not None:
            size = min(size, _MAP_SPACING)
        if decompressor.eof:
            rest = len(decompressor.unused_data)
            raw = b"" if rest else self._read_raw()
            if not raw and not rest:
                return None
            self._stream_at = self._fed - len(raw) - rest
            self._stream_out = self._pos
            # The same decoder goes on from unused_data: a new one per
            # stream would cost its setup (threads, buffers) per stream.
            decompressor.next_stream()
            self._follow_on = True
        elif decompressor.needs_input:
            raw = self._read_raw()
            if not raw:
                # None is a non-blocking file with nothing for us yet, which
                # says nothing about the file being empty.
                if self._untouched and raw is not None:
                    return None
                raise error_for(UNEXPECTED_EOF)
            self._untouched = False
        else:
            raw = b""
        try:
            data = decompressor.decompress(raw, size)
        except VQError as err:
            # Bytes after a complete stream that do not even start like a
            # stream end the data, as decompress() treats them; damage
            # inside any stream is reported.
            if self._follow_on and err.code == DATA_ERROR_MAGIC:
                return None
            raise
        if data and self._start is not None:
            self._note_block()
        return data

    def close(self):
        # The buffered reader calls this holding its lock, so no decode is
        # running; dropping the decoder frees its block arrays now rather
        # than when the VQFile itself goes.
        self._decompressor = None
        super().close()

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        self._checkClosed()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(sys.maxsize):
                    pass
            target = self._size + offset
        else:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        if self._start is not None:
            self._restart_near(target)
        elif target < self._pos:
            raise io.UnsupportedOperation("the underlying file cannot seek")
        while self._pos < target:
            if not self.read(min(target - self._pos, 1 << 20)):
                break
        return self._pos


    def _restart_near(self, target):
        """Restarts at the last mapped block start at or before `target`
        when going there is cheaper than decoding on from here: always
        going back, and going forward past a whole mapped block."""
        i = bisect.bisect_right(self._map_out, target) - 1
        if target >= self._pos:
            here = bisect.bisect_right(self._map_out, self._pos) - 1
            if i <= here + 1:
                return
        if i >= 0:
            self._resume(i)
        else:
            self._fp.seek(self._start)
            self._restart()


def _write_all(fp, data):
    # A raw (unbuffered) file may take only part of a large write.
    view = memoryview(data)
    while view:
        written = fp.write(view)
        if written is None or written >= len(view):
            return
        view = view[written:]


def _level_alias(level, compresslevel):
    # gzip's name for the level.  Both may be given only if they agree, so
    # that a level is never dropped unnoticed (level=9 is the default and
    # cannot be told from an explicit 9).
    if compresslevel is None:
        return level
    if level != 9 and level != compresslevel:
        raise TypeError(f"level={level!r} and compresslevel={compresslevel!r} disagree")
    return compresslevel


def _is_seekable(fp):
    seekable = getattr(fp, "seekable", None)
    return bool(seekable and seekable())


class VQFile(io.BufferedIOBase):
    """A file that compresses on writing and decompresses on reading.

    VQFile(file=None, mode="r", *, level=9, threads=0, small=False,
           extreme=False, compresslevel=None, fileobj=None)

    `file` is a path (str, bytes or os.PathLike) or a file object opened in
    binary mode, which the VQFile then uses but does not close.  `mode` is
    "r", "w", "x" or "a", with or without "b"; "a" adds a new stream to the
    end of the file, which decompresses as one joined output.  Written data
    become one stream, finished by close().  An empty file reads as no
    data; one that ends inside a stream raises VQEOFError.  `small=True`
    reads in low memory (see Decompressor).  `extreme`, for writing only,
    makes the smallest stream (see vqpak.Compressor).  For code written for
    gzip, `compresslevel` is another name for `level` and `fileobj` another
    way to pass a file object.
    """

    def __init__(self, file=None, mode="r", *, level=9, threads=0, small=False,
                 extreme=False, compresslevel=None, fileobj=None):
        self._mode = _CLOSED
        self._fp = None
        self._owns_fp = False
        if mode not in _OPEN_MODES:
            raise ValueError(f"Invalid mode: {mode!r}")
        level = _level_alias(level, compresslevel)
        if fileobj is not None:
            if file is not None:
                raise TypeError("give file or fileobj, not both")
            file = fileobj
        _check_int("level", level, 1, 9)
        _check_int("threads", threads, 0, 2**31 - 1)
        file_mode, role = _OPEN_MODES[mode]
        if extreme and role == _READING:
            raise ValueError("extreme applies to writing only")

        if isinstance(file, (str, bytes, os.PathLike)):
            fp = builtins.open(file, file_mode)
            owns = True
        elif hasattr(file, "read") or hasattr(file, "write"):
            fp = file
            owns = False
        else:
            raise TypeError(
                "file must be a str, bytes or os.PathLike object, or a file object")

        try:
            if role == _READING:
                self._buffer = io.BufferedReader(_StreamReader(fp, threads, bool(small)))
            else:
                self._compressor = Compressor(level, threads, extreme=bool(extreme))
                self._written = 0
                # write() and close() each pair a call of the compressor
                # with a write to the file; the lock keeps those pairs in
                # order when threads share the object.
                self._write_lock = threading.Lock()
        except BaseException:
            if owns:
                fp.close()
            raise
        self._fp = fp
        self._owns_fp = owns
        self._mode = role
        self._file_mode = file_mode

    # ---- state --------------------------------------------------------------

    @property
    def closed(self):
        return self._mode == _CLOSED

    @property
    def name(self):
        self._check_open()
        return self._fp.name

    @property
    def mode(self):
        return self._file_mode

    def _check_open(self):
        if self._mode == _CLOSED:
            raise ValueError("I/O operation on closed file")

    def _closed_meanwhile(self):
        # A read that passed its check before another thread's close() can
        # still meet the closed buffered reader, whose errors (ValueErrors
        # that name its internals) say nothing useful; report the closed
        # file instead, as a read that started after close() does.
        if self._mode == _CLOSED:
            raise ValueError("I/O operation on closed file") from None

    def _check_reading(self):
        self._check_open()
        if self._mode != _READING:
            raise io.UnsupportedOperation("File not open for reading")

    def _check_writing(self):
        self._check_open()
        if self._mode != _WRITING:
            raise io.UnsupportedOperation("File not open for writing")

    def close(self):
        """Finish the stream (writing) and close the file if it was opened here.

        Safe while other threads use the file: the decoding or the write in
        progress finishes first, and a call that meets the closed file
        raises ValueError.
        """
        if self._mode == _READING:
            self._close_reading()
        elif self._mode == _WRITING:
            self._close_writing()

    def _close_reading(self):
        # Marked closed first, so a read that loses the race sees it.  The
        # buffered reader's close waits for its lock, which a read holds
        # while it decodes and reads the file, so neither the decoder nor
        # the file goes away under a read in progress.  The buffered reader
        # itself stays: closed, it answers a late read with an error.
        self._mode = _CLOSED
        try:
            self._buffer.close()
        finally:
            self._release_fp()

    def _close_writing(self):
        # Under the lock, so the stream's end follows every whole write and
        # no write starts after it.
        with self._write_lock:
            if self._mode == _CLOSED:
                return  # another thread closed it while this one waited
            self._mode = _CLOSED
            try:
                _write_all(self._fp, self._compressor.flush())
            finally:
                self._compressor = None
                self._release_fp()

    def _release_fp(self):
        # Into locals first: a second close() racing this one must not meet
        # a file already set to None (closing a file twice is harmless).
        fp, owns = self._fp, self._owns_fp
        self._fp = None
        self._owns_fp = False
        if owns:
            fp.close()

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    def readable(self):
        self._check_open()
        return self._mode == _READING

    def writable(self):
        self._check_open()
        return self._mode == _WRITING

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    # ---- reading ------------------------------------------------------------

    def read(self, size=-1):
        self._check_reading()
        try:
            return self._buffer.read(size)
        except ValueError:
            self._closed_meanwhile()
            raise

    def read1(self, size=-1):
        self._check_reading()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        try:
            return self._buffer.read1(size)
        except ValueError:
            self._closed_meanwhile()
            raise

    def readinto(self, b):
        self._check_reading()
        try:
            return self._buffer.readinto(b)
        except ValueError:
            self._closed_meanwhile()
            raise

    def readinto1(self, b):
        self._check_reading()
        try:
            return self._buffer.readinto1(b)
        except ValueError:
            self._closed_meanwhile()
            raise

    def readline(self, size=-1):
        self._check_reading()
        try:
            return self._buffer.readline(size)
        except ValueError:
            self._closed_meanwhile()
            raise

    def readlines(self, hint=-1):
        self._check_reading()
        try:
            return self._buffer.readlines(hint)
        except ValueError:
            self._closed_meanwhile()
            raise

    def peek(self, n=0):
        """Bytes ahead of the position without moving it (at least one unless at the end)."""
        self._check_reading()
        try:
            return self._buffer.peek(n)
        except ValueError:
            self._closed_meanwhile()
            raise

    def seek(self, offset, whence=io.SEEK_SET):
        """Move to a position of the decompressed data.

        A backward seek restarts decoding at the last block start at or
        before the target that reading has mapped, so it decodes less than
        one block where blocks are larger than 256 kB (each of those is
        mapped; a level-9 block is 900 kB), else less than 512 kB plus one
        block, wherever the target lies in the file; a forward seek decodes and drops the bytes in
        between, unless it passes a whole block the file has read before,
        where it restarts as a backward seek does.  Every block is still
        checked against its CRC and every stream's combined CRC at its end,
        so damaged data raise as a read from the start would.  The map of
        block starts takes 40 bytes per block passed (at most one per
        256 kB of data): 40 bytes per 900 kB block at level 9.  A file
        object that cannot seek cannot go back.
        """
        self._check_reading()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("the underlying file cannot seek")
        try:
            return self._buffer.seek(offset, whence)
        except ValueError:
            self._closed_meanwhile()
            raise

    def tell(self):
        self._check_open()
        if self._mode == _READING:
            return self._buffer.tell()
        return self._written

    # ---- writing ------------------------------------------------------------

    def write(self, data):
        """Compress data (any bytes-like object); returns its length in bytes."""
        self._check_writing()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        with self._write_lock:
            self._check_writing()  # another thread may have closed it
            compressed = self._compressor.compress(data)
            _write_all(self._fp, compressed)
            self._written += length
        return length


def open(file, mode="rb", level=9, threads=0, encoding=None, errors=None,
         newline=None, *, compresslevel=None, small=False, extreme=False):
    """Open a compressed file in binary or text mode.

    Binary modes ("r", "rb", "w", "wb", "x", "xb", "a", "ab") return a
    VQFile; text modes ("rt", "wt", "xt", "at") wrap it in an
    io.TextIOWrapper with the given encoding, errors and newline.
    `compresslevel` is gzip.open's name for `level`; `small=True` reads in
    low memory; `extreme` (writing only) makes the smallest stream, for
    about 2.4 times the time.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
    else:
        for name, value in (("encoding", encoding), ("errors", errors),
                            ("newline", newline)):
            if value is not None:
                raise ValueError(f"Argument '{name}' not supported in binary mode")
    binary = VQFile(file, mode.replace("t", ""), level=_level_alias(level, compresslevel),
                    threads=threads, small=small, extreme=extreme)
    if "t" not in mode:
        return binary
    try:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    except BaseException:
        binary.close()
        raise
