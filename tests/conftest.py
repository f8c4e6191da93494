import os
import sys

import pytest

# The models live beside the tests; make them importable as plain modules.
sys.path.insert(0, os.path.dirname(__file__))

import sketch_model  # noqa: E402


@pytest.fixture(scope="session")
def model_cache():
    """Round seeds are slow to draw in Python; share models across tests."""
    cache = {}

    def get(size=128, seed=42):
        key = (size, seed)
        if key not in cache:
            cache[key] = sketch_model.Sketcher(size, seed)
        return cache[key]

    return get
