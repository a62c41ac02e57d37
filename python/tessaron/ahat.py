"""The classical linear a-hat versus a analysis."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.ahat)
