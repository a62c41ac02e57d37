"""Builds the wheel of the Python package `tessaron` with the project's CMake
build: the extension module tessaron/_tessaron*.so is the CMake target
tessaron_python, and the package's .py, .pyi and py.typed files come from
python/tessaron. Settings (environment variables):

TESSARON_CMAKE_BUILD_DIR  an existing, configured build tree to build the
                          module in (its compiled objects are reused);
                          otherwise a tree of its own is configured in
                          setuptools' temporary folder.
TESSARON_NATIVE           ON: optimise for this machine's processor
                          (-march=native; the wheel then runs only on
                          machines like it). Default OFF: the baseline
                          instruction set, so the wheel can be given to
                          colleagues.
TESSARON_SOURCE_DIR       the project's source tree (default: the folder
                          above this file, or the one a given build tree
                          was configured from).
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent


def _cache_value(build_dir, name):
    cache = pathlib.Path(build_dir) / "CMakeCache.txt"
    if not cache.is_file():
        raise SystemExit(f"TESSARON_CMAKE_BUILD_DIR={build_dir} is not a configured CMake build tree")
    for line in cache.read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def _source_dir():
    if os.environ.get("TESSARON_SOURCE_DIR"):
        return pathlib.Path(os.environ["TESSARON_SOURCE_DIR"]).resolve()
    if os.environ.get("TESSARON_CMAKE_BUILD_DIR"):
        configured = _cache_value(os.environ["TESSARON_CMAKE_BUILD_DIR"], "tessaron_SOURCE_DIR")
        if configured:
            return pathlib.Path(configured)
    return HERE.parent


def _version():
    """The version of the project() line of the top-level CMakeLists.txt,
    the one place the version is written."""
    text = (_source_dir() / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*tessaron\s+VERSION\s+([0-9][0-9A-Za-z.]*)", text)
    if not match:
        raise SystemExit("No project(tessaron VERSION ...) line in the top-level CMakeLists.txt")
    return match.group(1)


def _on(value):
    return value.strip().upper() in ("1", "ON", "YES", "TRUE")


def configure_command(build_dir, native=False):
    """The CMake command that configures a tree for the module alone: a
    release build, no tests or benchmarks, for the baseline instruction set
    unless `native`."""
    build_dir = pathlib.Path(build_dir)
    args = [shutil.which("cmake") or "cmake", "-S", str(_source_dir()), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release", f"-DTESSARON_NATIVE={'ON' if native else 'OFF'}",
            "-DTESSARON_BUILD_TESTS=OFF", "-DTESSARON_BUILD_BENCH=OFF", "-DTESSARON_BUILD_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
        args += ["-G", "Ninja"]
    return args


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("TESSARON_CMAKE_BUILD_DIR")
        cmake = shutil.which("cmake") or "cmake"
        if build_dir:
            build_dir = pathlib.Path(build_dir).resolve()
            if _on(_cache_value(build_dir, "TESSARON_NATIVE") or "OFF"):
                print(f"tessaron: {build_dir} is built with -march=native; the wheel runs on machines like this one")
        else:
            build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
            subprocess.run(configure_command(build_dir, _on(os.environ.get("TESSARON_NATIVE", "OFF"))), check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(self.parallel or os.cpu_count() or 1)
        subprocess.run([cmake, "--build", str(build_dir), "--target", "tessaron_python", "-j", jobs], check=True)
        built = sorted((build_dir / "python" / "tessaron").glob("_tessaron*.so"))
        if not built:
            raise SystemExit(f"The build tree {build_dir} produced no python/tessaron/_tessaron*.so")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)


if __name__ == "__main__":  # setuptools runs this file as __main__; tests import it
    setup(
        version=_version(),
        ext_modules=[Extension("tessaron._tessaron", sources=[])],
        cmdclass={"build_ext": CMakeBuild},
    )
