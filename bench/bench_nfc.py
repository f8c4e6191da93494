"""The cost of composing text (NFC) before it is normalised, per script.

    taskset -c 2 .venv/bin/python bench/bench_nfc.py [--docs 5000] [--rounds 9]

For each sample text (a sentence in English, French, Vietnamese, Russian,
Hindi, Bengali, Korean and Chinese, in NFC, repeated to about 1 KB a
document), the throughput of `text_hashes` (normalise and hash, no sketch) on
one thread, best of ROUNDS, over DOCS copies as a pyarrow string array:

- in NFC: the text as it is, which the native path reads in place after the
  check of each code point that may need composing;
- composed: the same text with a combining mark put first ("e" + U+0301),
  which makes the whole document go through decomposition and composition.

Run it once with the code before a change to the check and once after, on a
pinned core, and compare the "in NFC" column; the second column is what a
corpus in NFD costs. Prints one line per script and writes nothing.
"""

from __future__ import annotations

import argparse
import time
import unicodedata

import pyarrow as pa

from velmora_dedup.text.sketch import text_hashes

SAMPLES = {
    "english": "The quick brown fox jumps over the lazy dog while the cat sleeps on the mat. ",
    "french": "Le garçon élégant a mangé une crème brûlée près de la fenêtre, à côté du château. ",
    "vietnamese": "Tiếng Việt có sáu thanh điệu: ngang, huyền, sắc, hỏi, ngã và nặng trong câu. ",
    "russian": "Съешь же ещё этих мягких французских булок, да выпей чаю с молоком и мёдом. ",
    "hindi": "हिन्दी भारत की राजभाषा है और यह देवनागरी लिपि में लिखी जाती है, पढ़ाई ज़रूरी। ",
    "bengali": "বাংলা ভাষা বাংলাদেশের রাষ্ট্রভাষা এবং ভারতের পশ্চিমবঙ্গের সরকারি ভাষা। ",
    "korean": "한국어는 띄어쓰기를 한다 다람쥐 헌 쳇바퀴에 타고파 키스의 고유조건은 입술끼리. ",
    "chinese": "中文是世界上使用人数最多的语言之一，汉字的历史非常悠久，文化博大精深。",
}


def throughput(texts: list[str], rounds: int) -> float:
    array = pa.array(texts, type=pa.string())
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        text_hashes(array, num_threads=1)
        best = min(best, time.perf_counter() - start)
    return array.nbytes / 1e6 / best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    print(f"{'script':12s} {'in NFC MB/s':>12s} {'composed MB/s':>14s}")
    for name, sentence in SAMPLES.items():
        text = unicodedata.normalize("NFC", sentence * max(1, 1000 // len(sentence.encode())))
        fast = throughput([text] * args.docs, args.rounds)
        slow = throughput(["e\u0301" + text] * args.docs, args.rounds)
        print(f"{name:12s} {fast:12.0f} {slow:14.0f}")


if __name__ == "__main__":
    main()
