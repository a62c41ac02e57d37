"""Classical PoD from inspection trials: censored signal response with false
calls, hit/miss with four links and Wald or likelihood-ratio bounds,
demonstrations by Clopper-Pearson, and their figures."""
from . import _tessaron
from . import _export

__all__ = _export.export(globals(), _tessaron.trials)
