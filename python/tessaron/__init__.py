"""Tessaron: simulation-based Probability of Detection (PoD) for
non-destructive testing, from Python.

    import tessaron
    study = tessaron.SimulationStudy()
    study.add_data(df, outcome_col="Signal")          # a DataFrame or a dict of columns
    report = study.diagnose()                         # a DataFrame
    result = study.pod("Length", 18.0, nuisance_col=["Angle"], n_boot=1000, n_jobs=-1, seed=1)
    result["a90_95"], result["a90"], result["curves"]["pod"]   # numbers, a numpy array
    figures = study.visualise(show=False)             # shown inline in a notebook
    figures["pod_curve"].savefig("pod.png", dpi=150)

The study library is the C++ library libtessaron; long calls release the
GIL, print their progress lines to sys.stdout (pod(..., verbose=False)
prints none), and a bootstrap stops on Ctrl-C. Errors are ValueError
(tessaron.ValidationError for data that cannot be analysed), TypeError
for arguments of the wrong kind and OSError for files, with the
library's messages.
"""
import os as _os

from . import _tessaron
from ._tessaron import SimulationStudy, ValidationError, ProjectError, Figure, Axes, __version__
from . import _figures, _signatures, _study

ProjectError.__doc__ = ("A project file that cannot be written or read (missing folder, full disk, damaged, foreign "
                        "or newer file); an OSError carrying a message that names the file.")
ValidationError.__doc__ = ("Data that cannot be analysed (too few valid rows, missing columns, ...); a "
                           "ValueError carrying the library's message.")
for _cls in (Figure, Axes):
    _signatures.wrap_class_methods(_cls)
    _cls._tessaron_signed = True
_figures.install(Figure, Axes)
_study.install(SimulationStudy)
# A static method: wrap_class_methods leaves it alone, so it gets its signature here.
_open_sig, _open_doc = _signatures.signature_from_doc(SimulationStudy.open.__doc__)
SimulationStudy.open = staticmethod(_signatures.wrap(SimulationStudy.open, "open", _open_sig, _open_doc))
del _open_sig, _open_doc

from . import pod, diagnostics, adaptive, sampling, plotting, integration, executors, ahat  # noqa: E402
from . import trials  # noqa: E402
from ._figures import Figures  # noqa: E402


def tz_ui():
    """Opens the desktop application in a process of its own and returns at
    once. The launcher run_app is looked up in app/ inside this package's
    folder, then in app/ two levels above it (build/app/run_app from the
    build tree, PREFIX/app/run_app when installed)."""
    _tessaron._tz_ui(_os.path.dirname(_os.path.abspath(__file__)))


__all__ = ["SimulationStudy", "tz_ui", "pod", "diagnostics", "adaptive", "sampling", "plotting",
           "integration", "executors", "ahat", "trials", "ValidationError", "ProjectError", "Figure", "Axes", "Figures"]
