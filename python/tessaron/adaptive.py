"""Targeted refinement samples (generate_targeted_samples) and the adaptive
search loop (run_adaptive_search)."""
from . import _tessaron
from ._export import export

__all__ = export(globals(), _tessaron.adaptive)
