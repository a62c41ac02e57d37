"""Long calls: the GIL is released, the bootstrap reports progress to a
Python callable, and Ctrl-C or an error in the callable stops it cleanly."""
import threading

import numpy as np
import pytest

import tessaron
from conftest import smooth_columns


@pytest.fixture
def study():
    s = tessaron.SimulationStudy()
    s.add_data(smooth_columns(80), outcome_col="Signal")
    s.pod("Length", 10.0, nuisance_col="Angle", n_boot=0)
    return s


def test_progress_reaches_the_callable_in_order(study):
    seen = []
    result = study.pod("Length", 10.0, nuisance_col="Angle", n_boot=30, n_jobs=2,
                       progress=lambda done, total: seen.append((done, total)))
    assert seen == [(k, 30) for k in range(1, 31)]
    assert result["curves"]["ci_lower"].shape == (100,)


def test_ctrl_c_cancels_the_bootstrap_and_keeps_the_previous_results(study, ctrl_c):
    before = study.pod_results
    calls = []

    def interrupt(done, total):
        calls.append(done)
        if done == 3:
            ctrl_c()

    with pytest.raises(KeyboardInterrupt):
        study.pod("Length", 10.0, nuisance_col="Angle", n_boot=3000, n_jobs=1, progress=interrupt)
    assert 3 <= max(calls) < 3000
    np.testing.assert_array_equal(study.pod_results["curves"]["pod"], before["curves"]["pod"])
    assert study.pod_results["n_boot"] == 0
    # The study goes on working afterwards.
    again = study.pod("Length", 10.0, nuisance_col="Angle", n_boot=5)
    assert again["n_boot"] == 5


def test_an_error_in_the_callable_stops_the_bootstrap_and_reaches_the_caller(study):
    def failing(done, total):
        if done == 2:
            raise ZeroDivisionError("progress bar broke")

    with pytest.raises(ZeroDivisionError, match="progress bar broke"):
        study.pod("Length", 10.0, nuisance_col="Angle", n_boot=3000, progress=failing)
    assert study.pod_results["n_boot"] == 0


def test_other_python_threads_run_during_a_bootstrap(study):
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        before = len(ticks)
        study.pod("Length", 10.0, nuisance_col="Angle", n_boot=300, n_jobs=1)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    # Without the GIL released the other thread could not have run at all
    # while the library worked.
    assert during >= 10


def test_a_study_serves_one_call_at_a_time(study):
    # A callback that reaches into the study while it works is refused
    # instead of reading half-written state.
    def peek(done, total):
        study.pod_results

    with pytest.raises(RuntimeError) as info:
        study.pod("Length", 10.0, nuisance_col="Angle", n_boot=20, progress=peek)
    assert str(info.value) == ("This SimulationStudy is busy with another call (from another thread or a callback); "
                               "a study serves one call at a time.")
    assert study.pod_results["n_boot"] == 0
    # Other studies are free meanwhile, and this one is free again afterwards.
    other = tessaron.SimulationStudy()
    other.add_data(smooth_columns(30), outcome_col="Signal")
    seen = []
    study.pod("Length", 10.0, nuisance_col="Angle", n_boot=5,
              progress=lambda done, total: seen.append(len(other.data)))
    assert seen == [30] * 5


def test_without_a_callable_progress_goes_to_sys_stderr_by_tenths(study, capsys):
    study.pod("Length", 10.0, nuisance_col="Angle", n_boot=30, n_jobs=2)
    assert capsys.readouterr().err.splitlines() == [f"Bootstrap progress: {k}/30" for k in range(3, 31, 3)]


def test_calibrated_bound_and_coverage_check(study):
    r = study.pod("Length", 10.0, nuisance_col="Angle", n_boot=20, bound="calibrated", calibration_studies=4)
    keys = list(r)
    assert keys[keys.index("a90_95"):keys.index("a90_95") + 5] == [
        "a90_95", "a90_95_calibrated", "calibrated_level", "calibrated_factor", "calibration"]
    assert r["calibrated_factor"] in [0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0]
    report = r["calibration"]
    assert report["n_studies"] == 4 and report["a90_95"].shape == (4,)
    assert report["coverage"] == report["n_covered"] / 4
    # A seeded check repeats exactly, and reports each requested factor in order.
    first = study.check_coverage(n_studies=3, n_boot=10, seed=7, factors=[1.0, 2.0])
    second = study.check_coverage(n_studies=3, n_boot=10, seed=7, factors=[1.0, 2.0])
    np.testing.assert_array_equal(first["a90_95"], second["a90_95"])
    assert [level["factor"] for level in first["levels"]] == [1.0, 2.0]
    with pytest.raises(ValueError):
        tessaron.SimulationStudy().check_coverage()
    with pytest.raises(ValueError):
        study.pod("Length", 10.0, nuisance_col="Angle", n_boot=5, bound="nonsense")
    loo = study.pod("Length", 10.0, nuisance_col="Angle", n_boot=5, bound="leave-one-out")
    assert loo["bound"] == "leave-one-out" and r["bound"] == "calibrated"
    check = study.check_coverage(n_studies=2, n_boot=5, seed=3)
    assert check["a90"].shape == (2,) and np.isfinite(check["median_bias"])


def _pod_in_child():
    s = tessaron.SimulationStudy()
    s.add_data(smooth_columns(40), outcome_col="Signal")
    return float(s.pod("Length", 10.0, n_boot=3)["threshold"])


def test_a_forked_child_and_other_threads_can_use_the_library(study):
    import multiprocessing
    # The parent has run long calls already (the fixture), from this thread.
    with multiprocessing.get_context("fork").Pool(1) as pool:
        assert pool.apply_async(_pod_in_child).get(timeout=120) == 10.0
    results = []
    threads = [threading.Thread(target=lambda: results.append(_pod_in_child())) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [10.0] * 3


class _YieldingStdout:
    """A stdout whose writes let the GIL go, as a notebook's or a test
    runner's capture can."""

    def __init__(self):
        self.lines = []
        self._lock = threading.Lock()

    def write(self, text):
        import time
        time.sleep(0.0005)
        with self._lock:
            self.lines.extend(text.splitlines())

    def flush(self):
        pass


def test_threads_printing_at_once_keep_every_line(monkeypatch):
    # Several threads add data (console lines printed with the GIL held)
    # while writes to stdout let the GIL go: no thread waits for another
    # forever, and every line arrives once.
    out = _YieldingStdout()
    monkeypatch.setattr("sys.stdout", out)
    columns = smooth_columns(40)

    def add_many():
        for _ in range(30):
            tessaron.SimulationStudy().add_data(columns, outcome_col="Signal")

    threads = [threading.Thread(target=add_many) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    reference = tessaron.SimulationStudy()
    probe = _YieldingStdout()
    monkeypatch.setattr("sys.stdout", probe)
    reference.add_data(columns, outcome_col="Signal")
    assert probe.lines and len(out.lines) == 120 * len(probe.lines)
    assert sorted(set(out.lines)) == sorted(set(probe.lines))
