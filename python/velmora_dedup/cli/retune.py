"""``velmora-dedup retune``: the command line of deciding a finished run again."""

from __future__ import annotations

import argparse

from velmora_dedup.cli.common import (
    add_progress_arguments,
    add_version,
    log,
    print_outputs,
    print_report,
    progress_of,
)
from velmora_dedup.config.dedup import CLUSTER_MODES, KEEP_RULES
from velmora_dedup.errors import RetuneError
from velmora_dedup.passes.common import run_command
from velmora_dedup.passes.retune import (
    decide,
    decide_fixed,
    decision_counts,
    largest,
    load_run,
    recall_warning,
    retune_summary,
    reviewed,
    write_outputs,
)
from velmora_dedup.results.run import RunResult
from velmora_dedup.results.stages import StageTimer


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velmora-dedup retune",
        description="Decide a finished run again at another threshold, cluster rule or keep "
        "rule, from the candidates it kept: no document is read and no sketch computed.",
        epilog="The answer is that of a run with the same banding as the saved one "
        "(--bands of the saved run) at the new threshold. RUN_DIR is not changed.",
    )
    p.add_argument("run_dir", metavar="RUN_DIR", help="the --output-dir of a finished local run")
    p.add_argument(
        "--threshold",
        type=float,
        default=None,
        help="the new threshold, from the run's candidates floor (its candidates_floor) up, "
        "below 1; required unless --decisions is given (then default: the run's)",
    )
    p.add_argument(
        "--decisions",
        metavar="FILE",
        default=None,
        help="a reviewer's decisions (typically RUN_DIR/decisions.jsonl): a document "
        "decided keep is kept, one decided remove is removed for its most similar kept "
        "candidate, the others are decided by the rule given those; an id the run does "
        "not have refuses the file",
    )
    p.add_argument("--cluster", choices=CLUSTER_MODES, default=None, help="default: the run's")
    p.add_argument(
        "--keep",
        choices=KEEP_RULES,
        default=None,
        help="default: the run's; longest and field need a run made with that rule",
    )
    p.add_argument("-o", "--output-dir", required=True, help="where the new outputs go")
    p.add_argument("--jsonl", action="store_true", help="also write the tables as JSON Lines")
    p.add_argument(
        "--write-deduplicated",
        action="store_true",
        help="write the kept documents in their input format under deduplicated/ "
        "(reads the inputs again, only to copy them); records that are no documents are "
        "copied as they are, in their place",
    )
    p.add_argument(
        "--drop-bad",
        action="store_true",
        help="with --write-deduplicated: leave the records that are no documents out",
    )
    p.add_argument("--top", type=int, default=10, help="largest clusters to print (default 10)")
    add_progress_arguments(p, "print nothing but warnings and errors")
    add_version(p)
    return p


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.top < 0:
        parser.error("--top must not be negative")
    if args.threshold is None and args.decisions is None:
        parser.error("--threshold is required (or --decisions, to retune at the run's own)")
    if (
        args.threshold is not None and not 0.0 < args.threshold < 1.0
    ):  # (NaN too) as a run's --threshold
        parser.error(f"--threshold must lie strictly between 0 and 1, not {args.threshold:g}")
    if args.drop_bad and not args.write_deduplicated:
        parser.error("--drop-bad needs --write-deduplicated")
    timer = StageTimer()
    done = {}

    # Loading and deciding read no document and are checks as much as work (their
    # refusals, and those of --output-dir, stay one line): writing is the stage
    # shown, once the new directory is taken.
    args.progress = progress_of(args)

    def retune() -> None:
        with timer("load"):
            run = done["run"] = load_run(args.run_dir)
            if args.threshold is None:
                args.threshold = float(run.summary["threshold"])
            review = None
            if args.decisions is not None:
                review = reviewed(run.clusters["id"], args.decisions)
        with timer("decide"):
            try:
                decision = done["decision"] = decide(run, args.threshold, args.cluster, args.keep)
            except RetuneError as error:
                # what decide refuses is a --threshold or --keep this run cannot give:
                # a usage error, as the same refusals are before the run is read
                done["usage"] = str(error)
                return
            counts = None
            if review is not None:
                rule = decision
                decision = done["decision"] = decide_fixed(
                    run, args.threshold, review.fixed, args.cluster, args.keep
                )
                counts = done["decisions"] = decision_counts(review, decision.keep, rule.keep)
        keep = args.keep or run.summary["keep_rule"]
        cluster = args.cluster or run.summary.get("cluster_mode", "representative")
        summary = done["summary"] = retune_summary(run, decision, args, keep, cluster, counts)
        write_outputs(run, decision, args, summary, timer)

    code = run_command(retune)
    if "usage" in done:
        parser.error(done["usage"])
    if code:
        return code
    recall = done["summary"]["retuned_from"]["banding_recall"]
    warning = recall_warning(recall, args.threshold)
    if warning is not None:
        log.warning(warning)
    if args.quiet:
        return code
    run = done["run"]
    print(f"retuned {args.run_dir} (threshold {run.summary['threshold']:g}) at {args.threshold:g}")
    print(
        f"the saved banding ({run.summary['bands']} bands of {run.summary['rows']} rows) finds "
        f"a pair at {args.threshold:g} with probability {recall['probability']:.3f}"
    )
    if "decisions" in done:
        c = done["decisions"]
        print(
            f"applied decisions on {c['keep'] + c['remove']} documents ({c['keep']} keep, "
            f"{c['remove']} remove): {c['changed']} documents answered otherwise than by "
            "the rule alone"
        )
    print_report(RunResult(done["summary"], largest(run, done["decision"], args.top)))
    print_outputs(args.output_dir)
    return 0
