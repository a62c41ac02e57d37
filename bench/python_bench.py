#!/usr/bin/python3
"""What the Python layer costs: the same study.pod calls from Python and
from C++ (bench_pod_calls) on the same 500-row fixture, and moving a
10 000 x 10 table into a study and back out.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [BUILD_DIR]

Prints one line per measurement: the best of repeated runs, as wall time
and as process CPU time (the machine may be busy with other work).
"""
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from contextlib import redirect_stdout

import numpy as np
import pandas as pd

import tessaron


def fixture(path, n=500):
    rng = np.random.default_rng(5)
    length, angle, rough = rng.uniform(1, 10, n), rng.uniform(0, 45, n), rng.uniform(0, 1, n)
    signal = (1.0 + 0.8 * length + 0.02 * length ** 2 - 0.02 * angle + 0.3 * rough
              + (0.1 + 0.03 * length) * rng.normal(0, 1, n))
    pd.DataFrame({"Length": length, "Angle": angle, "Roughness": rough, "Signal": signal}).to_csv(path, index=False)


def best_ms(fn, repeat, number=1):
    """(wall, process CPU) in ms per call, each the best of `repeat` runs of
    `number` calls: on a shared machine the best run is the one least
    disturbed by other work."""
    wall, cpu = [], []
    for _ in range(repeat):
        w, c = time.perf_counter(), time.process_time()
        for _ in range(number):
            fn()
        wall.append((time.perf_counter() - w) / number * 1000.0)
        cpu.append((time.process_time() - c) / number * 1000.0)
    return min(wall), min(cpu)


def cpp_times(build_dir, csv):
    program = build_dir / "bench" / "bench_pod_calls"
    env = dict(os.environ, TESSARON_POD_FIXTURE=str(csv))
    out = subprocess.run([str(program), "--benchmark_format=json", "--benchmark_repetitions=7"],
                         env=env, check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        wall, cpu = result.get(name, (float("inf"), float("inf")))
        result[name] = (min(wall, b["real_time"]), min(cpu, b["cpu_time"]))
    return result


def python_times(csv):
    sink = io.StringIO()
    study = tessaron.SimulationStudy()
    with redirect_stdout(sink):
        study.add_data(pd.read_csv(csv), outcome_col="Signal")
        study.pod("Length", 8.0, nuisance_col=["Angle"], n_boot=0)
        study.compute_pod_spectrum("Length", nuisance_col=["Angle"])
    state = {"t": 5.0, "slice": 0.0}

    def threshold_move():
        state["t"] = 5.0 if state["t"] > 12.0 else state["t"] + 0.01
        study.pod("Length", state["t"], nuisance_col=["Angle"], n_boot=0)

    def slice_move():
        state["slice"] += 1e-4
        study.pod("Length", 8.0, nuisance_col=["Angle"], slice_values={"Roughness": state["slice"]}, n_boot=0)

    def bootstrap():
        study.pod("Length", 8.0, nuisance_col=["Angle"], n_boot=200, n_jobs=1)

    with redirect_stdout(sink), open(os.devnull, "w") as devnull:
        stderr = os.dup(2)
        os.dup2(devnull.fileno(), 2)
        try:
            return {
                "BM_PodThresholdMove": best_ms(threshold_move, 7, 200),
                "BM_PodSliceMove": best_ms(slice_move, 7, 10),
                "BM_PodBootstrap200": best_ms(bootstrap, 7),
            }
        finally:
            os.dup2(stderr, 2)


def table_times():
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(10_000, 10)), columns=[f"c{j}" for j in range(10)])
    study = tessaron.SimulationStudy()
    with redirect_stdout(io.StringIO()):
        into = best_ms(lambda: study.add_data(df, outcome_col="c9", overwrite=True), 9)[0]
    out = best_ms(lambda: study.data, 9)[0]
    return into, out


def main():
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    with tempfile.TemporaryDirectory() as tmp:
        csv = pathlib.Path(tmp) / "fixture.csv"
        fixture(csv)
        # Rounds alternate between the two sides, so that both meet the
        # same spells of load from other work; the best of all rounds counts.
        cpp, py = {}, {}
        for _ in range(3):
            for side, times in ((cpp, cpp_times(build_dir, csv)), (py, python_times(csv))):
                for name, (wall, cpu) in times.items():
                    w, c = side.get(name, (float("inf"), float("inf")))
                    side[name] = (min(w, wall), min(c, cpu))
    print(f"{'study.pod call (500 rows)':24} {'C++ wall':>9} {'Py wall':>9} {'ratio':>6}   "
          f"{'C++ CPU':>9} {'Py CPU':>9} {'ratio':>6}   (ms, best of 3 x 7)")
    for name in ["BM_PodThresholdMove", "BM_PodSliceMove", "BM_PodBootstrap200"]:
        (cw, cc), (pw, pc) = cpp[name], py[name]
        print(f"{name:24} {cw:9.3f} {pw:9.3f} {pw / cw:6.3f}   {cc:9.3f} {pc:9.3f} {pc / cc:6.3f}")
    into, out = table_times()
    print(f"10 000 x 10 table into a study (add_data): {into:.2f} ms; back out (study.data): {out:.2f} ms")


if __name__ == "__main__":
    main()
