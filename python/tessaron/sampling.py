"""Latin hypercube experimental designs (generate_lhs)."""
from . import _tessaron
from ._export import export

__all__ = export(globals(), _tessaron.sampling)
