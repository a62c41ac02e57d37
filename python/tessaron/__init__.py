"""Tessaron: simulation-based Probability of Detection (PoD) for
non-destructive testing, from Python.

    import tessaron
    study = tessaron.SimulationStudy()
    study.add_data(df, outcome_col="Signal")          # a DataFrame or a dict of columns
    report = study.diagnose()                         # a DataFrame
    result = study.pod("Length", 18.0, nuisance_col=["Angle"], n_boot=1000, n_jobs=-1)
    result["a90_95"], result["curves"]["pod"]         # a number, a numpy array
    study.visualise(show=False, save_path="run1")     # run1_model_selection.png, ...

The study library is the C++ library libtessaron; long calls release the
GIL, print their progress lines to sys.stdout, and a bootstrap stops on
Ctrl-C. Errors are ValueError (tessaron.ValidationError for data that
cannot be analysed) and TypeError, with the library's messages.
"""
import os as _os

from . import _tessaron
from ._tessaron import SimulationStudy, ValidationError, __version__
from . import pod, diagnostics, adaptive, sampling, plotting, integration, executors, ahat
from . import trials  # inspection trials: beside the documented names, not among them


def tz_ui():
    """Opens the desktop application in a process of its own and returns at
    once. The launcher run_app is looked up in app/ inside this package's
    folder, then in app/ two levels above it (build/app/run_app from the
    build tree, PREFIX/app/run_app when installed)."""
    _tessaron._tz_ui(_os.path.dirname(_os.path.abspath(__file__)))


__all__ = ["SimulationStudy", "tz_ui", "pod", "diagnostics", "adaptive", "sampling", "plotting",
           "integration", "executors", "ahat"]
