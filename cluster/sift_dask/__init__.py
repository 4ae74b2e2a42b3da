"""sift-dask: linksift or assetsift once per file on a Dask cluster."""

import importlib
import sys


def _reload_modules():
    """Run again on a worker when the client sends another version of the
    package (shipping.py): the engine reloads only this module, so its
    modules already loaded are reloaded here, from where this one came."""
    for name in sorted(name for name in sys.modules if name.startswith(__name__ + ".")):
        importlib.reload(sys.modules[name])


_reload_modules()
