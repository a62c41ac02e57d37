"""The example notebook runs from top to bottom in a Jupyter kernel on
this interpreter (Debian's nbclient and ipykernel), with the package the
suite tests."""
import json
import os
import pathlib
import sys

import pytest

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")

NOTEBOOK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "pod_walkthrough.ipynb"


def test_the_example_notebook_runs_and_shows_its_figures(tmp_path, monkeypatch):
    # A kernel spec of this very interpreter, so that the kernel sees the
    # same package (PYTHONPATH is inherited) whatever python3 PATH finds.
    spec = tmp_path / "kernels" / "tessaron-test"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "tessaron test", "language": "python"}))
    monkeypatch.setenv("JUPYTER_PATH", str(tmp_path))
    monkeypatch.setenv("JUPYTER_PLATFORM_DIRS", "1")
    nb = nbformat.read(NOTEBOOK, as_version=4)
    client = nbclient.NotebookClient(nb, kernel_name="tessaron-test", timeout=600,
                                     resources={"metadata": {"path": str(NOTEBOOK.parent)}})
    client.execute()
    outputs = [o for cell in nb.cells if cell.cell_type == "code" for o in cell.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    images = [o for o in outputs if o.get("data", {}).get("image/png")]
    html = [o for o in outputs if "data:image/png;base64," in o.get("data", {}).get("text/html", "")]
    assert images and html  # a single figure inline, and the figure set
    text = "".join(o.get("text", "") for o in outputs)
    assert "a90/95 = " in text and "extra runs proposed" in text
