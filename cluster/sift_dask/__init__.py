"""sift-dask: linksift or assetsift over many files, on one machine or a Dask
cluster."""

import sys

# Run again on a worker when the client sends another version (engine.send):
# the engine reloads only this module, so the package's modules loaded are
# reloaded from where this one came, and those this version lacks forgotten.
for _name in sorted(name for name in sys.modules if name.startswith(__name__ + ".")):
    import importlib
    try:
        importlib.reload(sys.modules[_name])
    except ImportError:
        del sys.modules[_name]
