"""Word mode on text written without spaces: recall and precision before and after.

    .venv/bin/python bench/bench_cjk.py [--originals 2000] [--copies-per-rate 100]

Two generated corpora, each of ORIGINALS documents of 100 to 500 characters
plus, for every edit rate of 1% to 10%, COPIES_PER_RATE near-copies of
distinct originals with that share of their characters edited (each edit
inserts, deletes or substitutes one character, chosen at random):

- Chinese: words drawn by frequency from the dictionary jieba ships
  (jieba/dict.txt; `pip install -r bench/requirements.txt`), a comma or a
  full stop after every 3 to 8 words;
- Japanese: no installable package ships Japanese words small enough to use
  here, so the words are generated: Han words drawn from the same dictionary
  (one or two characters), runs of 1 to 3 Hiragana after most of them
  (particles, endings), and now and then a Katakana word of 2 to 5 characters
  (a loan word, with the prolonged sound mark), 、 and 。 as in Chinese.

Each corpus runs through velmora-dedup at its defaults (threshold 0.8,
5-grams, 128 slots, estimate confirmation) in three ways:

- word, before: the earlier rule, one word per run of letters. It is run as
  whitespace mode over the text normalised the earlier way (lowercased runs of
  letters and digits joined by spaces), whose shingles are exactly the earlier
  word mode's;
- word, after: word mode as it is now, each Han, kana or Thai letter a word;
- char: character mode (unchanged).

Truth: the planted pairs with at most TRUE_RATE (2%) of their characters
edited; at 5-grams, such a pair keeps a Jaccard of its shingle sets of about
0.8 or more, which a 3% pair no longer does. Recall is the share of those
pairs among the pairs the run confirmed (pairs.parquet); precision the share
of confirmed pairs that are planted at all (a 5% pair found is not a false
one). Recall at each edit rate is printed too. Writes
bench/results/bench_cjk.json.
"""

from __future__ import annotations

import argparse
import importlib.resources
import json
import os
import re
import tempfile
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

from velmora_dedup import cli

RATES = [r / 100 for r in range(1, 11)]
TRUE_RATE = 0.02
HIRAGANA = [chr(c) for c in range(0x3041, 0x3097)]
KATAKANA = [chr(c) for c in range(0x30A1, 0x30FB)]
RUN = re.compile(r"[^\W_]+")


def jieba_words() -> tuple[list[str], np.ndarray]:
    """The dictionary's words of Han characters only, and their cumulative frequencies."""
    path = importlib.resources.files("jieba") / "dict.txt"
    words, freqs = [], []
    with path.open(encoding="utf-8") as f:
        for line in f:
            word, freq, *_ = line.split()
            if all("\u4e00" <= ch <= "\u9fff" for ch in word):
                words.append(word)
                freqs.append(int(freq))
    p = np.cumsum(np.asarray(freqs, dtype=np.float64))
    return words, p / p[-1]


def draw(rng, words, cdf, n: int) -> list[str]:
    # Inverse transform on the cumulative frequencies: rng.choice with p would
    # sum all 350,000 of them again on every call.
    return [words[i] for i in np.searchsorted(cdf, rng.random(n), side="right")]


def chinese_doc(rng, words, cdf) -> str:
    target = int(rng.integers(100, 501))
    out: list[str] = []
    size = 0
    while size < target:
        clause = "".join(draw(rng, words, cdf, int(rng.integers(3, 9))))
        out.append(clause + ("。" if rng.random() < 0.3 else "，"))
        size += len(out[-1])
    return "".join(out)[:target]


def japanese_doc(rng, han, cdf) -> str:
    target = int(rng.integers(100, 501))
    out: list[str] = []
    size = 0
    while size < target:
        parts = []
        for _ in range(int(rng.integers(2, 6))):
            if rng.random() < 0.15:
                n = int(rng.integers(2, 6))
                parts.append(
                    "".join(rng.choice(KATAKANA, n)) + ("ー" if rng.random() < 0.3 else "")
                )
            else:
                parts.append(draw(rng, han, cdf, 1)[0])
            if rng.random() < 0.8:
                parts.append("".join(rng.choice(HIRAGANA, int(rng.integers(1, 4)))))
        out.append("".join(parts) + ("。" if rng.random() < 0.3 else "、"))
        size += len(out[-1])
    return "".join(out)[:target]


def edit(rng, text: str, rate: float, pool: list[str]) -> str:
    chars = list(text)
    for _ in range(max(1, round(rate * len(text)))):
        at = int(rng.integers(0, len(chars)))
        kind = rng.integers(0, 3)
        if kind == 0:
            chars.insert(at, pool[int(rng.integers(0, len(pool)))])
        elif kind == 1 and len(chars) > 1:
            del chars[at]
        else:
            chars[at] = pool[int(rng.integers(0, len(pool)))]
    return "".join(chars)


def corpus(rng, make, pool, originals: int, per_rate: int):
    """Documents as (id, text), and the planted pairs with their edit rates."""
    docs = [(f"o{i}", make()) for i in range(originals)]
    sources = rng.permutation(originals)[: per_rate * len(RATES)]
    planted = {}
    for k, src in enumerate(sources.tolist()):
        rate = RATES[k // per_rate]
        copy_id = f"c{k}"
        docs.append((copy_id, edit(rng, docs[src][1], rate, pool)))
        planted[frozenset((f"o{src}", copy_id))] = rate
    order = rng.permutation(len(docs))  # copies not all at the end
    return [docs[i] for i in order], planted


def earlier_normalise(text: str) -> str:
    return " ".join(RUN.findall(text.lower()))


def run(docs, shingle: str, workdir: Path, name: str) -> set:
    path = workdir / f"{name}.jsonl"
    with path.open("w", encoding="utf-8") as f:
        for doc_id, text in docs:
            f.write(json.dumps({"id": doc_id, "text": text}, ensure_ascii=False) + "\n")
    out = workdir / f"{name}-out"
    args = [str(path), "--id-field", "id", "--shingle", shingle, "--output-dir", str(out)]
    if cli.main([*args, "--quiet"]) != 0:
        raise SystemExit(f"velmora-dedup failed on {name}")
    pairs = pq.read_table(out / "pairs.parquet").to_pylist()
    return {frozenset((r["id_a"], r["id_b"])) for r in pairs}


def scores(found: set, planted: dict) -> dict:
    truth = {pair for pair, rate in planted.items() if rate <= TRUE_RATE + 1e-9}
    by_rate = {}
    for rate in RATES:
        at = [pair for pair, r in planted.items() if r == rate]
        by_rate[f"{round(rate * 100)}%"] = sum(pair in found for pair in at) / len(at)
    return {
        "recall": len(found & truth) / len(truth),
        "precision": len(found & planted.keys()) / len(found) if found else None,
        "confirmed_pairs": len(found),
        "recall_by_edit_rate": by_rate,
    }


def machine() -> str:
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if "model name" in line), "?")
    load = os.getloadavg()
    return f"{cpu}, {os.cpu_count()} cores, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--originals", type=int, default=2000)
    ap.add_argument("--copies-per-rate", type=int, default=100)
    args = ap.parse_args()
    words, cdf = jieba_words()
    weights = np.diff(cdf, prepend=0.0)
    short = [i for i, w in enumerate(words) if len(w) <= 2]
    han = [words[i] for i in short]
    han_cdf = np.cumsum(weights[short])
    han_cdf /= han_cdf[-1]
    han_pool = sorted({ch for w in words for ch in w})
    rng = np.random.default_rng(7)
    languages = {
        "Chinese": (lambda: chinese_doc(rng, words, cdf), han_pool),
        "Japanese": (lambda: japanese_doc(rng, han, han_cdf), han_pool + HIRAGANA + KATAKANA),
    }
    results = {"machine": machine(), "true_rate": TRUE_RATE, "corpora": {}}
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        for language, (make, pool) in languages.items():
            docs, planted = corpus(rng, make, pool, args.originals, args.copies_per_rate)
            earlier = [(i, earlier_normalise(t)) for i, t in docs]
            modes = {
                "word, before": run(earlier, "whitespace", workdir, f"{language}-before"),
                "word, after": run(docs, "word", workdir, f"{language}-after"),
                "char": run(docs, "char", workdir, f"{language}-char"),
            }
            results["corpora"][language] = {"documents": len(docs), "modes": {}}
            for mode, found in modes.items():
                s = scores(found, planted)
                results["corpora"][language]["modes"][mode] = s
                by = " ".join(f"{v:.2f}" for v in s["recall_by_edit_rate"].values())
                precision = "-" if s["precision"] is None else f"{s['precision']:.3f}"
                rows.append(
                    f"| {language} ({len(docs)} docs) | {mode} | {s['recall']:.3f} | "
                    f"{precision} | {s['confirmed_pairs']} | {by} |"
                )
    print(f"Machine: {results['machine']}")
    print("| corpus | mode | recall (<= 2% edits) | precision | pairs | recall at 1% ... 10% |")
    print("| --- | --- | --- | --- | --- | --- |")
    print("\n".join(rows))
    out = Path(__file__).with_name("results") / "bench_cjk.json"
    out.write_text(json.dumps(results, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
