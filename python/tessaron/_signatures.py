"""Python signatures for the extension module's functions and methods.

pybind11 (2.10, Debian 12) writes a function's signature into the first
line of its docstring and gives the function no ``__signature__``, so
``inspect.signature`` fails, help() shows ``object`` for every flexible
parameter, and a wrong argument is answered with a dump of all overloads.
This module reads that first line once at import, turns it into an
``inspect.Signature`` (names, defaults, keyword-only markers, annotations
made readable), and wraps each public function and method in a plain
Python function that carries it. On success the wrapper only forwards the
call; when pybind11 refuses the arguments it explains the refusal the way
Python itself does ("pod() got an unexpected keyword argument 'seed'",
"pod() argument 'threshold' must be float, not str").
"""
from __future__ import annotations

import ast
import functools
import inspect
import re

# pybind11's names of C++ types, as Python readers know them.
_TYPE_NAMES = {
    "float": "float",
    "int": "int",
    "str": "str",
    "bool": "bool",
    "None": "None",
    "bytes": "bytes",
    "dict": "dict",
    "list": "list",
    "tuple": "tuple",
    "object": "Any",
    "numpy.ndarray": "numpy.ndarray",
    "os.PathLike": "os.PathLike",
}

# Parameters that pybind11 sees as `object` because they accept several
# forms; what they accept, by parameter name.
_FLEXIBLE = {
    "df": "pandas.DataFrame | Mapping[str, Sequence[Any]]",
    "data": "pandas.DataFrame | Mapping[str, Sequence[Any]]",
    "failed_data": "pandas.DataFrame | Mapping[str, Sequence[Any]] | None",
    "removed_data": "pandas.DataFrame | Mapping[str, Sequence[Any]] | None",
    "outcome_col": "str | None",
    "input_cols": "Sequence[str] | None",
    "poi_col": "str | Sequence[str]",
    "poi_cols": "str | Sequence[str]",
    "nuisance_col": "str | Sequence[str] | None",
    "nuisance_cols": "str | Sequence[str] | None",
    "feature_names": "Sequence[str] | None",
    "poi_names": "Sequence[str] | None",
    "slice_values": "Mapping[str, float] | None",
    "force_degree": "int | None",
    "n_jobs": "int | None",
    "seed": "int | None",
    "max_hours": "float | None",
    "progress": "Callable[[int, int], Any] | None",
    "save_path": "str | os.PathLike[str] | None",
    "path": "str | os.PathLike[str]",
    "dpi": "float | None",
    "ax": "tessaron.Axes | None",
    "ranges": "Mapping[str, tuple[float, float]]",
    "nuisance_ranges": "Mapping[str, tuple[float, float]] | None",
    "X": "ArrayLike",
    "y": "ArrayLike",
    "X_eval": "ArrayLike",
    "X_2d": "ArrayLike",
    "ci_lower": "ArrayLike",
    "ci_upper": "ArrayLike",
    "residuals": "ArrayLike",
    "a": "ArrayLike",
    "size": "ArrayLike",
    "signal": "ArrayLike",
    "hits": "ArrayLike",
    "left": "float | None",
    "right": "float | None",
    "executor": "tessaron.executors.Executor | str",
    "factors": "Sequence[float] | None",
    "dist_info": "Mapping[str, Any]",
    "mean_model": "tessaron.pod.MeanModel",
    "model": "tessaron.pod.MeanModel | Any",
    "model_params": "int | Mapping[str, float]",
    "hit": "ArrayLike",
    "sizes": "ArrayLike",
    "pod_curve": "ArrayLike",
    "mean_curve": "ArrayLike",
    "local_std": "ArrayLike | None",
    "X_raw": "ArrayLike",
    "y_raw": "ArrayLike",
    "X_train": "ArrayLike",
    "poi_grid": "ArrayLike",
    "poi_grids": "Sequence[ArrayLike]",
    "thresholds": "float | ArrayLike",
    "decisions": "ArrayLike",
    "curve": "Mapping[str, ArrayLike]",
    "points": "Mapping[str, float]",
    "data_df": "pandas.DataFrame | Mapping[str, Sequence[Any]]",
    "existing_data": "pandas.DataFrame | Mapping[str, Sequence[Any]] | None",
    "rows": "pandas.DataFrame | Mapping[str, Sequence[Any]]",
    "cv_scores": "Mapping[tuple[str, int | None], float]",
    "cv_winner_key": "tuple[str, int | None]",
    "used_key": "tuple[str, int | None]",
    "unit": "str | None",
    "n": "int",
    "noise": "ArrayLike | tessaron.trials.NoiseFit",
    "scheme": "Mapping[str, bool] | None",
    "sbatch_args": "str | Sequence[str] | None",
}

_KINDS_BY_ANNOTATION = {"float": (int, float), "int": (int,), "str": (str,), "bool": (bool,)}


class _Default:
    """A default value pybind11 shows only as text (an object it cannot
    write as a literal); its repr is that text."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def _split_top_level(text, sep=","):
    """Splits at `sep` outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, []
    for ch in text:
        if quote:
            current.append(ch)
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append("".join(current).strip())
            current = []
            continue
        current.append(ch)
    tail = "".join(current).strip()
    if tail:
        parts.append(tail)
    return parts


def _drop_brackets_after(text, prefix):
    """`prefix[...]` (brackets nested) shortened to `prefix`."""
    start = text.find(prefix + "[")
    while start >= 0:
        i, depth = start + len(prefix), 0
        while i < len(text):
            depth += {"[": 1, "]": -1}.get(text[i], 0)
            i += 1
            if depth == 0:
                break
        text = text[:start + len(prefix)] + text[i:]
        start = text.find(prefix + "[", start + 1)
    return text


def _readable_type(text):
    """A pybind11 type text in Python's own spelling."""
    text = text.strip()
    text = re.sub(r"tessaron\._tessaron\.", "tessaron.", text)
    text = _drop_brackets_after(text, "numpy.ndarray")
    for old, new in (("List[", "list["), ("Dict[", "dict["), ("Tuple[", "tuple["), ("Set[", "set[")):
        text = text.replace(old, new)
    match = re.fullmatch(r"Optional\[(.*)\]", text)
    if match:
        return f"{_readable_type(match.group(1))} | None"
    return _TYPE_NAMES.get(text, text)


def _default(text):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return _Default(text)


def signature_from_doc(doc):
    """The signature in the first line of a pybind11 docstring and the rest
    of the docstring; (None, doc) when the first line is no signature or
    the function is overloaded."""
    if not doc:
        return None, doc
    first, _, rest = doc.partition("\n")
    match = re.fullmatch(r"\s*(\w+)\((.*)\)(?:\s*->\s*(.+))?\s*", first)
    if not match or "Overloaded function" in rest[:40]:
        return None, doc
    params = []
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    for item in _split_top_level(match.group(2)):
        if item == "*":
            kind = inspect.Parameter.KEYWORD_ONLY
            continue
        if item.startswith("**"):
            params.append(inspect.Parameter(item[2:].split(":")[0].strip(), inspect.Parameter.VAR_KEYWORD))
            continue
        if item.startswith("*"):
            params.append(inspect.Parameter(item[1:].split(":")[0].strip(), inspect.Parameter.VAR_POSITIONAL))
            kind = inspect.Parameter.KEYWORD_ONLY
            continue
        name_type, eq, default_text = item.partition("=")
        name, colon, type_text = name_type.partition(":")
        name = name.strip()
        annotation = inspect.Parameter.empty
        if colon:
            annotation = _readable_type(type_text)
            if annotation == "Any" and name in _FLEXIBLE:
                annotation = _FLEXIBLE[name]
        if name == "self":
            annotation = inspect.Parameter.empty
        default = _default(default_text.strip()) if eq else inspect.Parameter.empty
        if default is None and isinstance(annotation, str) and "None" not in annotation and annotation != "Any":
            annotation += " | None"
        params.append(inspect.Parameter(name, kind, default=default, annotation=annotation))
    returns = _readable_type(match.group(3)) if match.group(3) else inspect.Signature.empty
    return inspect.Signature(params, return_annotation=returns), rest.strip()


def _type_name(value):
    return type(value).__name__


def explain(name, sig, args, kwargs):
    """Why the arguments do not fit `sig`, in Python's own words."""
    try:
        bound = sig.bind(*args, **kwargs)
    except TypeError as e:
        return f"{name}() {e}"
    for param_name, value in bound.arguments.items():
        param = sig.parameters[param_name]
        kinds = _KINDS_BY_ANNOTATION.get(param.annotation if isinstance(param.annotation, str) else "")
        if kinds is None or value is None and param.default is None:
            continue
        if param.annotation != "bool" and isinstance(value, bool):
            return f"{name}() argument '{param_name}' must be {param.annotation}, not bool"
        if not isinstance(value, kinds) and not _number_like(value, param.annotation):
            return f"{name}() argument '{param_name}' must be {param.annotation}, not {_type_name(value)}"
    return None


def _number_like(value, annotation):
    """numpy scalars pass where Python numbers do."""
    if annotation == "float":
        return hasattr(value, "__float__") and not isinstance(value, (str, bytes))
    if annotation == "int":
        return hasattr(value, "__index__")
    return False


def _refused_by_pybind(error):
    text = str(error)
    return "incompatible function arguments" in text or "incompatible constructor arguments" in text


# Parameters that are probabilities (or confidence levels): 0 < value < 1.
_PROBABILITIES = {"target_pod", "p", "confidence"}


def _check_probabilities(name, sig, names, args, kwargs):
    try:
        bound = sig.bind(*args, **kwargs)
    except TypeError:
        return  # pybind11 refuses the call and explain() words it
    for param_name in names:
        if param_name not in bound.arguments:
            continue
        value = bound.arguments[param_name]
        if isinstance(value, bool) or not isinstance(value, (int, float)) and not hasattr(value, "__float__"):
            continue
        if not 0.0 < float(value) < 1.0:
            raise ValueError(f"{name}() argument '{param_name}' must lie between 0 and 1 (exclusive), got {value!r}")


def wrap(func, name, sig, doc):
    """A Python function that calls `func`, carries `sig` and `doc`, checks
    probabilities, and explains refused arguments."""
    probabilities = [p for p in sig.parameters if p in _PROBABILITIES]

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        if probabilities:
            _check_probabilities(name, sig, probabilities, args, kwargs)
        try:
            return func(*args, **kwargs)
        except TypeError as e:
            if not _refused_by_pybind(e):
                raise
            reason = explain(name, sig, args, kwargs)
            if reason is None:
                raise
        raise TypeError(reason)

    wrapper.__signature__ = sig
    wrapper.__doc__ = doc
    wrapper.__wrapped__ = func
    return wrapper


def _is_pybind_function(obj):
    return type(obj).__name__ == "builtin_function_or_method" and obj.__doc__ is not None


def _is_pybind_method(obj):
    return type(obj).__name__ == "instancemethod"


def wrap_module_functions(namespace):
    """Replaces each public pybind11 function of a module namespace by its
    signature-carrying wrapper."""
    for attr, obj in list(namespace.items()):
        if attr.startswith("__") or not _is_pybind_function(obj):
            continue
        sig, doc = signature_from_doc(obj.__doc__)
        if sig is not None:
            namespace[attr] = wrap(obj, attr, sig, doc)


# Methods that Python subclasses override and C++ calls back through
# pybind11's override lookup, which takes any non-C++ attribute for an
# override: a wrapper there would make the base method call itself.
_OVERRIDABLE = {("Executor", "run")}


def wrap_class_methods(cls):
    """Gives each method of a pybind11 class a Python signature (in place)."""
    for attr, obj in list(vars(cls).items()):
        if (cls.__name__, attr) in _OVERRIDABLE:
            continue
        if attr.startswith("__") and attr not in ("__init__",):
            continue
        if not _is_pybind_method(obj):
            continue
        func = obj.__func__
        sig, doc = signature_from_doc(func.__doc__)
        if sig is None:
            continue
        name = cls.__name__ if attr == "__init__" else attr
        wrapper = wrap(func, name, sig, doc or cls.__doc__)
        wrapper.__qualname__ = f"{cls.__name__}.{attr}"
        setattr(cls, attr, wrapper)
