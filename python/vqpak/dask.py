"""vqpak on a Dask cluster.

    compress(src, dst, level=9, blocksize="64MiB")   one file into one stream,
                                                     the bytes of `vqpak -LEVEL`
    to_vqx(bag_or_dataframe, path)                   a collection into one file
"""

from ._dask_write import compress, to_vqx  # noqa: F401
