"""The wheel: built offline from the build tree with Debian's setuptools,
installed into a fresh venv that sees Debian's numpy, where the README's
quick start runs outside the source tree."""
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = os.environ.get("TESSARON_BUILD_DIR")

QUICK_START = r'''
import importlib.metadata, math, sys
import pandas as pd
import tessaron

assert tessaron.__file__.startswith(sys.prefix), tessaron.__file__
assert importlib.metadata.version("tessaron") == tessaron.__version__
study = tessaron.SimulationStudy()
study.add_data(pd.read_csv(DATA), outcome_col="Signal")
report = study.diagnose()
assert list(report.columns) == ["Test", "Variable", "Metric", "Value", "Threshold", "Pass"]
result = study.pod("Length", 18.0, nuisance_col=["Angle"], n_boot=20, n_jobs=2, seed=1, verbose=False)
print("a50", result["a50"], "a90", result["a90"], "a90_95", result["a90_95"])
assert result["a50"] < result["a90"] and result["curves"]["ci_lower"].shape == (100,)
figures = study.visualise(show=False)
figures["pod_curve"].savefig("pod.png", dpi=60)
print("ok")
'''


@pytest.mark.skipif(not BUILD, reason="needs the build tree (run through CTest)")
def test_the_wheel_installs_into_a_fresh_venv_and_runs_the_quick_start(tmp_path):
    # The package's files are copied so that the build leaves nothing in the
    # source tree; the module comes from the build tree's objects.
    src = tmp_path / "src"
    shutil.copytree(SOURCE / "python", src, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE")}
    env["TESSARON_CMAKE_BUILD_DIR"] = BUILD
    dist = tmp_path / "dist"
    built = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                            "-w", str(dist), str(src)], env=env, capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    wheels = list(dist.glob("tessaron-*.whl"))
    assert len(wheels) == 1
    with zipfile.ZipFile(wheels[0]) as z:
        names = set(z.namelist())
        metadata = next(z.read(n).decode() for n in names if n.endswith(".dist-info/METADATA"))
    assert {"tessaron/py.typed", "tessaron/__init__.pyi", "tessaron/pod.pyi"} <= names
    assert any(n.startswith("tessaron/_tessaron") and n.endswith(".so") for n in names)
    assert "Requires-Dist: numpy" in metadata and "Provides-Extra: pandas" in metadata

    venv = tmp_path / "venv"
    # Debian's pip and numpy are seen through the system site packages.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    installed = subprocess.run([str(python), "-m", "pip", "install", "--no-deps", "--no-index", str(wheels[0])],
                               env=env, capture_output=True, text=True)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    work = tmp_path / "work"
    work.mkdir()
    code = f"DATA = {str(SOURCE / 'examples' / 'data' / 'flaw_simulation.csv')!r}\n" + QUICK_START
    run = subprocess.run([str(python), "-c", code], env=env, cwd=work, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1] == "ok"
    assert (work / "pod.png").read_bytes()[:4] == b"\x89PNG"


def test_the_wheels_own_build_tree_is_for_the_baseline_instruction_set(tmp_path):
    import importlib.util
    import json
    spec = importlib.util.spec_from_file_location("tessaron_setup", SOURCE / "python" / "setup.py")
    setup = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(setup)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSARON_")}
    for native, tree in ((False, tmp_path / "portable"), (True, tmp_path / "native")):
        command = setup.configure_command(tree, native)
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        commands = json.loads((tree / "compile_commands.json").read_text())
        module = [c["command"] for c in commands if "/python/src/" in c["file"]]
        assert module and all(("-march=native" in c) == native for c in module)
    assert "-DTESSARON_BUILD_TESTS=OFF" in command
