#!/usr/bin/env python3
"""Writes flaw_simulation.csv: 200 simulated eddy-current inspections.

Each row is one run of a (toy) physics model of a surface-breaking crack:
the inputs are drawn by a Latin hypercube over

    Length     crack length, mm               0.5 .. 10
    Angle      tilt from the surface normal, deg   0 .. 60
    Roughness  surface roughness Ra, um        0.5 .. 25

and the outcome Signal (mV) grows with length, falls with tilt, and carries
noise that grows with roughness:

    Signal = 4.0 * Length**1.1 * cos(Angle)**1.5 + 0.02 * Roughness
             + N(0, 0.15 + 0.02 * Roughness)

Only the Python standard library is used and the stream is seeded, so the
file is the same on every run:  /usr/bin/python3 make_flaw_data.py
"""
import csv
import math
import random

N = 200
RANGES = [("Length", 0.5, 10.0), ("Angle", 0.0, 60.0), ("Roughness", 0.5, 25.0)]


def main() -> None:
    rng = random.Random(20240611)
    columns = {}
    for name, lo, hi in RANGES:
        strata = list(range(N))
        rng.shuffle(strata)
        columns[name] = [lo + (k + rng.random()) / N * (hi - lo) for k in strata]
    rows = []
    for i in range(N):
        length, angle, rough = (columns[name][i] for name, _, _ in RANGES)
        mean = 4.0 * length**1.1 * math.cos(math.radians(angle)) ** 1.5 + 0.02 * rough
        signal = mean + rng.gauss(0.0, 0.15 + 0.02 * rough)
        rows.append([f"{length:.4f}", f"{angle:.3f}", f"{rough:.3f}", f"{signal:.4f}"])
    with open("flaw_simulation.csv", "w", newline="") as fh:
        writer = csv.writer(fh, lineterminator="\n")
        writer.writerow(["Length", "Angle", "Roughness", "Signal"])
        writer.writerows(rows)


if __name__ == "__main__":
    main()
