"""The fsspec codec "vqx": compressed files wherever fsspec reaches.

Importing this module registers the codec, so that

    fsspec.open("s3://bucket/log.vqx", "rt", compression="vqx")
    fsspec.open("data/log.vqx", "rt", compression="infer")
    dask.bag.read_text("logs/*.vqx")           # one partition per file
    bag.to_textfiles("out/part-*.vqx")
    dask.dataframe.read_csv("t.csv.vqx", compression="vqx", blocksize=None)

read and write through VQFile.  Reading decodes every stream joined in the
file; writing makes one stream, finished when the file is closed.  fsspec
cannot split such a file, so Dask reads it as one partition per file; the
split reading of vqpak.dask.read_text and read_csv is the parallel form.

On a cluster every worker needs the codec too, since the tasks carry
fsspec file objects that name it, and fsspec looks the name up when such an
object is unpickled.  A worker that cannot look it up dies while it takes
the task, and (distributed 2022.12) the scheduler then hands the task to the
restarted worker for ever: the job hangs instead of failing.  Hence:

- register(client) registers the codec here and installs VqpakPlugin on
  every worker of the client's cluster, present and future;
- the codec's name, as fsspec's suffix inference gives it for ".vqx"
  (compression="infer", Dask's default), is an object that imports this
  module again when it is unpickled, so a worker with vqpak installed
  registers the codec itself before fsspec looks the name up;
- the tasks of vqpak.dask carry no fsspec file objects at all: their
  functions live in vqpak's own modules, which register the codec on
  import, and a worker without vqpak fails them with ModuleNotFoundError
  as an ordinary task error.

An explicit compression="vqx" string in a graph of Dask's own (its
read_text or read_csv) is a plain str that nothing of ours can see: such
graphs need register(client) first.
"""

import fsspec.compression
import fsspec.utils

from ._file import VQFile

__all__ = ["NAME", "VqpakPlugin", "register", "register_local"]

_SUFFIX = "vqx"


class _CodecName(str):
    """The codec's name, which registers the codec where it is unpickled.

    fsspec keeps the name an OpenFile was made with and pickles it with the
    file object; unpickling this name imports vqpak.fsspec first.
    """

    __slots__ = ()

    def __reduce__(self):
        return (_codec_name, ())


NAME = _CodecName("vqx")


def _codec_name():
    register_local()
    return NAME


def _open_vqx(infile, mode="rb", **kwargs):
    # fsspec hands over its binary file and the first letter of the mode;
    # VQFile leaves that file open, and fsspec closes it after this one.
    # A VQFile opened for writing finishes its stream when it is closed.
    if kwargs:
        raise TypeError(f"unexpected arguments for the vqx codec: {sorted(kwargs)}")
    return VQFile(infile, mode[:1] or "r")


def register_local():
    """Register the codec "vqx" (and the suffix .vqx) in this process.

    Idempotent.  Any other opener registered under the name before is
    replaced: this one is the codec's own.
    """
    if (fsspec.compression.compr.get(NAME) is _open_vqx
            and fsspec.utils.compressions.get(_SUFFIX) is NAME):
        return
    fsspec.compression.register_compression(NAME, _open_vqx, _SUFFIX, force=True)


try:
    from distributed.diagnostics.plugin import WorkerPlugin as _WorkerPlugin
except ImportError:  # pragma: no cover - fsspec alone, without distributed
    _WorkerPlugin = object


class VqpakPlugin(_WorkerPlugin):
    """Registers the codec on every worker that joins the cluster.

    Pickled by reference, so a worker imports vqpak.fsspec (and so
    registers the codec) as soon as it receives the plugin.
    """

    name = "vqpak-fsspec"

    def setup(self, worker):
        register_local()


def register(client=None):
    """Register the codec here and on every worker of a Dask cluster.

    `client`: a distributed.Client; None takes the current one, if there
    is one (otherwise the codec is registered in this process only).
    Returns the client used, or None.
    """
    register_local()
    if client is None:
        try:
            from distributed import get_client
            client = get_client()
        except (ImportError, ValueError):
            return None
    client.register_worker_plugin(VqpakPlugin(), name=VqpakPlugin.name)
    return client


register_local()
