"""Presents a part of the extension module as a module of the package."""


def export(namespace, part):
    """Copies every name of `part` into `namespace`; returns the public ones."""
    names = [name for name in dir(part) if not name.startswith("__")]
    for name in names:
        namespace[name] = getattr(part, name)
    return [name for name in names if not name.startswith("_")]
