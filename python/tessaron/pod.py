"""The PoD statistics engine: mean models and their selection, equation text,
noise model, error distributions, bootstrap bounds and the a90/95 point,
sensitivity indices and the model-selection chart."""
from . import _tessaron
from ._export import export

__all__ = export(globals(), _tessaron.pod)
