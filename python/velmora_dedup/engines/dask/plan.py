"""What the stages of a Dask run hand each other: the plan of the run and each stage's results.

The results hold Dask collections (on the workers) and the few numbers the
client keeps of them.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from velmora_dedup.decide.banding import BandChoice
from velmora_dedup.engines.dask.kernels import divisions
from velmora_dedup.io.problems import Problems
from velmora_dedup.io.readers import Source
from velmora_dedup.results.run import RunOptions


@dataclass
class _Plan:
    """What every stage of a run needs: its options, the client and the partitions."""

    options: RunOptions
    client: object
    choice: BandChoice
    problems: Problems
    sources: list[Source]
    parts: list[list[Source]]
    width: int  # sketch columns moved with the edges: 0 when nothing is compared
    # the exact copies (COPY_META rows by global id), None without the exact pass
    copies: object = None
    exact_duplicates: int = 0

    @property
    def n_parts(self) -> int:
        return len(self.parts)

    @property
    def divisions(self) -> tuple[int, ...]:
        return divisions(self.n_parts)


@dataclass
class _Sketched:
    """Stage 1's results: on the workers, but for one count per partition."""

    counts: tuple[dict, ...]  # per partition, in input order
    shorts: list  # per partition: a future of its too-short mask
    docs: object  # Dask DataFrame of ids (and sketches) by global id
    keys: object  # Dask DataFrame of band keys by global id
    held: list  # the persisted futures of stage 1, while the sketches are needed

    @property
    def offsets(self) -> np.ndarray:
        """The number of each partition's first document in the whole input."""
        n_docs = np.array([c["documents"] for c in self.counts], dtype=np.int64)
        return np.r_[0, np.cumsum(n_docs)[:-1]].astype(np.int64)

    def drop_sketches(self) -> None:
        # the futures are the workers' only reason to keep the sketches
        self.docs = self.keys = None
        self.held = []


@dataclass
class _Pairs:
    pairs: object  # Dask DataFrame of the compared edges, marked confirmed or not
    candidates: int
    confirmed: int
    rescued: int

    @property
    def confirmed_edges(self):
        return self.pairs[self.pairs["confirmed"]]


@dataclass
class _Clusters:
    # Dask DataFrame of ASSIGNED_META rows: one per document of a component, by gid
    assigned: object
    rounds: int
    count: int  # clusters of two or more
    top: dict[int, int]  # {global id of the kept document: size} of the largest
    ranges: dict[int, tuple[float, float]]  # {same: (least, greatest) similarity}
