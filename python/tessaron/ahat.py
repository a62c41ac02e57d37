"""The classical linear a-hat versus a analysis."""
from . import _tessaron
from ._export import export

__all__ = export(globals(), _tessaron.ahat)
