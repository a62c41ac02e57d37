"""PoD over a grid of the parameters of interest with the nuisance inputs
integrated out (compute_multi_dim_pod)."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.integration)
