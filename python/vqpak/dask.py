"""vqpak on a Dask cluster.

    read_text(urlpath, blocksize="64MiB", ...)   lines of .vqx files, split by blocks
    read_csv(urlpath, blocksize="64MiB", ...)    a dask.dataframe, split the same way
    compress(src, dst, level=9, blocksize="64MiB")   one file into one stream,
                                                     the bytes of `vqpak -LEVEL`
    to_vqx(bag_or_dataframe, path)               a collection into one file

Importing this module registers the fsspec codec "vqx" in this process;
vqpak.fsspec.register(client) registers it on a cluster's workers.
"""

from . import fsspec as _fsspec  # noqa: F401  (registers the codec)
from ._dask_read import read_csv, read_text  # noqa: F401
from ._dask_write import compress, to_vqx  # noqa: F401
