"""Executors: FunctionExecutor (a Python callable per row), CLIExecutor (an
external program on CSV files), MatlabExecutor, and the base Executor that
Python classes may extend by implementing run(samples)."""
from . import _tessaron
from ._export import export

__all__ = export(globals(), _tessaron.executors)
