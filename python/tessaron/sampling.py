"""Latin hypercube experimental designs (generate_lhs)."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.sampling)
