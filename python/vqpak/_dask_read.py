"""Placeholder: split reading on a Dask cluster (being built)."""
