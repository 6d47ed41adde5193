"""Placeholder: the fsspec codec "vqx" (being built)."""
