"""Targeted refinement samples (generate_targeted_samples) and the adaptive
search loop (run_adaptive_search)."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.adaptive)
