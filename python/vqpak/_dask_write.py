"""One .vqx stream written by a Dask cluster: compress() and to_vqx().

Both code runs of blocks on the workers (vqpak.blocks.code_run) and join
them on the client, in order, streaming to the destination.  The client
keeps a window of runs in flight: it writes each run as soon as it and all
before it are done and submits the next, so its memory is a window of
coded runs however large the input is.

The destination is written under a temporary name beside it (the name
with ".<random>.tmp" added) and renamed over it only once the stream is
complete; on any failure the temporary file is removed, so a destination
that exists is always a complete stream (an earlier file of that name is
left as it was).
"""

import contextlib
import uuid

import fsspec
from fsspec.core import url_to_fs

from . import blocks
from ._vqpak import compress as _compress

__all__ = ["compress", "to_vqx"]

# What cut_points reads of the source at a time in the cutting task.
_CUT_PIECE = 16 << 20


def _client(client):
    if client is not None:
        return client
    import distributed
    return distributed.get_client()


def _parse_size(blocksize):
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes
        blocksize = parse_bytes(blocksize)
    if not isinstance(blocksize, int) or isinstance(blocksize, bool) or blocksize <= 0:
        raise ValueError(f"blocksize must be a positive size, not {blocksize!r}")
    return blocksize


def _default_window(client):
    # Two runs per worker thread: one coding, one done and waiting for
    # the runs before it, so no thread waits on the client's writes.
    return max(2, 2 * sum(client.nthreads().values()))


# ---- Writing the destination ---------------------------------------------------


@contextlib.contextmanager
def _replacing(dst):
    """A binary file that becomes `dst` when the block ends normally, and
    is removed when it ends by an exception."""
    fs, path = url_to_fs(dst)
    tmp = f"{path}.{uuid.uuid4().hex[:12]}.tmp"
    try:
        with fs.open(tmp, "wb") as out:
            yield out
        fs.mv(tmp, path)
    except BaseException:
        with contextlib.suppress(Exception):
            if fs.exists(tmp):
                fs.rm(tmp)
        raise


def _in_order(client, submit_all, window, out):
    """Submits `submit_all`'s tasks (a generator of zero-argument functions
    returning a future) at most `window` ahead, and writes each result
    (bytes-producing `out` callback) in submission order."""
    pending = []
    submit = iter(submit_all)
    try:
        for make in submit:
            pending.append(make())
            if len(pending) >= window:
                out(pending.pop(0).result())
        while pending:
            out(pending.pop(0).result())
    except BaseException:
        # A failed run ends the job: nothing after it can be written.
        client.cancel(pending)
        raise


# ---- compress ------------------------------------------------------------------


def _run_starts(src, level, blocksize, piece=_CUT_PIECE):
    """Runs on a worker: the cuts where runs of about `blocksize` input
    bytes start, then the input's end point.  Streams the source, so its
    memory is the cutter's (about 1 MB) plus one piece."""
    starts = [blocks.START]
    with fsspec.open(src, "rb") as f, blocks.Cutter(level) as cutter:
        buf = bytearray(piece)
        view = memoryview(buf)
        while n := f.readinto(view):
            for cut in cutter.scan(view[:n]):
                if cut.offset - starts[-1].offset >= blocksize:
                    starts.append(cut)
        starts.append(cutter.end())
    return starts


def _code_range(src, start, stop, level):
    """Runs on a worker: reads the source's bytes from `start` to `stop`
    alone and codes them into a run."""
    lo = start.offset - start.run_length
    size = stop.offset - lo
    with fsspec.open(src, "rb") as f:
        f.seek(lo)
        data = f.read(size)
    if len(data) != size:
        raise OSError(f"{src}: {size} bytes expected at offset {lo}, {len(data)} read "
                      "(the file changed while it was compressed)")
    return blocks.code_run(data, start, stop, level)


def compress(src, dst, level=9, blocksize="64MiB", client=None, window=None):
    """Compresses the file `src` on the cluster into one stream at `dst`,
    byte for byte what ``vqpak -LEVEL src`` writes.

    `src` and `dst` are fsspec URLs (or local paths).  One task streams
    through `src` to find where blocks start and groups consecutive blocks
    into runs of about `blocksize` input bytes (an int or a Dask size
    string such as "64MiB"; smaller than a block means a run per block).
    Each run is coded by a task that reads only its own byte range of
    `src`; the client joins the runs in order, writing to `dst` as they
    arrive, with at most `window` runs in flight (default: two per worker
    thread).  `client`: the Dask client to use (default: the current one).

    Memory: the cutting task about 1 MB plus a 16 MB read buffer; each
    coding task its run's input (about `blocksize`), its coded bits (a
    little more than the input at worst) and one compression stream's
    memory (about 7.6 MB at level 9); the client up to `window` coded runs.

    A failed task (an unreadable source, a failing run) raises here;
    `dst` is written under a temporary name and renamed at the end, so
    after a failure it is not there (nor replaced) as if complete.
    """
    joiner = blocks.Joiner(level)  # checks the level before any task runs
    blocksize = _parse_size(blocksize)
    client = _client(client)
    starts = client.submit(_run_starts, src, level, blocksize, pure=False).result()
    window = window or _default_window(client)

    def tasks():
        for a, b in zip(starts, starts[1:]):
            yield lambda a=a, b=b: client.submit(_code_range, src, a, b, level, pure=False)

    with _replacing(dst) as out:
        out.write(joiner.begin())
        _in_order(client, tasks(), window, lambda run: out.write(joiner.add(run)))
        out.write(joiner.end())


# ---- to_vqx --------------------------------------------------------------------


def _partition_bytes(part, number, kind, index):
    """A partition as the bytes it contributes to the file."""
    if kind == "frame":
        return part.to_csv(index=index, header=number == 0).encode("utf-8")
    items = list(part)
    if all(isinstance(x, str) for x in items):
        return "".join(items).encode("utf-8")
    if all(isinstance(x, (bytes, bytearray, memoryview)) for x in items):
        return b"".join(items)
    raise TypeError(f"partition {number}: to_vqx takes a bag of str or of bytes")


def _code_partition(part, number, kind, index, level, single_stream):
    data = _partition_bytes(part, number, kind, index)
    if not single_stream:
        # The worker's own thread does the work: threads of the library
        # on top of the cluster's would only compete for the same cores.
        return _compress(data, level, 1)
    with blocks.Cutter(level) as cutter:
        cutter.scan(data)
        end = cutter.end()
    return blocks.code_run(data, blocks.START, end, level)


def _kind_of(collection):
    import dask.bag
    import dask.dataframe
    if isinstance(collection, dask.bag.Bag):
        return "bag"
    if isinstance(collection, (dask.dataframe.DataFrame, dask.dataframe.Series)):
        return "frame"
    raise TypeError("to_vqx takes a dask.bag.Bag or a dask.dataframe DataFrame or "
                    f"Series, not {type(collection).__name__}")


def to_vqx(collection, path, single_stream=True, level=9, client=None, window=None,
           index=False):
    """Writes a bag or dataframe's partitions, in order, to one .vqx file.

    Each partition becomes bytes on its worker: a bag of str its items
    joined as they are and encoded as UTF-8 (lines keep the delimiters
    they have; add them if the items have none), a bag of bytes its items
    joined, a dataframe (or series) its CSV, with the header row in the
    first partition only and no index unless `index` is true, which is
    what vqpak.dask.read_csv and pandas.read_csv read back.

    With `single_stream` the file is one stream: each partition is coded
    as one run on its worker (its blocks end with the partition, so the
    file decodes to the partitions' bytes joined, but is not byte for byte
    the stream of compressing that concatenation in one go), and the
    client joins the runs.  Otherwise each partition is its own complete
    stream and the file is those streams joined, which every reader of
    the format decodes as one output as well.

    Memory: each task one partition's bytes, its coded bits and one
    compression stream's memory (about 7.6 MB at level 9); the client up
    to `window` coded partitions (default: two per worker thread).
    Partitions are computed a window at a time: a collection whose
    partitions share expensive work (a shuffle) should be persisted first.
    A failing partition raises here, and `path` is then not left as if
    complete (see compress).
    """
    kind = _kind_of(collection)
    joiner = blocks.Joiner(level)  # checks the level before any task runs
    client = _client(client)
    window = window or _default_window(client)
    import dask
    parts = collection.to_delayed()
    code = dask.delayed(_code_partition, pure=False)

    def tasks():
        for number, part in enumerate(parts):
            yield lambda number=number, part=part: client.compute(
                code(part, number, kind, index, level, single_stream))

    with _replacing(path) as out:
        if single_stream:
            out.write(joiner.begin())
            _in_order(client, tasks(), window, lambda run: out.write(joiner.add(run)))
            out.write(joiner.end())
        else:
            _in_order(client, tasks(), window, out.write)
