"""Fuzz harness of the native text path (velmora_dedup.sketch_texts, word_counts and
sketch_texts_min_words).

Every input picks a mode, n, size, seed and thread count, a few documents and
one input form: a list of str (lone surrogates, NUL and the odd non-str element
included), a pyarrow string or large_string array (sliced, chunked, with nulls
and bytes that are not UTF-8), or a TextBuffer (any bytes, offsets of any
dtype, also negative, decreasing or past the end). The native result must
equal the pure-Python reference (same sketches, same mask, same word counts;
with a word minimum, the too-short mask of those counts and the empty-set
sketch in its rows),
or the call must raise the documented exception naming the same document:
TypeError for a non-str element or a null, ValueError for bad offsets, bytes
that are not UTF-8 (at the byte Python's decoder names) and a lone surrogate in
a whitespace token (at its character).

    python fuzz/py/fuzz_text.py [libFuzzer options] [corpus dirs]

(`make fuzz` runs it on the sanitizer build with the checked-in seeds.)
"""

import re
import sys

import atheris
import numpy as np
import pyarrow as pa

with atheris.instrument_imports():
    from velmora_dedup.text import sketch

from velmora_dedup import TextBuffer, sketch_texts, word_counts

SIZES = (1, 2, 8, 16, 64)
SEEDS = (0, 42, 2**64 - 1)
MODES = ("word", "char", "whitespace")
FORMS = ("list", "arrow", "buffer")

# Code point pools, so that the characters the text path treats specially
# turn up often: (first, last) ranges or explicit lists.
POOLS = (
    [ord(c) for c in "aZq09 \t\n_.-'"],
    (0x00, 0x7F),  # ASCII, NUL and control characters included
    (0x80, 0xFF),  # Latin-1: the one-byte str kind
    # Lowercase specials: dotted capital I (two code points), capital and
    # small sigmas with case-ignorable neighbours (apostrophe, soft hyphen,
    # combining acute), Kelvin and Ohm signs, letters whose lowercase has
    # another UTF-8 length, capital sharp s.
    [0x130, 0x3A3, 0x3C3, 0x3C2, 0x391, 0x27, 0xAD, 0x301, 0x345, 0x212A, 0x2126, 0x23A, 0x23E]
    + [0x2C6F, 0x1E9E, 0x10400, 0x1E900],
    (0x300, 0x36F),  # combining marks
    # Whitespace beyond ASCII, and the separators str.split() knows.
    [0x0B, 0x0C, 0x1C, 0x1D, 0x1E, 0x1F, 0x85, 0xA0, 0x1680, 0x2000, 0x2007, 0x200A, 0x2028]
    + [0x2029, 0x202F, 0x205F, 0x3000, 0x200B, 0x180E],
    (0xD800, 0xDFFF),  # lone surrogates
    (0x0100, 0xFFFF),  # every script of the BMP
    (0x10000, 0x10FFFF),  # astral planes
)


def consume_text(fdp, max_len):
    chars = []
    for _ in range(fdp.ConsumeIntInRange(0, max_len)):
        pool = POOLS[fdp.ConsumeIntInRange(0, len(POOLS) - 1)]
        if isinstance(pool, tuple):
            chars.append(chr(fdp.ConsumeIntInRange(*pool)))
        else:
            chars.append(chr(pool[fdp.ConsumeIntInRange(0, len(pool) - 1)]))
    return "".join(chars)


def consume_bytes(fdp, max_len):
    """UTF-8 of generated text (surrogates encoded as the three bytes Python's
    decoder refuses), sometimes cut short or with a byte changed, or raw bytes."""
    how = fdp.ConsumeIntInRange(0, 3)
    if how == 3:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, max_len))
    raw = bytearray(consume_text(fdp, max_len).encode("utf-8", "surrogatepass"))
    if how == 1 and raw:
        del raw[fdp.ConsumeIntInRange(0, len(raw) - 1) :]
    elif how == 2 and raw:
        raw[fdp.ConsumeIntInRange(0, len(raw) - 1)] = fdp.ConsumeIntInRange(0, 255)
    return bytes(raw)


class Refusal:
    """What the native call must raise instead of returning."""

    def __init__(self, kind, pattern):
        self.kind = kind
        self.pattern = pattern


def decode_all(docs):
    """The strs of UTF-8 documents, or the refusal of the first that does not decode."""
    out = []
    for i, raw in enumerate(docs):
        try:
            out.append(raw.decode("utf-8"))
        except UnicodeDecodeError as e:
            return Refusal(ValueError, rf"texts\[{i}\] is not valid UTF-8 \(at byte {e.start} ")
    return out


# ---- input forms: each returns (the batch, its documents as str or a Refusal) ----


def list_form(fdp, n):
    texts = [consume_text(fdp, 24) for _ in range(n)]
    if n and fdp.ConsumeIntInRange(0, 15) == 0:
        i = fdp.ConsumeIntInRange(0, n - 1)
        bad = (None, b"bytes", 3, bytearray(b"x"))[fdp.ConsumeIntInRange(0, 3)]
        texts[i] = bad
        return texts, Refusal(TypeError, rf"texts\[{i}\] is ")
    if fdp.ConsumeBool():
        texts = tuple(texts)
    return texts, list(texts)


def arrow_chunk(fdp, n, large, start):
    """A sliced pyarrow array of n documents from raw buffers (no UTF-8 check),
    its documents' bytes and the batch position of its first null."""
    lead = fdp.ConsumeIntInRange(0, 2)
    docs = [consume_bytes(fdp, 16) for _ in range(lead + n)]
    nulls = [fdp.ConsumeIntInRange(0, 9) == 0 for _ in docs]
    offsets = np.cumsum([0] + [len(d) for d in docs]).astype(np.int64 if large else np.int32)
    validity = None
    if any(nulls):
        bits = np.packbits(np.array([not x for x in nulls], dtype=np.uint8), bitorder="little")
        validity = pa.py_buffer(bits.tobytes())
    array = pa.Array.from_buffers(
        pa.large_string() if large else pa.string(),
        len(docs),
        [validity, pa.py_buffer(offsets.tobytes()), pa.py_buffer(b"".join(docs))],
    ).slice(lead, n)
    kept = nulls[lead:]
    first_null = start + kept.index(True) if any(kept) else None
    return array, docs[lead:], first_null


def arrow_form(fdp, n):
    large = fdp.ConsumeBool()
    if not fdp.ConsumeBool():
        array, docs, first_null = arrow_chunk(fdp, n, large, 0)
    else:
        cut = fdp.ConsumeIntInRange(0, n)
        a, docs_a, null_a = arrow_chunk(fdp, cut, large, 0)
        b, docs_b, null_b = arrow_chunk(fdp, n - cut, large, cut)
        array = pa.chunked_array([a, b], type=a.type)
        docs = docs_a + docs_b
        first_null = null_a if null_a is not None else null_b
    if first_null is not None:
        return array, Refusal(TypeError, rf"texts\[{first_null}\] is null")
    return array, decode_all(docs)


def buffer_form(fdp, n):
    docs = [consume_bytes(fdp, 24) for _ in range(n)]
    pad = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 3))
    data = pad + b"".join(docs) + fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 3))
    offsets = [len(pad)]
    for d in docs:
        offsets.append(offsets[-1] + len(d))
    refusal = None
    corrupt = fdp.ConsumeIntInRange(0, 7)
    if corrupt == 0:  # any offset moved anywhere, negative or past the end included
        k = fdp.ConsumeIntInRange(0, n)
        offsets[k] = fdp.ConsumeIntInRange(-3, len(data) + 3)
    elif corrupt == 1:  # two documents overlap or sit in any order
        for k in range(n + 1):
            offsets[k] = fdp.ConsumeIntInRange(0, len(data))
    if offsets[0] < 0:
        refusal = Refusal(ValueError, r"offsets\[0\] = -\d+ is negative")
    else:
        bad = [k for k in range(1, n + 1) if offsets[k] < offsets[k - 1]]
        if bad:
            k = bad[0]
            refusal = Refusal(
                ValueError, rf"offsets\[{k}\] = -?\d+ is less than offsets\[{k - 1}\]"
            )
        elif offsets[-1] > len(data):
            refusal = Refusal(ValueError, rf"offsets\[{n}\] = \d+ is past the end")
    dtype = (np.int32, np.int64, np.uint32, np.uint64, None)[fdp.ConsumeIntInRange(0, 4)]
    if dtype is not None and (np.dtype(dtype).kind == "u" and min(offsets) < 0):
        dtype = np.int64
    off = offsets if dtype is None else np.array(offsets, dtype=dtype)
    raw = data
    holder = fdp.ConsumeIntInRange(0, 4)
    if holder == 1:
        data = bytearray(data)
    elif holder == 2:
        data = memoryview(data)
    elif holder == 3:
        data = np.frombuffer(data, dtype=np.uint8)
    elif holder == 4:
        data = pa.py_buffer(data)
    buf = TextBuffer(data, off)
    if refusal is not None:
        return buf, refusal
    return buf, decode_all([raw[offsets[k] : offsets[k + 1]] for k in range(n)])


def surrogate_refusal(texts):
    """A lone surrogate kept in a whitespace token has no UTF-8 form."""
    for i, text in enumerate(texts):
        for j, c in enumerate(text):
            if 0xD800 <= ord(c) <= 0xDFFF:
                return Refusal(
                    ValueError,
                    rf"texts\[{i}\] holds the lone surrogate U\+{ord(c):04X} at character {j},",
                )
    return None


def expect_refusal(call, refusal, what):
    try:
        result = call()
    except refusal.kind as e:
        assert re.match(refusal.pattern, str(e)), (what, refusal.pattern, str(e))
        return
    raise AssertionError((what, "no refusal", refusal.pattern, result))


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    mode = MODES[fdp.ConsumeIntInRange(0, 2)]
    ngram = fdp.ConsumeIntInRange(1, 6)
    size = SIZES[fdp.ConsumeIntInRange(0, len(SIZES) - 1)]
    seed = SEEDS[fdp.ConsumeIntInRange(0, len(SEEDS) - 1)]
    threads = fdp.ConsumeIntInRange(0, 2)
    form = FORMS[fdp.ConsumeIntInRange(0, 2)]
    n = fdp.ConsumeIntInRange(0, 6)
    batch, texts = (list_form, arrow_form, buffer_form)[FORMS.index(form)](fdp, n)

    def native_sketch():
        return sketch_texts(
            batch, num_perm=size, seed=seed, ngram=ngram, shingle=mode, num_threads=threads
        )

    def native_counts():
        return word_counts(batch, shingle=mode, num_threads=threads)

    if isinstance(texts, Refusal):
        expect_refusal(native_sketch, texts, ("sketch_texts", form))
        expect_refusal(native_counts, texts, ("word_counts", form))
        return

    want_counts = sketch.reference_word_counts(texts, mode=mode)
    got_counts = native_counts()
    assert got_counts.dtype == np.int64 and got_counts.tolist() == want_counts.tolist(), (
        "word_counts",
        texts,
        got_counts,
        want_counts,
    )

    refusal = surrogate_refusal(texts) if mode == "whitespace" else None
    if refusal is not None:
        try:
            sketch.reference_sketch_texts(texts, size=size, seed=seed, ngram=ngram, mode=mode)
        except UnicodeEncodeError:
            pass
        else:
            raise AssertionError(("the reference sketched a lone surrogate", texts))
        expect_refusal(native_sketch, refusal, ("sketch_texts", form))
        return

    want, want_mask = sketch.reference_sketch_texts(
        texts, size=size, seed=seed, ngram=ngram, mode=mode
    )
    got, got_mask = native_sketch()
    assert got.dtype == np.uint64 and got.shape == (n, size), (got.dtype, got.shape)
    assert got_mask.dtype == np.bool_ and got_mask.tolist() == want_mask.tolist(), (
        "mask",
        texts,
        got_mask,
        want_mask,
    )
    assert np.array_equal(got, want), ("sketches", mode, ngram, size, seed, texts)
    # The too-short rule in the sketching pass: the mask is the word counts'
    # verdict, a too-short row is the empty-set sketch, every other row as above.
    min_words = fdp.ConsumeIntInRange(0, 4)
    got3, has3, short = sketch.sketch_texts_min_words(
        batch,
        min_words=min_words,
        num_perm=size,
        seed=seed,
        ngram=ngram,
        shingle=mode,
        num_threads=threads,
    )
    want_short = (want_counts < min_words) | (want_counts == 0)  # no word: too short
    assert short.tolist() == want_short.tolist(), ("too_short", min_words, texts, short)
    assert has3.tolist() == (want_mask & ~want_short).tolist(), ("has_shingles", min_words, texts)
    empty, _ = sketch.reference_sketch_texts([""], size=size, seed=seed, ngram=ngram, mode=mode)
    expected = np.where(want_short[:, None], empty, want)
    assert np.array_equal(got3, expected), ("min_words sketches", min_words, mode, texts)
    if form != "list":
        # The reference reads the other forms itself too.
        again, _ = sketch.reference_sketch_texts(
            batch, size=size, seed=seed, ngram=ngram, mode=mode
        )
        assert np.array_equal(again, want), ("reference of the batch", form, texts)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
