"""The read-and-sketch stage on several threads: rows written by the workers in input
order, and a corpus of planted exact and near copies answered alike at every thread count."""

import json
import random
import threading
from dataclasses import replace

import numpy as np
import pyarrow.parquet as pq
import pytest

from velmora_dedup.config.dedup import DedupOptions
from velmora_dedup.config.engines import LocalOptions
from velmora_dedup.config.run import RunOptions
from velmora_dedup.engines import local
from velmora_dedup.engines.local import index as local_index
from velmora_dedup.engines.local.read import _InOrder
from velmora_dedup.io import ReadOptions
from velmora_dedup.store import band_runs

# ---- results written in order by the threads that made them ----------------------------


def test_results_put_out_of_order_from_many_threads_are_written_in_order():
    written = []
    rows = _InOrder(lambda number, value: written.append((number, value)))
    numbers = list(range(400))
    random.Random(2).shuffle(numbers)
    start = threading.Barrier(8)

    def put(part):
        start.wait()
        for n in part:
            rows.put(n, (n, n * n))

    threads = [threading.Thread(target=put, args=(numbers[k::8],)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows.finish()
    assert written == [(n, n * n) for n in range(400)]


def test_a_failed_write_is_raised_to_later_batches_and_nothing_after_it_is_written():
    written = []

    def write(number):
        if number == 2:
            raise OSError(28, "No space left on device")
        written.append(number)

    rows = _InOrder(write)
    rows.put(1, (1,))  # waits for 0
    rows.put(0, (0,))
    with pytest.raises(OSError, match="No space"):
        rows.put(2, (2,))
    with pytest.raises(OSError, match="No space"):
        rows.put(3, (3,))
    with pytest.raises(OSError, match="No space"):
        rows.finish()
    assert written == [0, 1]


# ---- planted copies, one answer at every thread count -----------------------------------

WORDS = [f"w{i}" for i in range(400)]


def _planted(seed: int, n: int = 240):
    """``(texts, first_copy)``: distinct texts, exact copies (case and spacing changed)
    and near copies (a few words changed) of earlier ones; ``first_copy[i]`` the first
    document whose normalised text is document i's, computed from the words."""
    rng = random.Random(seed)
    texts, words_of = [], []
    for i in range(n):
        kind = rng.random() if i else 0.0
        if kind < 0.45:
            words = [rng.choice(WORDS) for _ in range(rng.randrange(6, 40))]
            text = " ".join(words)
        else:
            words = list(words_of[rng.randrange(i)])
            if kind < 0.75:  # an exact copy: the same words, other case and spacing
                text = "  " + "   ".join(words).upper()
            else:  # a near copy
                for _ in range(max(1, len(words) // 12)):
                    words[rng.randrange(len(words))] = rng.choice(WORDS)
                text = " ".join(words)
        texts.append(text)
        words_of.append(tuple(words))
    first = {}
    first_copy = [first.setdefault(w, i) for i, w in enumerate(words_of)]
    return texts, first_copy


def _tables(out):
    return {
        p.name: pq.read_table(p).to_pylist()
        for p in sorted(out.iterdir())
        if p.suffix == ".parquet"
    }


@pytest.mark.parametrize(
    "cluster, keep, index",
    [
        ("representative", "first", "disk"),
        ("representative", "longest", "memory"),
        ("connected", "first", "disk"),
    ],
)
def test_planted_copies_give_one_answer_at_every_thread_count(
    tmp_path, monkeypatch, cluster, keep, index
):
    # Band rows written while reading (a disk index from 10 items on) and spread over
    # several parts each, so that each batch's rows are split on its worker.
    monkeypatch.setattr(local_index, "DISK_FROM_ITEMS", 10)
    monkeypatch.setattr(band_runs, "PART_ROWS", 16)
    splits = []
    real_split = band_runs.BandRuns.split

    def split(self, keys):
        made = real_split(self, keys)
        splits.append(made is not None)
        return made

    monkeypatch.setattr(band_runs.BandRuns, "split", split)
    texts, first_copy = _planted(7)
    path = tmp_path / "docs.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i, text in enumerate(texts):
            f.write(json.dumps({"id": f"d{i}", "text": text}) + "\n")
    copies = sum(1 for i, c in enumerate(first_copy) if c != i)
    answers = {}
    for threads in (1, 2, 4):
        out = tmp_path / f"t{threads}"
        options = RunOptions(
            [str(path)],
            DedupOptions(
                shingle="word",
                min_words=0,
                threshold=0.6,
                cluster=cluster,
                keep=keep,
                threads=threads,
            ),
            ReadOptions(id_field="id", batch_size=7),
            output_dir=str(out),
            progress=False,
            local=LocalOptions(index=index),
        )
        result = local.run(options)
        assert result.summary["exact_duplicates"] == copies
        assert result.summary["local_index"] == index
        # every exact copy is removed: a text is kept once at most, by its first copy
        for i, c in enumerate(first_copy):
            if c != i:
                assert not result.keep[i], i
        answers[threads] = (result, _tables(out))
        if threads > 1:
            one, tables = answers[1]
            assert tables == answers[threads][1]
            for field in ("cluster", "keep", "too_short", "duplicate_of"):
                assert np.array_equal(getattr(one, field), getattr(result, field)), field
    assert answers[1][0].summary["documents_removed"] > copies  # near copies removed too
    assert any(splits) == (index == "disk")  # (band rows in several parts, split by the workers)
    # nor on the batches' size: the corpus in one batch
    out = tmp_path / "one-batch"
    local.run(
        replace(options, read=ReadOptions(id_field="id", batch_size=4096), output_dir=str(out))
    )
    assert _tables(out) == answers[1][1]
