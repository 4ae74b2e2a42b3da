"""The engine's worker plugin: a batch whose task leaves "executing" for
released, cancelled or forgotten (a copy done elsewhere, the client gone)
has its processes ended, and a result nobody holds any more has its spool
file removed. The hooks run on the worker's event loop, so they only send
signals and remove files; the batch's own thread reaps and sweeps."""

from distributed.diagnostics.plugin import WorkerPlugin

from . import task

NAME = "sift-dask"
GONE = ("released", "cancelled", "forgotten")


class Plugin(WorkerPlugin):
    # Registered once a version of the package: the engine keeps it for the
    # workers that join, and a later run sends it to none again.
    idempotent = True

    def transition(self, key, start, finish, **kwargs):
        if finish in GONE:
            if start == "executing":
                task.stop(key)
            task.drop_spool(key)

    def teardown(self, worker):
        # The worker closing (its scheduler lost): nothing it runs goes on.
        # A plugin replaced by another registration leaves them running.
        if getattr(worker.status, "name", "running") not in ("running", "paused"):
            task.stop_all()
