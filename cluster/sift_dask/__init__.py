"""sift-dask: linksift or assetsift over many files, on one machine or a Dask
cluster."""

import importlib
import sys


def _reload_modules():
    """Run again on a worker when the client sends another version of the
    package (engine.send): the engine reloads only this module, so its
    modules already loaded are reloaded here, from where this one came, and
    those this version lacks forgotten."""
    for name in sorted(name for name in sys.modules if name.startswith(__name__ + ".")):
        try:
            importlib.reload(sys.modules[name])
        except ImportError:
            del sys.modules[name]


_reload_modules()
