"""Placeholder: vqpak on a Dask cluster (being built)."""
