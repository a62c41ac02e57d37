"""Per-point solver runs from Python: PointExecutor runs points as processes
of their own, several at once; failed and timed-out points come back as
missing outcomes with their reasons; progress reaches a Python callable;
an error in that callable or Ctrl-C stops every solver process; and
study.optimise runs through it. SlurmExecutor's options are checked here,
its runs against a real cluster in test_slurm.py."""
import math
import os
import pathlib
import sys
import time

import pytest

import tessaron
from tessaron.executors import BatchProgress, PointExecutor, SlurmExecutor

# A solver answering on standard output: 10 * Length + Angle; Length 3 does
# not converge, Length 5 hangs. Every run records its pid and its peak of
# solvers running at once (by marker files in a shared folder).
SOLVER = """\
import os, signal, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # a stopped run leaves no marker behind
length, angle, shared = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
mark = os.path.join(shared, f"running-{os.getpid()}")
open(mark, "w").close()
with open(os.path.join(shared, "pids"), "a") as f:
    f.write(f"{os.getpid()}\\n")
try:
    with open(os.path.join(shared, "peaks"), "a") as f:
        f.write(f"{sum(n.startswith('running-') for n in os.listdir(shared))}\\n")
    if length == 3:
        print("no convergence at 3", file=sys.stderr)
        sys.exit(2)
    time.sleep(60 if length == 5 else float(os.environ.get("SOLVER_SECONDS", "0.3")))
    print(10 * length + angle)
finally:
    os.remove(mark)
"""


@pytest.fixture
def solver(tmp_path):
    script = tmp_path / "solver.py"
    script.write_text(SOLVER)
    shared = tmp_path / "shared"
    shared.mkdir()
    return f"{sys.executable} {script} {{Length}} {{Angle}} {shared}", shared


def eight_points():
    return {"Length": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "Angle": [0.0, 10, 20, 30, 40, 50, 60, 5]}


def gone(pid):
    """True when the process has ended (a zombie nobody reaps counts)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    return stat.rsplit(")", 1)[1].split()[0] == "Z"


def test_a_parallel_batch_keeps_good_points_and_explains_failed_and_timed_out_ones(solver, tmp_path, capsys):
    command, shared = solver
    seen = []
    ex = PointExecutor(command, "Signal", parallel=2, timeout_seconds=3, work_dir=tmp_path / "runs",
                       progress=seen.append)
    out = ex.run(eight_points())

    signal = list(out["Signal"])
    for i, (length, angle) in enumerate(zip(eight_points()["Length"], eight_points()["Angle"])):
        if length in (3.0, 5.0):
            assert math.isnan(signal[i]), i
        else:
            assert signal[i] == 10 * length + angle, i
    assert ex.last_failures == [{"row": 2, "reason": "exit code 2 (no convergence at 3)"},
                                {"row": 4, "reason": "timed out after 3.0 s"}]
    assert "-> Point 4 FAILED: timed out after 3.0 s" in capsys.readouterr().out
    # Two at a time, never more; every pid of the batch has ended.
    assert max(int(p) for p in (shared / "peaks").read_text().split()) == 2
    assert all(gone(int(p)) for p in (shared / "pids").read_text().split())

    assert all(isinstance(s, BatchProgress) for s in seen)
    assert all(s.total == 8 and s.pending + s.running + s.done + s.failed == 8 for s in seen)
    assert max(s.running for s in seen) == 2
    assert seen[0].pending == 6 and seen[0].running == 2
    assert [(s.done, s.failed) for s in seen] == sorted((s.done, s.failed) for s in seen)
    assert seen[-1] == BatchProgress(total=8, done=6, failed=2)
    assert repr(seen[-1]) == "BatchProgress(total=8, pending=0, running=0, done=6, failed=2)"


@pytest.mark.parametrize("stop, raised", [("raise", ZeroDivisionError), ("ctrl_c", KeyboardInterrupt)])
def test_an_error_in_the_callable_or_ctrl_c_stops_every_solver_and_reaches_the_caller(solver, tmp_path, ctrl_c,
                                                                                     monkeypatch, stop, raised):
    command, shared = solver
    monkeypatch.setenv("SOLVER_SECONDS", "60")

    def started():
        return len((shared / "pids").read_text().split()) if (shared / "pids").exists() else 0

    def progress(state):
        if state.running == 2:
            while started() < 2:
                time.sleep(0.05)
            if stop == "raise":
                raise ZeroDivisionError("progress bar broke")
            ctrl_c()

    ex = PointExecutor(command, "Signal", parallel=2, work_dir=tmp_path / "runs", progress=progress)
    start = time.monotonic()
    with pytest.raises(raised):
        ex.run(eight_points())
    assert time.monotonic() - start < 30
    pids = [int(p) for p in (shared / "pids").read_text().split()]
    assert len(pids) == 2 and all(gone(p) for p in pids)
    # The executor works again afterwards, without the callable.
    ex.progress = None
    monkeypatch.setenv("SOLVER_SECONDS", "0")
    assert list(ex.run({"Length": [1.0], "Angle": [2.0]})["Signal"]) == [12.0]


def test_study_optimise_runs_through_the_per_point_executor(solver, tmp_path, capsys, monkeypatch):
    command, shared = solver
    monkeypatch.setenv("SOLVER_SECONDS", "0")
    seen = []
    ex = PointExecutor(command, "Signal", parallel=2, work_dir=tmp_path / "runs", progress=seen.append)
    study = tessaron.SimulationStudy()
    # An unreachable gap ratio keeps the search refining to its last iteration.
    study.optimise(ex, {"Length": (0.5, 10.0), "Angle": (0.0, 45.0)}, outcome_col="Signal", n_start=10, n_step=2,
                   max_iter=2, max_gap_ratio=0.001)
    data = study.data
    assert len(data["Signal"]) >= 12
    assert list(data["Signal"]) == pytest.approx([10 * l + a for l, a in zip(data["Length"], data["Angle"])])
    assert "--- Running Batch 2 (" in capsys.readouterr().out
    assert seen[0].total == 10 and seen[-1].done == seen[-1].total


def test_slurm_executor_takes_every_option_and_refuses_bad_values():
    ex = SlurmExecutor("/opt/fem/crack {Length}", "Signal", partition="compute", time_limit="30:00", cpus_per_task=4,
                       max_simultaneous=50, sbatch_args="--account=ndt '--comment=two words'", retries=2,
                       timeout_seconds=600, work_dir="/shared/runs", job_name="crack", poll_seconds=1.5,
                       exit_file_grace_seconds=10)
    assert (ex.partition, ex.time_limit, ex.cpus_per_task, ex.max_simultaneous, ex.retries) == (
        "compute", "30:00", 4, 50, 2)
    assert ex.sbatch_args == ["--account=ndt", "--comment=two words"]
    assert (ex.timeout_seconds, ex.work_dir, ex.job_name, ex.poll_seconds) == (
        600.0, pathlib.Path("/shared/runs"), "crack", 1.5)
    ex.sbatch_args = ["--mem=8G"]
    assert ex.sbatch_args == ["--mem=8G"]
    for name, value, error, message in [
        ("cpus_per_task", 0, ValueError, "cpus_per_task must be at least 1, got 0"),
        ("retries", -1, ValueError, "retries must be 0 or more, got -1"),
        ("poll_seconds", 0.0, ValueError, "poll_seconds must be a positive number"),
        ("timeout_seconds", -5.0, ValueError, "timeout_seconds must be a positive number"),
        ("sbatch_args", [1], TypeError, "sbatch_args must be a text or a sequence of texts"),
        ("progress", 3, TypeError, "progress must be a callable"),
    ]:
        before = getattr(ex, name)
        with pytest.raises(error, match=message):
            setattr(ex, name, value)
        assert getattr(ex, name) == before, name
    with pytest.raises(ValueError, match="parallel must be at least 1, got 0"):
        PointExecutor("solver {Length}", "Signal", parallel=0)
