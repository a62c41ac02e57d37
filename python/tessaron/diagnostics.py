"""Validation of simulation data (validate_simulation) and the
sample-sufficiency diagnostics (sample_sufficiency)."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.diagnostics)
