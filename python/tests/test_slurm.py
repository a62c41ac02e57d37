"""SlurmExecutor from Python against a real one-node Slurm, started for this
module by the test program slurm_test_cluster (munged, slurmctld and
slurmd in a temporary folder; it needs root, slurm-wlm and munge): a
batch with failing tasks retried once and then missing, a batch cancelled
by an error in the progress callable or by Ctrl-C (no job left, solvers
gone), and
study.optimise through the cluster. When the cluster cannot start, every
test fails with the reason."""
import math
import os
import pathlib
import subprocess
import sys
import time

import pytest

import tessaron
from tessaron.executors import BatchProgress, PointExecutor, SlurmExecutor


def cluster_program():
    explicit = os.environ.get("TESSARON_SLURM_CLUSTER")
    if explicit:
        return pathlib.Path(explicit)
    return pathlib.Path(os.environ.get("TESSARON_BUILD_DIR", "build")) / "tests" / "slurm_test_cluster"


@pytest.fixture(scope="module")
def cluster():
    program = cluster_program()
    if not program.is_file():
        pytest.fail(f"{program} is missing: build the target slurm_test_cluster (or set TESSARON_SLURM_CLUSTER)")
    proc = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().rstrip("\n")
    if not first.startswith("SLURM_CONF="):
        rest = proc.stdout.read()
        proc.wait(timeout=60)
        pytest.fail(f"{first}\n{rest}" if first else f"{program} ended with exit code {proc.returncode}")
    previous = os.environ.get("SLURM_CONF")
    os.environ["SLURM_CONF"] = first.split("=", 1)[1]
    try:
        yield
    finally:
        proc.stdin.close()  # the program stops the cluster when its input ends
        proc.wait(timeout=120)
        if previous is None:
            del os.environ["SLURM_CONF"]
        else:
            os.environ["SLURM_CONF"] = previous


def queue():
    return subprocess.run(["squeue", "--noheader", "--format=%i %T"], capture_output=True, text=True,
                          check=True).stdout


@pytest.fixture
def work(cluster, tmp_path):
    yield tmp_path
    assert queue() == "", "jobs left behind"


def eight_points():
    return {"Length": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "Angle": [0.0, 10, 20, 30, 40, 50, 60, 5]}


def script(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    return path


def options(work):
    return dict(max_simultaneous=2, retries=1, work_dir=work / "runs", poll_seconds=0.5, exit_file_grace_seconds=5)


def test_eight_points_with_two_failing_tasks_retried_once_then_missing(work, capsys):
    # Lengths 3 and 6 always fail; every attempt leaves a mark in its folder.
    solver = script(work, "solver.sh", 'echo attempt >> attempts.txt\n'
                                       'case $1 in 3.0|6.0) echo "no convergence at $1" >&2; exit 2;; esac\n'
                                       'sleep 0.2\n'
                                       'awk "BEGIN{print 10 * $1 + $2}"\n')
    command = f"/bin/sh {solver} {{Length}} {{Angle}}"
    seen = []
    ex = SlurmExecutor(command, "Signal", progress=seen.append, **options(work))
    start = time.monotonic()
    out = ex.run(eight_points())
    slurm_seconds = time.monotonic() - start

    points = eight_points()
    for i, (length, angle, signal) in enumerate(zip(points["Length"], points["Angle"], out["Signal"])):
        if length in (3.0, 6.0):
            assert math.isnan(signal), i
        else:
            assert signal == 10 * length + angle, i
    expected = [{"row": 2, "reason": "exit code 2 (no convergence at 3.0)"},
                {"row": 5, "reason": "exit code 2 (no convergence at 6.0)"}]
    assert ex.last_failures == expected
    (batch,) = (work / "runs").iterdir()
    for i in range(8):
        marks = (batch / f"point-{i}" / "attempts.txt").read_text()
        assert marks == ("attempt\n" * 2 if i in (2, 5) else "attempt\n"), i
    assert "   -> Retrying 2 failed tasks (attempt 2 of 2)." in capsys.readouterr().out
    assert seen and all(s.total == 8 and s.pending + s.running + s.done + s.failed == 8 for s in seen)
    assert any(s.running > 0 for s in seen)
    assert seen[-1] == BatchProgress(total=8, done=6, failed=2)

    # The same batch on this machine, two at a time, for comparison.
    local = PointExecutor(command, "Signal", parallel=2, work_dir=work / "local")
    start = time.monotonic()
    local.run(eight_points())
    local_seconds = time.monotonic() - start
    assert local.last_failures == expected
    with capsys.disabled():
        print(f"\n8-point batch: {slurm_seconds:.2f} s through Slurm (2 at once, failures retried once), "
              f"{local_seconds:.2f} s locally with parallel=2")


@pytest.mark.parametrize("stop, raised", [("raise", ZeroDivisionError), ("ctrl_c", KeyboardInterrupt)])
def test_an_error_in_the_progress_callable_or_ctrl_c_cancels_the_array(work, ctrl_c, stop, raised):
    pids = work / "pids"
    solver = script(work, "slow.sh", f"echo $$ >> {pids}\nsleep 120\n")

    def progress(state):
        if state.running > 0:
            # Squeue may list a task as running before its solver starts.
            deadline = time.monotonic() + 30
            while not pids.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            if stop == "raise":
                raise ZeroDivisionError("progress bar broke")
            ctrl_c()

    ex = SlurmExecutor(f"/bin/sh {solver} {{Length}}", "Signal", progress=progress, **options(work))
    start = time.monotonic()
    with pytest.raises(raised):
        ex.run(eight_points())
    assert time.monotonic() - start < 90
    assert queue() == ""
    assert pids.read_text().split(), "no solver had started"
    for pid in pids.read_text().split():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                break
            if state == "Z":
                break
            time.sleep(0.1)
        else:
            pytest.fail(f"solver {pid} still runs")


def test_study_optimise_through_slurm(work, capsys):
    solver = pathlib.Path(__file__).resolve().parents[2] / "examples" / "solver" / "flaw_solver.py"
    seen = []
    ex = SlurmExecutor(f"{sys.executable} {solver} {{input}} {{output}}", "Signal", progress=seen.append,
                       **options(work))
    study = tessaron.SimulationStudy()
    # An unreachable gap ratio keeps the search refining to its last iteration.
    study.optimise(ex, {"Length": (1.0, 10.0), "Angle": (0.0, 45.0)}, outcome_col="Signal", n_start=10, n_step=2,
                   max_iter=1, max_gap_ratio=0.001)
    out = capsys.readouterr().out
    assert "--- Running Batch 1 (" in out and out.count("   -> Submitted job array ") == 2
    data = study.data
    assert len(data["Signal"]) >= 12  # 10, then at least 2 more
    for length, angle, signal in zip(data["Length"], data["Angle"], data["Signal"]):
        assert signal == pytest.approx(4.0 * length ** 1.1 * math.cos(math.radians(angle)) ** 1.5, abs=1e-5)
    assert seen[0].total == 10 and seen[-1].done == seen[-1].total
