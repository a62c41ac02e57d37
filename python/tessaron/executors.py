"""Executors: FunctionExecutor (a Python callable per row), CLIExecutor (an
external program on CSV files), MatlabExecutor, PointExecutor (one solver
process per point, `parallel` at once on this machine), SlurmExecutor (one
Slurm job array per batch), BatchProgress (what the per-point executors
pass to their `progress` callable), and the base Executor that Python
classes may extend by implementing run(samples)."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.executors)
