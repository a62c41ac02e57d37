"""The study's PDF report from Python: it states the result's numbers, a
reopened project gives the same report as the study that saved it, and
`tessaron report` writes the same report from the same file."""
import os
import pathlib
import re
import subprocess

import pytest

import tessaron
from conftest import smooth_columns

_TIME = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC")


def _text(pdf):
    out = subprocess.run(["pdftotext", "-layout", str(pdf), "-"], check=True, capture_output=True, text=True).stdout
    return re.sub(r"\s+", " ", out)


def _untimed(text):
    return _TIME.sub("TIME", text)


def test_report_states_the_result_and_reads_the_same_everywhere(tmp_path):
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal")
    study.diagnose()
    result = study.pod("Length", 15.0, nuisance_col=["Angle"], n_boot=20, seed=2, verbose=False)
    project = tmp_path / "weld.tessaron"
    study.save(project)
    study.report(tmp_path / "live.pdf", units={"Length": "mm", "Signal": "dB"})
    reopened = tessaron.SimulationStudy.open(project)
    reopened.report(tmp_path / "reopened.pdf", units={"Length": "mm", "Signal": "dB"})

    text = _text(tmp_path / "reopened.pdf")
    for label, key in (("a50", "a50"), ("a90", "a90"), ("a90/95", "a90_95")):
        assert f"{label} {result[key]:.4g} mm" in text, label
    assert "Detection threshold 15 dB" in text
    assert f"Tessaron version {tessaron.__version__}" in text
    assert "PoD qualification report weld" in text
    assert "Iterations 20" in text and "Seed 2" in text
    assert _untimed(_text(tmp_path / "live.pdf")) == _untimed(text)

    build = os.environ.get("TESSARON_BUILD_DIR")
    if build:
        cli = pathlib.Path(build) / "cli" / "tessaron"
        subprocess.run([str(cli), "report", str(project), "-o", str(tmp_path / "cli.pdf"), "--unit", "Length=mm",
                        "--unit", "Signal=dB"], check=True, capture_output=True)
        assert _untimed(_text(tmp_path / "cli.pdf")) == _untimed(text)


def test_a_study_without_results_still_gets_its_report(tmp_path):
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal")
    study.report(tmp_path / "early.pdf", name="Early look", paper="letter")
    text = _text(tmp_path / "early.pdf")
    assert "Early look" in text
    assert "No PoD analysis has been run" in text
    assert "The simulation diagnostics have not been run" in text


def test_bad_options_and_unwritable_files_raise(tmp_path):
    study = tessaron.SimulationStudy()
    with pytest.raises(ValueError, match=r"^paper must be 'a4' or 'letter', not 'a5'$"):
        study.report(tmp_path / "r.pdf", paper="a5")
    target = tmp_path / "missing" / "r.pdf"
    with pytest.raises(OSError, match="Cannot write the report .*: the folder .* does not exist"):
        study.report(target)
    with pytest.raises(TypeError):
        study.report(tmp_path / "r.pdf", "positional name")
