"""Executors: FunctionExecutor (a Python callable per row), CLIExecutor (an
external program on CSV files), MatlabExecutor, and the base Executor that
Python classes may extend by implementing run(samples)."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.executors)
