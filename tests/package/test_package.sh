#!/usr/bin/env bash
# The Debian package as a user gets it: `make package` builds it (a baseline
# build of its own), apt checks that its declared dependencies are met
# (simulated, so the machine is left as it was), and the package unpacked
# into a temporary root must work from there: the command-line tool, the
# application with its page (browser mode, and the native window under a
# virtual X server), the desktop entry, the Python module and tz_ui. The
# temporary root and every process started are removed at the end.
#
#   test_package.sh SOURCE_DIR PACKAGE_BUILD_DIR VERSION
set -euo pipefail

source_dir=$1
package_build_dir=$2
version=$3
python=/usr/bin/python3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ------------------------------------------------------------------ build
# `make package` exactly as a user runs it (a make above us must not lend
# it its job server).
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  make -C "$source_dir" package PACKAGE_BUILD_DIR="$package_build_dir" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; echo "FAIL: make package" >&2; exit 1; }
deb=$package_build_dir/tessaron_${version}_amd64.deb
[[ -f $deb ]] || { tail -n 20 "$work/build.log" >&2; echo "FAIL: no $deb" >&2; exit 1; }

# --------------------------------------------------------------- metadata
field() { dpkg-deb --field "$deb" "$1"; }
check "package name" test "$(field Package)" = tessaron
check "package version" test "$(field Version)" = "$version"
check "architecture" test "$(field Architecture)" = amd64
depends=$(field Depends)
echo "Depends: $depends"
# The runtime libraries of the window, the figures, the engine and the
# report, and what the Python module imports.
for pattern in 'libgtk-3-0' 'libwebkit2gtk-4\.1-0' 'libcairo2' 'libpango-1\.0-0' 'libpangocairo-1\.0-0' \
               'libtbb[0-9]+' 'libfmt[0-9]+' 'libxlsxwriter[0-9]+' 'libnlopt' 'libsqlite3-0' 'libssl3' \
               'python3-numpy' 'python3 \(>= 3\.'; do
  grep -Eq "(^|, )${pattern}" <<<"$depends" || fail "Depends lacks $pattern"
done

# apt resolves the declared dependencies against this machine without
# installing anything.
if command -v apt-get >/dev/null; then
  apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get install --simulate"
  }
  grep -q '^Inst tessaron ' "$work/apt.log" || fail "apt-get would not install tessaron: $(cat "$work/apt.log")"
fi

# --------------------------------------------------------------- contents
root=$work/root
dpkg-deb --extract "$deb" "$root"
for f in usr/bin/tessaron usr/lib/tessaron/app/run_app usr/lib/tessaron/app/www/index.html \
         usr/lib/tessaron/app/www/vendor/bootstrap/dist/css/bootstrap.min.css \
         usr/lib/tessaron/libtessaron.a usr/lib/tessaron/libtessaron_figure.a \
         usr/include/tessaron/tessaron.hpp usr/include/figure/figure.hpp \
         usr/share/applications/tessaron.desktop usr/share/icons/hicolor/scalable/apps/tessaron.svg \
         usr/share/doc/tessaron/guide/index.html usr/share/doc/tessaron/vendor/bootstrap/dist/css/bootstrap.min.css \
         usr/lib/python3/dist-packages/tessaron/__init__.py usr/lib/python3/dist-packages/tessaron/app/run_app; do
  [[ -e $root/$f ]] || fail "missing /$f"
done
compgen -G "$root/usr/lib/python3/dist-packages/tessaron/_tessaron*.so" >/dev/null || fail "missing the Python extension module"

# Nothing installed names the build or source tree.
leaks=$(grep -rlF -e "$package_build_dir" -e "$source_dir/src/" "$root" || true)
[[ -z $leaks ]] || fail "installed files name the build tree: $leaks"

# Built for a baseline processor: no AVX register anywhere in the engine.
if objdump -d --no-show-raw-insn "$root/usr/bin/tessaron" | grep -qE '%[yz]mm[0-9]'; then
  fail "the tessaron tool uses AVX instructions (not a baseline build)"
fi

# The desktop entry starts the installed launcher and names the installed icon.
desktop=$root/usr/share/applications/tessaron.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
check "desktop entry Exec ($exec_line)" test "$exec_line" = /usr/lib/tessaron/app/run_app
check "desktop entry icon" grep -qx 'Icon=tessaron' "$desktop"
if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate" desktop-file-validate "$desktop"
fi

# ------------------------------------------------------ command-line tool
tool=$root/usr/bin/tessaron
check "tessaron --version" test "$("$tool" --version)" = "$version"
(cd "$work" && "$tool" pod "$source_dir/examples/data/flaw_simulation.csv" --outcome Signal --poi Length \
   --nuisance Angle --json pod.json >pod.out 2>pod.err) || fail "tessaron pod: $(cat "$work/pod.err")"
check "tessaron pod result" "$python" - "$work/pod.json" <<'PY'
import json, math, sys
result = json.load(open(sys.argv[1]))
pod = result["curves"]["pod"] if "curves" in result else result["pod"]
assert len(pod) == 100 and all(0.0 <= p <= 1.0 for p in pod), pod
assert pod[-1] > pod[0]
PY
# A project file written and shown by the installed tool.
(cd "$work" && "$tool" pod "$source_dir/examples/data/flaw_simulation.csv" --outcome Signal --poi Length \
   --nboot 0 --save study.tessaron >save.out 2>save.err) || fail "tessaron pod --save: $(cat "$work/save.err")"
check "tessaron show" grep -q "Outcome        : Signal" <("$tool" show "$work/study.tessaron")

# The tool's copy of the library knows the installed folder (not the build
# or staging tree): tz_ui searches /usr/lib/tessaron/app first.
gui_out=$(TESSARON_IS_SPAWNED=1 "$tool" gui 2>&1) || fail "tessaron gui: $gui_out"
case $gui_out in
  *"/usr/lib/tessaron/app/run_app"*) ;;
  *) fail "tessaron gui searched elsewhere: $gui_out" ;;
esac

# ---------------------------------------------------------- C++ library
# A program of the user's own, built against the installed headers and
# archives (the line the README gives, with the root's folders).
cat >"$work/mine.cpp" <<'CPP'
#include <iostream>
#include "tessaron/tessaron.hpp"
#include "tessaron/base/version.hpp"
int main(int, char** argv) {
  tessaron::SimulationStudy study;
  study.add_data(tessaron::read_csv(argv[1]), {.outcome_col = "Signal"});
  std::cout << tessaron::kVersion << "\n";
}
CPP
# shellcheck disable=SC2046
if g++ -std=c++20 -I"$root/usr/include" -I/usr/include/eigen3 "$work/mine.cpp" -L"$root/usr/lib/tessaron" \
     -ltessaron -ltessaron_figure -lnlopt -ltbb -lfmt -lsqlite3 -lcrypto $(pkg-config --cflags --libs pangocairo cairo) \
     -o "$work/mine" 2>"$work/mine.err"; then
  check "a program built against the installed library" \
    test "$("$work/mine" "$source_dir/examples/data/flaw_simulation.csv" | tail -n 1)" = "$version"
else
  fail "building against the installed library: $(head -n 20 "$work/mine.err")"
fi

# ------------------------------------------------------------ application
run_app=$root/usr/lib/tessaron/app/run_app
wait_for_line() {  # wait_for_line FILE REGEX SECONDS
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
fetch() {  # fetch URL -> body on stdout
  "$python" -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=30).read().decode())' "$1"
}

# A private home, and an xdg-open that only notes the address it was given:
# the application must leave the user's files and browser alone.
mkdir -p "$work/bin" "$work/home"
printf '#!/bin/sh\necho "$1" >>"%s"\n' "$work/xdg-open.log" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
app_env=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
         XDG_CACHE_HOME="$work/home/.cache" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 PATH="$work/bin:/usr/bin:/bin")

# Browser mode: the address on stdout, the page and its assets served from
# the installed www folder, the system browser asked to open it.
env -u DISPLAY -u WAYLAND_DISPLAY -u TESSARON_IS_SPAWNED "${app_env[@]}" \
  "$run_app" --browser >"$work/browser.out" 2>"$work/browser.err" &
pids+=($!)
if wait_for_line "$work/browser.out" '^http://127\.0\.0\.1:[0-9]+/' 60; then
  url=$(head -n 1 "$work/browser.out")
  fetch "$url" >"$work/index.html" || fail "GET $url"
  check "the page" grep -q '<title>Tessaron' "$work/index.html"
  fetch "${url}vendor/bootstrap/dist/css/bootstrap.min.css" >/dev/null || fail "GET the page's style sheet"
  fetch "${url}guide/index.html" >/dev/null || fail "GET the user guide"
  check "the system browser asked to open $url" wait_for_line "$work/xdg-open.log" "^${url//./\\.}\$" 30
else
  fail "run_app --browser printed no address: $(cat "$work/browser.err")"
fi

# The native window under a virtual X server loads the page.
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
  pids+=($!)
  if wait_for_line "$work/display" '^[0-9]+$' 30; then
    env -u WAYLAND_DISPLAY -u TESSARON_IS_SPAWNED "${app_env[@]}" DISPLAY=":$(head -n 1 "$work/display")" \
      TESSARON_WINDOW_LOG=1 "$run_app" >"$work/window.out" 2>"$work/window.err" &
    pids+=($!)
    if wait_for_line "$work/window.err" '^tessaron-window: load-finished "http://127\.0\.0\.1:[0-9]+/"' 120; then
      echo "ok: the window loaded its page"
    else
      fail "the window did not load its page: $(tail -n 20 "$work/window.err")"
    fi
  else
    fail "Xvfb did not start: $(cat "$work/xvfb.err")"
  fi
fi

# ----------------------------------------------------------------- Python
site=$root/usr/lib/python3/dist-packages
PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 TESSARON_IS_SPAWNED=1 "$python" - "$site" "$version" \
  "$source_dir/examples/data/flaw_simulation.csv" >"$work/python.out" 2>&1 <<'PY' || fail "Python module: $(cat "$work/python.out")"
import os, sys
site, version, data = sys.argv[1:]
import tessaron
assert os.path.dirname(tessaron.__file__) == os.path.join(site, "tessaron"), tessaron.__file__
assert tessaron.__version__ == version, tessaron.__version__
import csv
import numpy
with open(data, newline="") as f:
    rows = list(csv.DictReader(f))
study = tessaron.SimulationStudy()
study.add_data({k: [float(r[k]) for r in rows] for k in rows[0]}, outcome_col="Signal")
result = study.pod("Length", 30.0, nuisance_col="Angle", n_boot=0)
pod = numpy.asarray(result["curves"]["pod"])
assert pod.shape == (100,) and pod[-1] > pod[0], pod
# tz_ui finds the installed launcher through the package's app/ folder.
tessaron.tz_ui()
PY
check "tz_ui from the installed module finds the launcher" \
  grep -qx "🚀 Launching Tessaron GUI from: $site/tessaron/app/run_app" "$work/python.out"

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package $deb: all checks passed"
