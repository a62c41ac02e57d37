#!/usr/bin/python3
"""A stand-in for an external simulator, driven by `tessaron optimise`.

    flaw_solver.py INPUT.csv OUTPUT.csv

Reads the batch of input points that Tessaron writes (a header line, then one
row per point, with at least the columns Length and Angle), evaluates a toy
eddy-current model of a surface-breaking crack for each point, and writes the
same rows with the outcome column Signal added. Points the "solver" cannot
handle (a very short crack at a steep tilt) get an empty Signal cell: the
adaptive search files them in its graveyard and keeps later batches away.

    Signal = 4.0 * Length**1.1 * cos(Angle)**1.5

Only the Python standard library is used. A real wrapper would write the
solver's input deck here, run the solver and parse its result file.
"""
import csv
import math
import sys


def signal(length: float, angle: float) -> str:
    if length < 1.0 and angle > 50.0:
        return ""  # the mesh does not resolve this crack: a failed run
    return f"{4.0 * length**1.1 * math.cos(math.radians(angle)) ** 1.5:.6f}"


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: flaw_solver.py INPUT.csv OUTPUT.csv", file=sys.stderr)
        return 2
    with open(sys.argv[1], newline="", encoding="utf-8") as f:
        reader = csv.DictReader(f)
        fields = list(reader.fieldnames or [])
        rows = list(reader)
    with open(sys.argv[2], "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=fields + ["Signal"])
        writer.writeheader()
        for row in rows:
            row["Signal"] = signal(float(row["Length"]), float(row["Angle"]))
            writer.writerow(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
