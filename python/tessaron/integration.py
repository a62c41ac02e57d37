"""PoD over a grid of the parameters of interest with the nuisance inputs
integrated out (compute_multi_dim_pod)."""
from . import _tessaron
from ._export import export

__all__ = export(globals(), _tessaron.integration)
