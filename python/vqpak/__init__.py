"""Compression and decompression in the vqpak block-sorting format.

The interface has the shape of Python's standard compression modules:

    compress(data, level=9, threads=0, *, extreme=False)
                                          one complete stream
    decompress(data, threads=0, small=False)  every stream joined in data
    Compressor, Decompressor              incremental objects
    open(file, mode="rb", ...)            a file object (VQFile), binary or text

Levels 1 to 9 set the block size (100 kB per level).  ``threads`` is the
number of worker threads, 0 meaning every available core; compressed bytes
are the same for any thread count.  ``small=True`` decodes in low memory
(2.5 bytes per block position instead of 4, about half as fast, in the
calling thread), as the program's -s does.  Every call releases the GIL while it
works, so several threads can compress or decompress at the same time on
different objects.

Errors of the data raise ``VQError`` (an ``OSError``) whose message starts
with the name of the result, for example ``"DATA_ERROR: ..."``; its
``code`` and ``name`` attributes hold the result as a number and a name.
Truncated input raises ``VQEOFError``, which is also an ``EOFError``.
"""

from ._vqpak import (
    LIBRARY_VERSION,
    Compressor,
    Decompressor,
    VQEOFError,
    VQError,
    VQMemoryError,
    compress,
    error_for as _error_for,
)
from . import _vqpak
from ._file import VQFile, open

# The library's version text is "x.y.z, date"; the package is released
# with the library it is built from, so its version is that x.y.z.
__version__ = LIBRARY_VERSION.split(",", 1)[0]

__all__ = [
    "LIBRARY_VERSION",
    "Compressor",
    "Decompressor",
    "VQEOFError",
    "VQError",
    "VQFile",
    "VQMemoryError",
    "compress",
    "decompress",
    "open",
]

# Result codes, as found in VQError.code.
DATA_ERROR = _vqpak.DATA_ERROR
DATA_ERROR_MAGIC = _vqpak.DATA_ERROR_MAGIC
MEM_ERROR = _vqpak.MEM_ERROR
UNEXPECTED_EOF = _vqpak.UNEXPECTED_EOF


def decompress(data, threads=0, small=False):
    """Decompress data, which may hold several joined streams.

    The streams' outputs are joined.  Bytes after the last stream that do
    not start another stream (its header does not match) are ignored, as
    long as at least one stream came before them; a damaged stream raises
    VQError wherever it is, and a stream cut short raises VQEOFError.
    Empty data give b"".  One decoder serves every stream, so many tiny
    streams cost no more than one stream of the same blocks.
    """
    return _vqpak.decompress(data, threads, small)
