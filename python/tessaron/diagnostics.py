"""Validation of simulation data (validate_simulation) and the
sample-sufficiency diagnostics (sample_sufficiency)."""
from . import _tessaron
from ._export import export

__all__ = export(globals(), _tessaron.diagnostics)
