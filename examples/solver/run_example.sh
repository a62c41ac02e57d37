#!/bin/sh
# Drives the example solver through the command-line tool, as a user would:
#
#   examples/solver/run_example.sh build/cli/tessaron
#
# Works in a fresh temporary folder (the exchange files temp_in.csv and
# temp_out.csv are written in the working directory), runs the adaptive
# search from a cold start, and checks that the final runs were written;
# then the same with one solver process per point, two at a time.
set -eu
tessaron=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$tessaron" optimise \
  --command "/usr/bin/python3 '$here/flaw_solver.py' {input} {output}" \
  --var Length=0.5:10 --var Angle=0:60 --outcome Signal \
  --n-start 12 --n-step 6 --max-iter 4 --max-gap-ratio 0.1 -o final.csv

rows=$(($(wc -l < final.csv) - 1))
echo "final.csv holds $rows runs"
test "$rows" -ge 10
head -n 1 final.csv | grep -q '^Length,Angle,Signal$'

"$tessaron" optimise \
  --command "/usr/bin/python3 '$here/flaw_solver.py' {input} {output}" --parallel 2 --timeout 60 \
  --var Length=0.5:10 --var Angle=0:60 --outcome Signal \
  --n-start 12 --n-step 6 --max-iter 2 --max-gap-ratio 0.1 -o final_parallel.csv

rows=$(($(wc -l < final_parallel.csv) - 1))
echo "final_parallel.csv holds $rows runs"
test "$rows" -ge 10
test -d tessaron-runs
