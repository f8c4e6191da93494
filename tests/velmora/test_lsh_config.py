"""LSH construction, configuration, reserve, clear and the registered surface."""

import numpy as np
import pytest

import lsh_model
from Velmora import LSH


@pytest.mark.parametrize(
    "num_perm, num_bands, band_size",
    [(128, 32, 4), (128, 128, 1), (128, 1, 128), (6, 3, 2)],
)
def test_shape_properties(num_perm, num_bands, band_size):
    lsh = LSH(num_perm, num_bands)
    assert (lsh.num_perm, lsh.num_bands, lsh.band_size, lsh.num_threads) == (
        num_perm,
        num_bands,
        band_size,
        0,
    )


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0, 4), {}, "num_perm and num_bands must be > 0"),
        ((4, 0), {}, "num_perm and num_bands must be > 0"),
        ((0, 0), {"num_threads": 5}, "num_perm and num_bands must be > 0"),
        ((128, 3), {}, "num_perm must be divisible by num_bands"),
        ((2, 4), {}, "num_perm must be divisible by num_bands"),
        ((128, 3), {"num_threads": 5}, "num_perm must be divisible by num_bands"),
        ((128, 32), {"num_threads": 2}, "OpenMP support is disabled; num_threads must be 0 or 1"),
    ],
)
def test_constructor_rejects_bad_values_in_order(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        LSH(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((-1, 4), {}),
        ((128.0, 4), {}),
        ((128, 4), {"seed": -1}),
        ((128, 4), {"seed": 1 << 64}),
        ((128, 4), {"num_threads": 1 << 31}),
        ((128, 4), {"num_threads": 0.5}),
    ],
)
def test_constructor_rejects_unconvertible_arguments(args, kwargs):
    with pytest.raises(TypeError):
        LSH(*args, **kwargs)


def test_arguments_by_keyword_and_seed_range():
    lsh = LSH(num_perm=16, num_bands=4, seed=(1 << 64) - 1, num_threads=1)
    assert (lsh.num_perm, lsh.num_bands, lsh.num_threads) == (16, 4, 1)


@pytest.mark.parametrize("given, stored", [(1, 1), (0, 0), (-7, 0)])
def test_thread_count_is_stored_clamped(given, stored):
    assert LSH(128, 32, num_threads=given).num_threads == stored
    lsh = LSH(128, 32, num_threads=1 - stored)
    lsh.set_num_threads(given)
    assert lsh.num_threads == stored


def test_set_num_threads_refuses_more_than_one():
    lsh = LSH(128, 32, num_threads=1)
    with pytest.raises(
        ValueError, match=r"^OpenMP support is disabled; num_threads must be 0 or 1$"
    ):
        lsh.set_num_threads(5)
    assert lsh.num_threads == 1
    with pytest.raises(TypeError):
        lsh.set_num_threads(1.0)


def test_properties_are_read_only():
    lsh = LSH(8, 2)
    for name in ("num_perm", "num_bands", "band_size", "num_threads"):
        with pytest.raises(AttributeError):
            setattr(lsh, name, 1)


def random_rows(rng, n, num_perm, alphabet):
    return rng.integers(0, alphabet, size=(n, num_perm), dtype=np.uint64)


@pytest.mark.parametrize("count", [0, 1, 2, 3, 7, 1000])
def test_reserve_keeps_contents(count):
    rng = np.random.default_rng(1)
    data = random_rows(rng, 40, 8, 3)
    lsh = LSH(8, 4)
    lsh.insert(data)
    before = lsh.query(data)
    lsh.reserve(count)
    assert lsh.query(data) == before
    # Reserving on an empty index changes no result either.
    fresh = LSH(8, 4)
    fresh.reserve(count)
    fresh.insert(data)
    assert fresh.query(data) == before


def test_reserve_refuses_negative_count():
    with pytest.raises(TypeError):
        LSH(8, 2).reserve(-1)


def test_clear_forgets_rows_and_restarts_ids():
    model = lsh_model.Model(8, 2)
    rows = [[i, i, 1, 2, 3, 4, 5, 6] for i in range(5)]
    lsh = LSH(8, 2)
    lsh.insert(rows)
    model.insert(rows)
    lsh.clear()
    model.clear()
    assert lsh.query(np.array(rows, dtype=np.uint64)) == [[] for _ in rows]
    # Ids restart at 0; the second band is shared by all rows, so every id shows.
    lsh.insert([rows[3]])
    model.insert([rows[3]])
    assert lsh.query(rows[0]) == model.query(rows[0]) == [0]
    assert (lsh.num_perm, lsh.num_bands, lsh.band_size) == (8, 2, 4)


def test_registration_order_and_docstrings():
    members = [k for k in vars(LSH) if k == "__init__" or not k.startswith("__")]
    assert [m for m in members if m != "_pybind11_conduit_v1_"] == [
        "__init__",
        "num_threads",
        "set_num_threads",
        "reserve",
        "clear",
        "insert",
        "query",
        "duplicates",
        "insert_and_query_duplicates",
        "num_perm",
        "num_bands",
        "band_size",
    ]
    assert LSH.__doc__ is None
    assert LSH.num_threads.__doc__ == "Configured OpenMP thread count (0 means auto)"
    assert not LSH.num_perm.__doc__ and not LSH.num_bands.__doc__ and not LSH.band_size.__doc__
    expected = {
        "__init__": (
            "(self: Velmora.LSH, num_perm:",
            "seed: ",
            "= 11400714819323198485, num_threads:",
            "Initialize band-parallel LSH (num_threads<=0 uses OpenMP default)",
        ),
        "set_num_threads": (
            "(self: Velmora.LSH, num_threads:",
            "Update the OpenMP thread count (<=0 means auto, requires OpenMP for >1)",
        ),
        "reserve": (
            "(self: Velmora.LSH, expected_num_items:",
            "Reserve internal capacity for expected number of items",
        ),
        "clear": ("(self: Velmora.LSH) -> None", "Clear all tables and reset state"),
        "query": (
            "(self: Velmora.LSH, input: object, format: object = None) -> object",
            "Query candidates.\n  1D array or iterable \u2192 single query \u2192 list[int]\n"
            "  2D array + format=None \u2192 batch query \u2192 list[list[int]]\n"
            "  2D array + format='csr' \u2192 batch CSR \u2192 (flat, indptr)\n",
        ),
        "duplicates": (
            "(self: Velmora.LSH, data:",
            "self_start:",
            "= 0) ->",
            "Batch query returning duplicate flags as uint8 for self-query batches",
        ),
    }
    for name, parts in expected.items():
        doc = getattr(LSH, name).__doc__
        assert doc.startswith(name + "("), name
        for part in parts:
            assert part in doc, (name, part)


@pytest.mark.parametrize(
    "name, docs",
    [
        (
            "insert",
            [
                "Insert from 2D NumPy ndarray (uint64) with zero/low-copy",
                "Insert from list of NumPy arrays (uint64, length t)",
                "Insert from list of Python lists (copied once into a temporary buffer)",
            ],
        ),
        (
            "insert_and_query_duplicates",
            [
                "Insert a 2D uint64 sketch matrix and return duplicate flags for the inserted rows",
                "Insert a list of uint64 sketch rows and return duplicate flags for the inserted rows",
                "Insert Python integer rows and return duplicate flags for the inserted rows",
            ],
        ),
    ],
)
def test_overloads_listed_in_order(name, docs):
    doc = getattr(LSH, name).__doc__
    heads = [
        f"1. {name}(self: Velmora.LSH, data: ",
        f"2. {name}(self: Velmora.LSH, rows: list)",
        f"3. {name}(self: Velmora.LSH, rows: object)",
    ]
    positions = []
    for head, text in zip(heads, docs, strict=False):
        positions += [doc.index(head), doc.index(text)]
    assert positions == sorted(positions)
