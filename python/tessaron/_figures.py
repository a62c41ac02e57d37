"""Figures as scientific Python users expect them: Figure.savefig(path or
file, dpi=, format=) like matplotlib's, file errors as OSError, and the set
of figures that visualise() returns, which a notebook shows inline."""
import base64
import html
import os


def _format_of(fname, format):
    if format is None:
        if hasattr(fname, "write"):
            return "png"
        ext = os.path.splitext(os.fspath(fname))[1].lower().lstrip(".")
        format = ext or "png"
    format = str(format).lower()
    if format not in ("png", "svg"):
        raise ValueError(f"savefig() format must be 'png' or 'svg', not {format!r}")
    return format


def savefig(self, fname, dpi=None, format=None):
    """Writes the figure to a path or a file object opened for writing.

    fname: a path (str or os.PathLike) or an object with write(); format:
    'png' or 'svg' (default: from the path's extension, else PNG); dpi: the
    PNG's resolution (default: the figure's own). A path in a missing
    folder raises FileNotFoundError, like open()."""
    format = _format_of(fname, format)
    data = self.to_png(dpi) if format == "png" else self.to_svg().encode("utf-8")
    if hasattr(fname, "write"):
        try:
            fname.write(data)
        except TypeError:  # a text-mode file takes the SVG as text
            if format != "svg":
                raise TypeError("savefig() needs a binary file (opened with 'wb') for PNG output") from None
            fname.write(data.decode("utf-8"))
        return None
    with open(os.fspath(fname), "wb") as out:
        out.write(data)
    return None


def save(self, path):
    """Writes a PNG or SVG file, by the path's extension (see savefig)."""
    return savefig(self, path)


def axes_savefig(self, fname, dpi=None, format=None):
    """Writes the figure that holds this drawing area (see Figure.savefig)."""
    return savefig(self.figure, fname, dpi=dpi, format=format)


def install(figure_cls, axes_cls):
    figure_cls.savefig = savefig
    figure_cls.save = save
    axes_cls.savefig = axes_savefig


class Figures(dict):
    """The figures of one visualise() call by name (model_selection,
    signal_model, pod_curve; or signal_model, pod_curve for the linear
    analysis). A notebook shows them inline; each is a Figure with
    savefig()."""

    def _repr_html_(self):
        parts = []
        for name, fig in self.items():
            png = base64.b64encode(fig.to_png()).decode("ascii")
            parts.append(f'<figure style="margin:0 0 1em 0"><img src="data:image/png;base64,{png}" '
                         f'alt="{html.escape(name)}"/><figcaption>{html.escape(name)}</figcaption></figure>')
        return "".join(parts) or "<em>no figures</em>"

    def __repr__(self):
        return f"Figures({', '.join(self)})"


def check_folder(save_path, function):
    """Raises FileNotFoundError (an OSError) when the folder that would
    hold files named after save_path does not exist."""
    if save_path is None:
        return
    folder = os.path.dirname(os.fspath(save_path)) or "."
    if not os.path.isdir(folder):
        import errno
        raise FileNotFoundError(errno.ENOENT, f"{function}(): no such folder for save_path", folder)
