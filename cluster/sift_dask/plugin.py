"""The engine's worker plugin: a batch whose task leaves "executing" for
released, cancelled or forgotten (a copy done elsewhere, the client gone)
has its processes ended, and a result nobody holds has its spool file
removed. The hooks run on the worker's event loop, so they only send
signals and remove files; the batch's own thread reaps and sweeps.

The engine hands a joining worker its plugins before any has run, so this
class goes by value (engine.py), and finds the batches' module only where a
batch has run."""

import sys

from distributed.diagnostics.plugin import WorkerPlugin

NAME = "sift-dask"
GONE = ("released", "cancelled", "forgotten")
TASK = __name__.rpartition(".")[0] + ".task"


class Plugin(WorkerPlugin):
    # Registered once a version of the package: the engine keeps it for the
    # workers that join, and a later run sends it to none again.
    idempotent = True

    def transition(self, key, start, finish, **kwargs):
        task = sys.modules.get(TASK)
        if task is not None and finish in GONE:
            if start == "executing":
                task.stop(key)
            task.drop_spool(key)

    def teardown(self, worker):
        # The worker closing (its scheduler lost): nothing it runs goes on.
        # A plugin replaced by another registration leaves them running.
        task = sys.modules.get(TASK)
        if task is not None and getattr(worker.status, "name", "") not in ("running", "paused"):
            task.stop_all()
