"""The engine: importing it, connecting to a scheduler or starting the
local cluster, the workers known, and closing."""

import os
import sys
import time

from . import local, security, worker
from .report import Fatal

# Seconds to wait for a scheduler to answer when connecting.
CONNECT_TIMEOUT = 10
# Seconds for each step of cleanup.
CLEANUP_TIMEOUT = 5
# Seconds a thread holds the interpreter while another waits for it, in
# the local cluster and on one machine without the engine.
SWITCH_INTERVAL = 0.0002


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
    # For its dashboard the engine keeps the source of the code that
    # submits each task, found by walking up the stack past the modules
    # named here and read with inspect: 3 ms of the client's CPU a task.
    # With sift-dask's own modules named it finds none.
    key = "distributed.diagnostics.computations.ignore-modules"
    dask.config.set({key: list(dask.config.get(key, [])) + ["sift_dask", "__main__"]})
    # The worker's own sampling of every thread's stack, every 10 ms, for
    # its dashboard: in the local cluster those are sift-dask's threads,
    # and the sampling took a tenth of the run's interpreter time.
    dask.config.set({"distributed.worker.profile.enabled": False})
    return {"dask": dask, "distributed": distributed}


def connect(args, stack, scratch):
    """The engine and a client, as {"distributed", "client"}: of the
    scheduler named by --scheduler; on one machine, of the engine's
    in-process cluster when its dashboard is asked for, and otherwise of a
    pool of scan threads in this process, without the engine at all (see
    local.py). The one machine's worker keeps its files under SCRATCH, the
    client's own directory removed at the end. STACK collects what must be
    closed at the end."""
    directory = os.path.join(scratch, "worker")
    if args.scheduler is None and args.dashboard is None:
        sys.setswitchinterval(SWITCH_INTERVAL)
        engine, client = local.start(scan_threads(args), directory)
        stack.append(client)
        return dict(engine, client=client)
    engine = import_distributed()
    if args.scheduler:
        try:
            tls = security.client_security(engine["dask"], engine["distributed"], args)
        except security.Refused as error:
            raise Fatal(str(error))
        return dict(engine, client=connect_scheduler(engine, args.scheduler, stack, tls))
    return dict(engine, client=start_local(engine, args, stack, directory, args.dashboard))


def scan_threads(args):
    """Scans at once on one machine: --workers, or one a core."""
    return args.workers or len(os.sched_getaffinity(0))


def connect_scheduler(engine, address, stack, tls, **client_options):
    try:
        client = security.connect(engine["distributed"], address, tls, CONNECT_TIMEOUT,
                                  **client_options)
    except security.Refused as error:
        raise Fatal(str(error))
    except (OSError, TimeoutError, ValueError) as error:
        raise Fatal("cannot reach scheduler %s: %s" % (address, error))
    stack.append(client)
    return client


def start_local(engine, args, stack, directory, dashboard=None):
    """The engine's in-process cluster, for its dashboard: a scheduler and
    one worker with a thread a scan process (one a core by default),
    talking in memory. The scanning is done by the batch program in
    processes of its own, so threads serve as well as worker processes
    would. With DASHBOARD, an address, the scheduler's dashboard is served
    there."""
    import logging
    distributed = engine["distributed"]
    threads = scan_threads(args)
    try:
        # The engine starts an HTTP server with each scheduler and worker;
        # on loopback, and stopped at once unless a dashboard is asked for.
        cluster = distributed.LocalCluster(
            n_workers=1, threads_per_worker=threads, processes=False,
            dashboard_address=dashboard or "127.0.0.1:0",
            worker_dashboard_address="127.0.0.1:0",
            scheduler_kwargs={"dashboard": dashboard is not None},
            local_directory=directory,
            silence_logs=logging.CRITICAL + 10)
        stack.append(cluster)
        servers = list(cluster.workers.values())
        if dashboard is None:
            servers.append(cluster.scheduler)
        distributed.utils.sync(cluster.loop, _stop_http, servers)
        # The worker's threads, the engine's and the client's share one
        # interpreter lock; a thread back from a system call waits for it
        # up to the switch interval (5 ms by default), which made a stat
        # of the client's 270 us and each result 4 ms.
        sys.setswitchinterval(SWITCH_INTERVAL)
        client = distributed.Client(cluster)
    except Exception as error:
        raise Fatal("cannot start a local cluster: %s" % error)
    stack.append(client)
    return client


async def _stop_http(servers):
    for server in servers:
        http = getattr(server, "http_server", None)
        if http is not None:
            http.stop()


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
