"""The PoD statistics engine: mean models and their selection, equation text,
noise model, error distributions, bootstrap bounds and the a90/95 point,
sensitivity indices and the model-selection chart."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.pod)
