"""The result figures: signal-response model, PoD curve and their surface
counterparts. Each function returns an Axes whose .figure gives PNG bytes
(to_png) or a file (save)."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.plotting)
