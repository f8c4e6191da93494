"""A local run: the engine's stages, in turn, in a work directory of its own.

Read and sketch (:mod:`.read`), the band index (:mod:`.index`), which documents
are kept (:mod:`.decide`), the candidates kept for retuning (:mod:`.candidates`),
then the outputs and the saved index (:mod:`.outputs`), committed last.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from dataclasses import dataclass

from velmora_dedup.config.run import RunOptions
from velmora_dedup.decide import pipeline
from velmora_dedup.engines.local.candidates import _kept_candidates
from velmora_dedup.engines.local.corpus import _Corpus
from velmora_dedup.engines.local.decide import _Answer, _connected, _representative
from velmora_dedup.engines.local.index import (
    _band_keys,
    _disk_items,
    _Items,
    _keeps_candidates,
    _LoopBands,
    _on_disk,
)
from velmora_dedup.engines.local.outputs import _largest, _save, _stages, _summary, _write_outputs
from velmora_dedup.engines.local.read import _input_bytes, _read_and_sketch, _spills
from velmora_dedup.errors import InputChangedError, RunError, SavedIndexError
from velmora_dedup.io.base import Source
from velmora_dedup.io.fingerprints import RECORD as INPUT_RECORD
from velmora_dedup.io.fingerprints import InputRecorder
from velmora_dedup.io.locks import RunMark, remove_stale
from velmora_dedup.io.problems import Problems, flags_of
from velmora_dedup.io.progress import Progress
from velmora_dedup.io.stdin import StdinSpool
from velmora_dedup.io.writers import DEDUP, snapshot_sources, staging, write_summary
from velmora_dedup.results.resources import peak_rss_mb
from velmora_dedup.results.run import RunResult, open_inputs
from velmora_dedup.results.stages import StageTimer
from velmora_dedup.store.saved import SavedIndex, check_save_target, load_index

WORK_PREFIX = "velmora-dedup-"


@dataclass
class _Run:
    """What every stage of a run is given: its options, inputs, saved index and clock."""

    options: RunOptions
    documents: object  # documents held in memory instead of sources (see run), or None
    timer: StageTimer
    problems: Problems
    choice: object  # the banding (pipeline.band_choice)
    saved: SavedIndex | None
    sources: list[Source]

    @property
    def n_saved(self) -> int:
        return len(self.saved) if self.saved is not None else 0


def run(options: RunOptions, documents=None, arrays: bool = True) -> RunResult:
    """Deduplicate ``options.inputs``; write the outputs when ``output_dir`` is set.

    ``arrays`` False leaves the per-document arrays of the result out (the
    command has them in its output files): spelt out for every document they
    would cost more than the run's own answer, held per removed document.

    ``documents`` replaces the inputs by documents held in memory: an object with
    ``sources`` (one :class:`Source` standing for them) and ``batches(read, problems)``
    (their :class:`DocBatch` es, in order, as often as asked), as
    :func:`velmora_dedup.deduplicate` passes them.
    """
    work = _work_dir(options)
    mark = None
    corpus = None
    spool = None
    try:
        mark = RunMark(work)
        if documents is None:
            # standard input, read once into the work directory, is then a file like any
            spool = StdinSpool(options.inputs, options.read, work)
        r = _begin(options, documents, spool.inputs if spool is not None else options.inputs)
        timer = r.timer
        with staging(options.output.output_dir) as stage:
            recorder, snapshots = _watch_inputs(r, stage)
            corpus, early = _read(r, work)
            r.problems.finish()  # the warnings' tallies, once every input is read
            if documents is None:
                r.problems.check_read(corpus.count, len(r.sources), flags_of(options.read))
            if recorder is not None:
                recorder.start()
            shown = options.output.progress
            with Progress(shown, "candidates", total=corpus.count) as step:
                items, on_disk = _index(r, corpus, early, work)
                step.update(corpus.count)
            decide = _representative if options.dedup.cluster == "representative" else _connected
            with Progress(shown, "decide + keep", total=corpus.count) as step:
                answer = decide(items, corpus, r.saved, options, timer)
                step.update(corpus.count)
            summary = _summary(corpus, r.problems, r.choice, answer, r.n_saved, options)
            summary["local_index"] = "disk" if on_disk else "memory"  # what auto chose
            candidates = _kept_candidates(items, corpus, answer, options, timer, summary)
            del items
            largest = _largest(answer, corpus, r.saved, r.n_saved, options.output.top)
            if stage is not None:
                with timer("write"), Progress(shown, "write", total=corpus.count) as step:
                    _write_outputs(
                        stage.dir,
                        corpus,
                        r.sources,
                        answer,
                        r.saved,
                        options,
                        snapshots,
                        candidates,
                        summary,
                    )
                    step.update(corpus.count)
            # The index is saved before the outputs are committed: a failed or
            # interrupted save then leaves no summary saying the run went well.
            if options.output.save_index:
                with timer("save index"):
                    _save(options, corpus, r.saved, r.choice)
            if stage is not None:
                _commit(r, stage, recorder, corpus, summary)
        summary["stages"] = _stages(timer, corpus)
        summary["peak_rss_mb"] = peak_rss_mb()
        return _result(summary, largest, answer, corpus, arrays)
    except InputChangedError as error:
        raise RunError(str(error)) from None
    finally:
        if spool is not None:
            spool.close()
        _clean_up(options, work, mark, corpus)


def _begin(options: RunOptions, documents, inputs: list[str]) -> _Run:
    """The run's checks, saved index and inputs, before any work is done."""
    timer = StageTimer()
    problems = Problems(strict=options.strict)
    choice = pipeline.band_choice(options.dedup)
    if options.output.save_index:
        check_save_target(options.output.save_index)  # before the work, not after it
    saved = _open_saved(options) if options.output.against else None

    if documents is not None:
        sources = documents.sources
    else:
        sources = open_inputs(inputs, options.read, problems)
    return _Run(options, documents, timer, problems, choice, saved, sources)


def _open_saved(options: RunOptions) -> SavedIndex:

    d = options.dedup
    try:
        # ids are read as needed and band rows found by search: the index is never
        # loaded whole
        return load_index(
            options.output.against,
            {"size": d.num_perm, "seed": d.seed, "shingle": d.shingle, "ngram": d.ngram},
            lazy=True,
        )
    except SavedIndexError as error:
        raise RunError(str(error)) from None


def _work_dir(options: RunOptions) -> str:
    """A new work directory for the run, once those of dead runs are gone."""
    # Work directories of runs that were killed (SIGKILL, power loss) could not remove
    # themselves; each is marked with its run's pid, and only dead runs' ones go.
    work_parent = options.local.work_dir or tempfile.gettempdir()
    remove_stale(work_parent, WORK_PREFIX)
    return tempfile.mkdtemp(prefix=WORK_PREFIX, dir=options.local.work_dir)


def _watch_inputs(r: _Run, stage) -> tuple[InputRecorder | None, dict | None]:
    """``(recorder, snapshots)`` of the inputs, taken before the first read: a file
    changed at any time after this is caught when its deduplicated copy is written."""
    # What later re-reads of the inputs check them against (sizes and times
    # now, the hashes once they are read).
    recorder = InputRecorder(r.sources) if stage is not None and r.documents is None else None
    snapshots = None
    if r.options.output.write_deduplicated:
        # (the same looks: one request per file at a URL, not two)
        snapshots = recorder.snapshots() if recorder else snapshot_sources(r.sources)
    return recorder, snapshots


def _read(r: _Run, work: str) -> tuple[_Corpus, _LoopBands]:
    """The corpus read and sketched, and the disk index's band rows written meanwhile
    where the run is judged to take it."""
    # (None: the documents are held in memory, or some input has no size here)
    size = _input_bytes(r.sources) if r.documents is None else None
    spill = _spills(r.options, size)
    early = _LoopBands(r.options, size, r.n_saved, r.choice, work)
    try:
        corpus = _read_and_sketch(
            r.sources, r.options, r.problems, work, r.timer, r.documents, spill=spill, bands=early
        )
    except BaseException:
        early.drop()
        raise
    return corpus, early


def _index(r: _Run, corpus: _Corpus, early: _LoopBands, work: str) -> tuple[_Items, bool]:
    """``(items, on_disk)``: the band index's items, on disk or in memory."""
    keep_candidates = _keeps_candidates(r.options)
    on_disk = _on_disk(r.options, corpus.store.count, r.n_saved)
    if not on_disk:
        early.drop()
    bands, slots = r.choice.bands, r.choice.slots
    with r.timer("index"):
        if on_disk:
            return _disk_items(
                corpus, r.saved, bands, slots, work, r.options, keep_candidates, *early.take()
            ), on_disk
        keys, whole = _band_keys(corpus, r.saved, bands, slots, whole=keep_candidates)
        return _Items(keys, corpus.store.count, corpus.store.count, whole=whole), on_disk


def _commit(r: _Run, stage, recorder: InputRecorder | None, corpus: _Corpus, summary: dict):
    """``summary.json`` written and the staged outputs committed: the run's last step."""
    try:
        if recorder is not None:
            summary[INPUT_RECORD] = recorder.entries()
        summary["stages"] = _stages(r.timer, corpus)
        summary["peak_rss_mb"] = peak_rss_mb()
        write_summary(stage, DEDUP, summary)
        stage.commit()
    except BaseException as error:
        if r.options.output.save_index:
            error.add_note(
                f"the index was saved to {r.options.output.save_index}, "
                "the outputs were not committed"
            )
        raise


def _result(summary: dict, largest, answer: _Answer, corpus: _Corpus, arrays: bool) -> RunResult:
    if not arrays:
        return RunResult(summary, largest)
    cluster, dup, similarity, saved_match = answer.part(0, corpus.count)
    return RunResult(
        summary,
        largest,
        cluster,
        answer.keep,
        corpus.too_short,
        (answer.ga, answer.gb, answer.sim),
        saved_match,
        dup,
        similarity,
    )


def _clean_up(options: RunOptions, work: str, mark: RunMark | None, corpus: _Corpus | None):
    if corpus is not None:
        corpus.store.close()
    if mark is not None:
        # A kept work directory loses its mark: it is the user's now, not stale.
        mark.release(remove=options.local.keep_work_dir)
    if options.local.keep_work_dir:
        print(f"work directory kept: {work}", file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)
