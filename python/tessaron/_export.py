"""Presents a part of the extension module as a module of the package, with
Python signatures on its functions and on the methods of its classes."""
from . import _signatures


def export(namespace, part):
    """Copies every name of `part` into `namespace`, gives the functions and
    classes Python signatures (see _signatures); returns the public names."""
    names = [name for name in dir(part) if not name.startswith("__")]
    for name in names:
        namespace[name] = getattr(part, name)
    _signatures.wrap_module_functions(namespace)
    for name in names:
        obj = namespace[name]
        # The mark is looked up on the class itself: a subclass inherits its
        # base's mark but not the base's wrappers of its own methods.
        if isinstance(obj, type) and not vars(obj).get("_tessaron_signed", False):
            _signatures.wrap_class_methods(obj)
            obj._tessaron_signed = True
    return [name for name in names if not name.startswith("_")]
