"""The engine: importing it, connecting to a scheduler or starting the
local cluster, the workers known, and closing."""

import os
import sys
import time

from . import worker
from .report import Fatal

# Seconds to wait for a scheduler to answer when connecting.
CONNECT_TIMEOUT = 10
# Seconds for each step of cleanup.
CLEANUP_TIMEOUT = 5

# The local cluster: a worker silent this long is removed and its work
# moved to the others (checked as often, so within twice this).
LOCAL_WORKER_TTL = "15s"


def import_distributed():
    import logging
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    try:
        import cloudpickle
        import dask
        import distributed
    except ImportError as error:
        raise Fatal("cannot import Dask's distributed module into %s (%s); install "
                    "python3-distributed and run sift-dask with /usr/bin/python3"
                    % (sys.executable, error))
    for logger in ("distributed", "tornado", "asyncio", "bokeh"):
        logging.getLogger(logger).setLevel(logging.CRITICAL + 10)
    # The workers of a cluster started by hand do not have this package:
    # the functions they run travel with the tasks.
    cloudpickle.register_pickle_by_value(worker)
    return {"dask": dask, "distributed": distributed}


def connect(engine, args, stack):
    """A client of the scheduler named by --scheduler, or of a new local
    cluster. STACK collects what must be closed at the end."""
    if args.scheduler:
        return connect_scheduler(engine, args.scheduler, stack)
    return start_local(engine, args, stack)


def connect_scheduler(engine, address, stack, **client_options):
    try:
        client = engine["distributed"].Client(address, timeout=CONNECT_TIMEOUT,
                                              **client_options)
    except (OSError, TimeoutError, ValueError) as error:
        raise Fatal("cannot reach scheduler %s: %s" % (address, error))
    stack.append(client)
    return client


def start_local(engine, args, stack):
    import logging
    dask, distributed = engine["dask"], engine["distributed"]
    # One single-threaded process a core, as `xargs -P"$(nproc)"` runs one
    # program a core. A worker that stops answering (stopped, or its
    # machine gone) is given up after LOCAL_WORKER_TTL, and its work moves.
    dask.config.set({"distributed.scheduler.worker-ttl": LOCAL_WORKER_TTL,
                     "distributed.worker.daemon": True})
    workers = args.workers or len(os.sched_getaffinity(0))
    try:
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                           processes=True, host="127.0.0.1",
                                           dashboard_address=":0",
                                           scheduler_kwargs={"dashboard": False},
                                           silence_logs=logging.CRITICAL + 10)
        stack.append(cluster)
        client = distributed.Client(cluster)
    except Exception as error:
        raise Fatal("cannot start a local cluster: %s" % error)
    stack.append(client)
    client.run(worker.interrupt_spares_worker)
    return client


def known_workers(client):
    """The workers as the client last heard of them. The client asks the
    scheduler every few seconds by itself; asking here would block for as
    long as a stopped scheduler does not answer."""
    identity = getattr(client, "_scheduler_identity", None) or {}
    return identity.get("workers", {})


def wait_for_a_worker(client, address, seconds):
    deadline = time.monotonic() + seconds
    while True:
        if known_workers(client):
            return
        if time.monotonic() >= deadline:
            raise Fatal("no worker joined scheduler %s in %g s" % (address, seconds))
        if client.status != "running":
            raise Fatal("lost scheduler %s: connection closed" % address)
        time.sleep(0.2)


def close_all(stack):
    for thing in reversed(stack):
        try:
            thing.close(timeout=CLEANUP_TIMEOUT)
        except BaseException:
            pass
    stack.clear()
