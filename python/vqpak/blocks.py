"""Placeholder: the block layer (being built)."""
