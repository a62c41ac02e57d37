"""Drives the example solver from Python, one solver process per point, two
at a time, as a user's script would:

    PYTHONPATH=build/python /usr/bin/python3 examples/solver/run_example.py [FOLDER]

The batch folders (one per batch, a folder per point with the solver's
input.csv, output.csv and logs) go to FOLDER/tessaron-runs (a fresh
temporary folder when none is given); the runs gathered are written to
FOLDER/final.csv. Points the toy solver cannot handle come back without an
outcome and go to the search's graveyard; the rest are kept.
"""
import pathlib
import sys
import tempfile

import tessaron
from tessaron.executors import PointExecutor

SOLVER = pathlib.Path(__file__).resolve().parent / "flaw_solver.py"


def show(state):
    """Called whenever the counts of the running batch change."""
    print(f"Runs: {state.done} done, {state.failed} failed, {state.running} running, "
          f"{state.pending} pending (of {state.total})", file=sys.stderr)


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp())
    sim = PointExecutor(f"{sys.executable} '{SOLVER}' {{input}} {{output}}", "Signal",
                        parallel=2, timeout_seconds=60, work_dir=folder / "tessaron-runs", progress=show)
    study = tessaron.SimulationStudy()
    study.optimise(sim, {"Length": (0.5, 10.0), "Angle": (0.0, 60.0)}, outcome_col="Signal",
                   n_start=12, n_step=6, max_iter=2, max_gap_ratio=0.1)
    study.data.to_csv(folder / "final.csv", index=False)
    print(f"{len(study.data)} runs in {folder / 'final.csv'}")
    return 0 if len(study.data) >= 10 else 1


if __name__ == "__main__":
    sys.exit(main())
