"""The installed tree: PREFIX/python holds the package, and tz_ui finds
PREFIX/app/run_app from there."""
import os
import pathlib
import subprocess
import sys

import pytest


@pytest.mark.skipif("TESSARON_BUILD_DIR" not in os.environ, reason="needs the build tree (run through CTest)")
def test_installed_package_imports_and_finds_the_installed_launcher(tmp_path):
    prefix = tmp_path / "prefix"
    cmake = os.environ.get("TESSARON_CMAKE_COMMAND", "cmake")
    subprocess.run([cmake, "--install", os.environ["TESSARON_BUILD_DIR"], "--prefix", str(prefix)], check=True,
                   capture_output=True)
    code = "import tessaron; print(tessaron.__file__); tessaron.tz_ui()"
    # A spawned launcher opens nothing: it only proves it was found and started.
    env = dict(os.environ, PYTHONPATH=str(prefix / "python"), TESSARON_IS_SPAWNED="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert pathlib.Path(lines[0]) == prefix / "python" / "tessaron" / "__init__.py"
    assert lines[1] == f"🚀 Launching Tessaron GUI from: {prefix / 'app' / 'run_app'}"
