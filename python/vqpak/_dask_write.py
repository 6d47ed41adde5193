"""Placeholder: one stream written by a Dask cluster (being built)."""
