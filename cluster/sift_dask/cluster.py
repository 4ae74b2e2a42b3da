"""The engine: importing it, connecting to a scheduler or starting the
local cluster, making sure the cluster can import this package, and the
client as the run uses it (Dask, below; local.Pool is the same calls on
one machine without the engine), through the engine's public calls."""

import concurrent.futures
import os
import sys
import threading
import time

from . import fetching, internals, local, probe, security, shipping
from .report import Fatal

# Seconds to wait for a scheduler to answer when connecting.
CONNECT_TIMEOUT = 10
# Seconds for each step of cleanup.
CLEANUP_TIMEOUT = 5
# Seconds between asking the scheduler for its workers. The run reads the
# last answer: asking at each use would block while the scheduler is silent.
WORKERS_EVERY = 1
# Seconds for each step of sending this package to a cluster without it.
SEND_TIMEOUT = 60
# Seconds a thread holds the interpreter while another waits for it, in
# the local cluster and on one machine without the engine.
SWITCH_INTERVAL = 0.0002


def import_distributed():
    import logging
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    try:
        import dask
        import distributed
    except ImportError as error:
        raise Fatal("cannot import Dask's distributed module into %s (%s); install "
                    "python3-distributed and run sift-dask with /usr/bin/python3"
                    % (sys.executable, error))
    for logger in ("distributed", "tornado", "asyncio", "bokeh"):
        logging.getLogger(logger).setLevel(logging.CRITICAL + 10)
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
    """{"client"}, the engine as the run uses it: a client of the
    scheduler named by --scheduler; on one machine, of the engine's
    in-process cluster when its dashboard is asked for, and otherwise of a
    pool of scan threads in this process, without the engine at all (see
    local.py). The one machine's worker keeps its files under SCRATCH, the
    client's own directory removed at the end. STACK collects what must be
    closed at the end."""
    directory = os.path.join(scratch, "worker")
    if args.scheduler is None and args.dashboard is None:
        sys.setswitchinterval(SWITCH_INTERVAL)
        client = local.start(scan_threads(args), directory)
        stack.append(client)
        return {"client": client}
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
        client = probe.connect(lambda: security.connect(
            engine["distributed"], address, tls, CONNECT_TIMEOUT, **client_options),
            address, CONNECT_TIMEOUT + 1, security.Refused)
    except (security.Refused, probe.Unreachable) as error:
        raise Fatal(str(error))
    except (OSError, TimeoutError, ValueError) as error:
        raise Fatal("cannot reach scheduler %s: %s" % (address, error))
    return wrap(client, address, stack)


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
        internals.stop_http_servers(cluster.loop, servers, CONNECT_TIMEOUT)
        # The worker's threads, the engine's and the client's share one
        # interpreter lock; a thread back from a system call waits for it
        # up to the switch interval (5 ms by default), which made a stat
        # of the client's 270 us and each result 4 ms.
        sys.setswitchinterval(SWITCH_INTERVAL)
        client = distributed.Client(cluster)
    except Exception as error:
        raise Fatal("cannot start a local cluster: %s" % error)
    return wrap(client, cluster.scheduler_address, stack)


def wrap(client, address, stack):
    """The client as the run uses it, closed with the rest."""
    stack.append(client)
    try:
        engine = Dask(client, address)
    except TimeoutError:
        raise Fatal("lost scheduler %s: no answer for %d s" % (address, CONNECT_TIMEOUT))
    except Exception as error:
        raise Fatal("lost scheduler %s: %s: %s" % (address, type(error).__name__, error))
    stack[-1] = engine
    return engine


def known_workers(client):
    """The workers as last heard of, by address: {"nthreads"}. Asking here
    would block for as long as a stopped scheduler does not answer."""
    return client.workers()


def ready(client, address, seconds, say):
    """Returns once a worker has joined, and the scheduler and the workers
    can import this package (sent to them when they cannot, said by SAY)."""
    deadline = time.monotonic() + seconds
    while True:
        if known_workers(client):
            break
        if time.monotonic() >= deadline:
            raise Fatal("no worker joined scheduler %s in %g s" % (address, seconds))
        if client.status != "running":
            raise Fatal("lost scheduler %s: connection closed" % address)
        time.sleep(0.2)
    line = client.send_package()
    if line:
        say(line)


def close_all(stack):
    for thing in reversed(stack):
        try:
            thing.close(timeout=CLEANUP_TIMEOUT)
        except BaseException:
            pass
    stack.clear()


# --- The engine's client, behind the calls the run makes ---------------------------

def in_background(function, *args, **options):
    """FUNCTION(*ARGS) in a thread of its own: a concurrent future of what it
    returns. The engine's calls block while the scheduler is silent, so a
    time limit is the caller's wait on the future; a thread each, so that a
    call held up holds up no other."""
    done = concurrent.futures.Future()

    def call():
        if not done.set_running_or_notify_cancel():
            return
        try:
            value = function(*args, **options)
        except BaseException as error:
            done.set_exception(error)
        else:
            done.set_result(value)

    threading.Thread(target=call, name="sift-dask-call", daemon=True).start()
    return done


class Dask:
    """A client of the engine, as the run uses one: submitting batches, the
    workers known, calls on them with a time limit or in the background,
    results fetched in the background, whether the scheduler answers. The
    other implementation is one machine's pool of scan threads (local.py)."""

    def __init__(self, client, address):
        self.client = client
        self.address = address
        self.known = {}
        self.closing = threading.Event()
        self.submit = client.submit
        self.map = client.map
        self.processing = client.processing
        self.who_has = client.who_has
        import distributed
        self.wait = distributed.wait
        self.answers(CONNECT_TIMEOUT)
        self.fetcher = fetching.Fetcher(client)
        threading.Thread(target=self._watch_workers, name="sift-dask-workers",
                         daemon=True).start()

    @property
    def status(self):
        return self.client.status

    def _take_workers(self, nthreads):
        self.known = {address: {"nthreads": count} for address, count in nthreads.items()}

    def _watch_workers(self):
        while not self.closing.wait(WORKERS_EVERY):
            try:
                self._take_workers(self.client.nthreads())
            except Exception:
                if self.client.status != "running":
                    return

    def workers(self):
        return self.known

    def answers(self, seconds):
        """Raises unless the scheduler answers within SECONDS."""
        self._take_workers(in_background(self.client.nthreads).result(seconds))

    def run(self, function, *args, workers=None, timeout=None, on_error="raise"):
        """FUNCTION(*ARGS) on every worker (or those of WORKERS): its answers
        by worker, within TIMEOUT seconds or TimeoutError."""
        return self.run_in_background(function, *args, workers=workers,
                                      on_error=on_error).result(timeout)

    def run_in_background(self, function, *args, workers=None, on_error="return"):
        """FUNCTION(*ARGS) on every worker (or those of WORKERS), in the
        background: a concurrent future of its answers by worker."""
        return in_background(self.client.run, function, *args, workers=workers,
                             on_error=on_error)

    def fetch(self, future, local, progress):
        """The result of the finished FUTURE, fetched in the background from
        the worker holding it (see fetching.py): a concurrent future of a
        list holding the result, or empty when it could not be had."""
        return self.fetcher.fetch(future, local, progress)

    def send_package(self):
        """Sends this package to the scheduler and the workers when they
        cannot import it (or have another version of it), and to workers
        that join later: one line saying so, or None when nothing was sent."""
        import distributed

        def call(function, *args, **options):
            return in_background(function, *args, **options).result(SEND_TIMEOUT)
        try:
            return shipping.send(distributed, self.client, self.address, call)
        except TimeoutError:
            raise Fatal("scheduler %s: no answer in %d s to sending %s"
                        % (self.address, SEND_TIMEOUT, shipping.PACKAGE))
        except Exception as error:
            raise Fatal("cannot send %s to scheduler %s: %s: %s"
                        % (shipping.PACKAGE, self.address, type(error).__name__, error))

    def close(self, timeout=None):
        self.closing.set()
        self.fetcher.close()
        self.client.close(timeout=timeout)
