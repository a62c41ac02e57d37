"""The Python face of SimulationStudy: Python signatures on every method
(see _signatures), input columns chosen the way a data scientist expects
(text and row-id columns are not silently taken as inputs), and visualise()
returning its figures."""
import math
import numbers
import warnings

from . import _figures, _signatures

# Column names that number rows rather than describe a simulation.
_ROW_ID_NAMES = {"id", "index", "row", "run", "run_id", "unnamed: 0"}


def _values(df, name):
    """The cells of one column as a list (DataFrame or mapping); None for a
    column whose array type is numeric (nothing to look at)."""
    column = df[name]
    if isinstance(column, (str, bytes)) or not hasattr(column, "__iter__"):
        return None  # not a column: the library names the argument's fault
    dtype = getattr(column, "dtype", None)
    if dtype is not None and getattr(dtype, "kind", "O") in "iufcb":
        return None
    if hasattr(column, "tolist"):
        return column.tolist()
    return list(column)


def _is_missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v)) or type(v).__name__ in ("NAType", "NaTType")


def _reads_as_number(v):
    if isinstance(v, bool):
        return False
    if isinstance(v, numbers.Number):
        return True
    if isinstance(v, (str, bytes)):
        try:
            float(v)
            return True
        except ValueError:
            return False
    return False


def _text_example(values):
    """A non-numeric cell of a column holding no numbers at all; None when
    the column holds a number (or nothing)."""
    if values is None:
        return None
    example = None
    for v in values:
        if _is_missing(v):
            continue
        if _reads_as_number(v):
            return None
        if not isinstance(v, (str, bytes)):
            return None  # cells of other types are the library's to refuse
        if example is None:
            example = v
    return example


def _is_row_id(name, df):
    if name.strip().lower() not in _ROW_ID_NAMES and not name.strip().lower().endswith("_id"):
        return False
    column = df[name]
    values = column.tolist() if hasattr(column, "tolist") else list(column)
    seen = set()
    for v in values:
        if isinstance(v, bool) or not isinstance(v, numbers.Number) or v != int(v) or v in seen:
            return False
        seen.add(v)
    return bool(seen)


def _columns_of(df):
    if hasattr(df, "columns"):
        return [str(c) for c in df.columns]
    if hasattr(df, "keys"):
        return [str(c) for c in df.keys()]
    return None


def _choose_inputs(df, outcome_col, input_cols):
    """The input columns to pass on: the given ones after checking that they
    hold numbers, or every other column but text and row-id columns (left
    out with a warning that names them)."""
    columns = _columns_of(df)
    if columns is None or outcome_col is None or not isinstance(outcome_col, str):
        return input_cols
    if input_cols is not None:
        names = [input_cols] if isinstance(input_cols, str) else list(input_cols)
        # Named by the caller: kept (the table is theirs), but every row
        # will fail validation, so say so now, naming the column.
        for name in names:
            if isinstance(name, str) and name in columns:
                example = _text_example(_values(df, name))
                if example is not None:
                    warnings.warn(f"add_data(): input column '{name}' holds no numbers (text such as {example!r}); "
                                  "validation will reject every row", UserWarning, stacklevel=3)
        return input_cols
    chosen, text, ids = [], [], []
    for name in columns:
        if name == outcome_col:
            continue
        values = _values(df, name)
        if _text_example(values) is not None:
            text.append(name)
        elif _is_row_id(name, df):
            ids.append(name)
        else:
            chosen.append(name)
    if text or ids:
        parts = []
        if text:
            parts.append(f"non-numeric column(s) {text}")
        if ids:
            parts.append(f"row-id column(s) {ids}")
        warnings.warn(f"add_data(): left out the {' and the '.join(parts)}; inputs are {chosen}. "
                      "Pass input_cols to choose the inputs yourself.", UserWarning, stacklevel=3)
    return chosen


def install(cls):
    """Gives the extension's SimulationStudy its Python face (in place)."""
    _signatures.wrap_class_methods(cls)
    add_data = cls.add_data
    visualise = cls.visualise
    visualise_linear = cls.visualise_linear

    def add_data_checked(self, df, outcome_col=None, input_cols=None, overwrite=False):
        initialising = overwrite or not self.outcome
        if initialising:
            input_cols = _choose_inputs(df, outcome_col, input_cols)
        if outcome_col is not None and isinstance(outcome_col, str):
            columns = _columns_of(df)
            if columns is not None and outcome_col in columns and initialising:
                example = _text_example(_values(df, outcome_col))
                if example is not None:
                    warnings.warn(f"add_data(): outcome column '{outcome_col}' holds no numbers (text such as "
                                  f"{example!r}); validation will reject every row", UserWarning, stacklevel=2)
        return add_data(self, df, outcome_col=outcome_col, input_cols=input_cols, overwrite=overwrite)

    def visualise_figures(self, show=True, save_path=None):
        _figures.check_folder(save_path, "visualise")
        visualise(self, show=show, save_path=save_path)
        return _figures.Figures(self.plots)

    def visualise_linear_figures(self, show=True, save_path=None):
        _figures.check_folder(save_path, "visualise_linear")
        visualise_linear(self, show=show, save_path=save_path)
        return _figures.Figures(self.linear_plots)

    for new, old in ((add_data_checked, add_data), (visualise_figures, visualise),
                     (visualise_linear_figures, visualise_linear)):
        new.__name__ = old.__name__
        new.__qualname__ = old.__qualname__
        new.__signature__ = old.__signature__
        new.__doc__ = old.__doc__
        setattr(cls, old.__name__, new)
    cls.add_data.__doc__ = (add_data.__doc__ or "") + (
        "\n\nWithout input_cols every other column becomes an input, except columns that hold no numbers "
        "(text) and row-id columns (id, index, run_id, ... holding distinct whole numbers): those are left out "
        "with a warning that names them; a given input or outcome column without numbers is kept with a warning that "
        "names it. "
        "A DataFrame's whole-number index is kept as the rows' labels.")
    cls.visualise.__signature__ = cls.visualise.__signature__.replace(return_annotation="Figures")
    cls.visualise.__doc__ = (visualise.__doc__ or "") + (
        "\n\nReturns the figures (a dict of Figure by name) that a notebook shows inline. A save_path in a "
        "missing folder raises FileNotFoundError.")
    cls.visualise_linear.__signature__ = cls.visualise_linear.__signature__.replace(return_annotation="Figures")
    cls.visualise_linear.__doc__ = (visualise_linear.__doc__ or "") + (
        "\n\nReturns the figures (a dict of Figure by name) that a notebook shows inline.")
