"""Where the batches run: on one machine a pool of threads in this process
(the standard library's executor: importing the engine alone costs 0.6 s of
CPU, as long as a whole scan of Rust's documentation); with --dashboard the
engine's in-process cluster; with --scheduler a client of that cluster,
which fetches results straight from the workers. Every call that waits on
the scheduler has a time limit, and the package is sent where it cannot be
imported, behind a probe that fails nowhere."""

import concurrent.futures
import hashlib
import os
import pkgutil
import socket
import sys
import tempfile
import threading
import time
import zipfile

from . import security, task, transfer
from .report import Fatal, Stopped

PACKAGE = __name__.rpartition(".")[0]
# Seconds to connect; for a scheduler to answer a call; for the package to
# be taken where it was sent; for cleanup.
CONNECT_TIMEOUT = 10
ASK_TIMEOUT = 20
SEND_TIMEOUT = 60
CLEANUP_TIMEOUT = 5
# Seconds between questions to the scheduler about its workers and what
# they run; and for a worker to answer the probe before it counts as silent.
ASK_EVERY = 0.5
PROBE_TIMEOUT = 5
# Results fetched at once, each by a thread waiting on the engine.
FETCHERS = 16
# Seconds a thread holds the interpreter while another waits for it: a
# thread back from a system call waits up to this (5 ms by default, which
# made each result on one machine cost 4 ms).
SWITCH_INTERVAL = 0.0002
# Whether the package can be imported where it runs, and as which version:
# an expression of the built-in eval, so that asking fails nowhere (a
# function of the package could not be unpickled where it is missing, and
# the engine would log the failure in operators' logs).
PROBE = ("__import__('importlib.util').util.find_spec('%s') and "
         "__import__('%s.engine').engine.fingerprint()" % (PACKAGE, PACKAGE))
# The engine unpickles task graphs on the scheduler since 2023.4.0.
SCHEDULER_IMPORTS_SINCE = (2023, 4)


def in_background(function, *args, **options):
    """FUNCTION(*ARGS) in a thread of its own: a concurrent future of what it
    returns, to wait on with a time limit (the engine's calls block for as
    long as the scheduler is silent)."""
    done = concurrent.futures.Future()

    def call():
        try:
            done.set_result(function(*args, **options))
        except BaseException as error:
            done.set_exception(error)
    threading.Thread(target=call, name="sift-dask-call", daemon=True).start()
    return done


def call(seconds, function, *args, **options):
    return in_background(function, *args, **options).result(seconds)


def fingerprint():
    """A digest of the package's modules as loaded where this runs."""
    digest = hashlib.sha256()
    for name in modules():
        data = pkgutil.get_data(PACKAGE, name)
        digest.update(b"%d:%s:" % (len(data), name.encode()) + data)
    return digest.hexdigest()


def modules():
    here = os.path.dirname(os.path.abspath(__file__))
    if os.path.isdir(here):
        return sorted(name for name in os.listdir(here) if name.endswith(".py"))
    with zipfile.ZipFile(here.rpartition("/" + PACKAGE)[0]) as archive:
        return sorted(name.split("/", 1)[1] for name in archive.namelist()
                      if name.startswith(PACKAGE + "/") and name.endswith(".py"))


class Local:
    """One machine without the engine: batches in a pool of THREADS threads."""

    local = True

    def __init__(self, threads, folder):
        os.makedirs(folder, exist_ok=True)
        sys.setswitchinterval(SWITCH_INTERVAL)
        self.address = socket.gethostname()
        self.known = {self.address: threads}
        self.assigned = {}
        self.heard = float("inf")
        self.folder = folder
        self.pool = concurrent.futures.ThreadPoolExecutor(threads, "sift-dask-scan")
        self.running = []

    def job(self, job):
        return dict(job, spool_dir=self.folder)

    def submit(self, payloads, job, where):
        self.running = [future for future in self.running if not future.done()]
        futures = [self.pool.submit(task.run_batch, payload, job) for payload in payloads]
        self.running += futures
        return futures

    def fetch(self, future, local):
        return future

    def release(self, key, future):
        future.cancel()
        task.stop(key)

    def refresh(self):
        pass

    def close(self):
        task.stop_all()
        self.pool.shutdown(wait=False, cancel_futures=True)
        concurrent.futures.wait(self.running, CLEANUP_TIMEOUT)


class Cluster:
    """A client of the engine, its view of the workers (address: threads) and
    of what they run (address: keys) as the scheduler last said, and when."""

    local = False

    def __init__(self, client, address):
        self.client = client
        self.address = address
        self.known, self.assigned = {}, {}
        self.heard = time.monotonic()
        self.asking = None
        self.fetcher = concurrent.futures.ThreadPoolExecutor(FETCHERS, "sift-dask-fetch")

    def job(self, job):
        return job

    def _ask(self):
        nthreads = self.client.nthreads()
        processing = self.client.processing()
        return nthreads, {address: set(keys) for address, keys in processing.items()}, \
            time.monotonic()

    def refresh(self):
        """Takes the scheduler's last answer; asks again, in the background,
        when none is on its way."""
        if self.asking is not None and self.asking.done():
            try:
                self.known, self.assigned, self.heard = self.asking.result()
            except Exception:
                pass
            self.asking = None
        if self.asking is None and self.client.status == "running":
            self.asking = in_background(self._ask)

    def submit(self, payloads, job, where):
        if len(payloads) == 1:
            return [self.client.submit(task.run_batch, payloads[0], job, key=payloads[0]["task"],
                                       pure=False, **where)]
        return self.client.map(task.run_batch, payloads, job=job, pure=False, **where,
                               key=[payload["task"] for payload in payloads])

    def fetch(self, future, local):
        return self.fetcher.submit(transfer.fetch, self.client, future, local)

    def release(self, key, future):
        future.release()

    def close(self):
        self.fetcher.shutdown(wait=False, cancel_futures=True)
        self.client.close(timeout=CLEANUP_TIMEOUT)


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
    # The engine keeps the source of the code submitting each task for its
    # dashboard, found by walking the stack past these modules (3 ms of the
    # client a task); and samples every thread's stack every 10 ms.
    key = "distributed.diagnostics.computations.ignore-modules"
    dask.config.set({key: list(dask.config.get(key, [])) + [PACKAGE, "__main__"],
                     "distributed.worker.profile.enabled": False})
    return dask, distributed


def connect(args, stack, scratch):
    """The engine of the run, put on STACK to be closed at the end."""
    folder = os.path.join(scratch, "worker")
    threads = args.workers or len(os.sched_getaffinity(0))
    if args.scheduler is None and args.dashboard is None:
        stack.append(Local(threads, folder))
        return stack[-1]
    dask, distributed = import_distributed()
    address = args.scheduler
    try:
        if address:
            tls = security.client_security(dask, distributed, args)
            client = security.connect(distributed, address, tls, CONNECT_TIMEOUT,
                                      direct_to_workers=True)
        else:
            client, address = start_local(distributed, threads, folder, args.dashboard, stack)
    except security.Refused as error:
        raise Fatal(str(error))
    except (OSError, TimeoutError, ValueError) as error:
        raise Fatal("cannot reach scheduler %s: %s" % (address, error))
    stack.append(Cluster(client, address))
    return stack[-1]


def start_local(distributed, threads, folder, dashboard, stack):
    """The engine's in-process cluster, for its dashboard: one worker with a
    thread a scan; no HTTP server but the dashboard asked for (the engine
    starts one with each scheduler and worker whatever it is given)."""
    import logging
    try:
        cluster = distributed.LocalCluster(
            n_workers=1, threads_per_worker=threads, processes=False,
            dashboard_address=dashboard, worker_dashboard_address="127.0.0.1:0",
            local_directory=folder, silence_logs=logging.CRITICAL + 10)
        stack.append(cluster)
        stopped = threading.Event()

        def stop():
            try:
                for server in list(cluster.workers.values()):
                    server.http_server.stop()
            finally:
                stopped.set()
        cluster.loop.add_callback(stop)
        stopped.wait(CONNECT_TIMEOUT)
        sys.setswitchinterval(SWITCH_INTERVAL)
        return distributed.Client(cluster, direct_to_workers=True), cluster.scheduler_address
    except Exception as error:
        raise Fatal("cannot start a local cluster: %s" % error)


def engine_version():
    import distributed
    return tuple(int(part) for part in distributed.__version__.split(".")[:2])


def lost(address, since):
    return Stopped("lost scheduler %s: no answer for %d s" % (address, time.monotonic() - since))


def ready(engine, seconds, scratch, say):
    """Returns once a worker has joined and the workers that answer, and the
    scheduler, can import this package (sent to them when they cannot, said
    by SAY), with the worker plugin in place."""
    if engine.local:
        return
    client, address = engine.client, engine.address
    deadline = time.monotonic() + seconds
    while True:
        asked = time.monotonic()
        try:
            engine.known = call(ASK_TIMEOUT, client.nthreads)
        except concurrent.futures.TimeoutError:
            raise lost(address, asked)
        if engine.known:
            break
        if client.status != "running":
            raise Stopped("lost scheduler %s: connection closed" % address)
        if time.monotonic() >= deadline:
            raise Fatal("no worker joined scheduler %s in %g s" % (address, seconds))
        time.sleep(0.2)
    version = engine_version()
    expected = fingerprint()
    lacking = probe(engine, version, expected, engine.known)
    if lacking:
        send(engine, lacking, expected, scratch, say)
    import cloudpickle
    from . import plugin
    cloudpickle.register_pickle_by_value(plugin)
    register = getattr(client, "register_plugin", None)
    name = "%s-%s" % (plugin.NAME, expected[:12])
    # A worker that is silent holds the registration up, not the run: the
    # others have it in milliseconds, and the scheduler keeps it for all.
    registered = in_background(register or client.register_worker_plugin, plugin.Plugin(),
                               name=name)
    concurrent.futures.wait([registered], PROBE_TIMEOUT)


def probe(engine, version, expected, asking):
    """Of ASKING, those that answer the probe of another version or none:
    workers (each asked on its own, so that a silent one holds up no other)
    and "scheduler"."""
    client = engine.client
    asked = {address: in_background(client.run, eval, PROBE, workers=[address],
                                    on_error="return")
             for address in asking if address != "scheduler"}
    if version >= SCHEDULER_IMPORTS_SINCE and ("scheduler" in asking or asking is engine.known):
        asked["scheduler"] = in_background(client.run_on_scheduler, eval, PROBE)
    concurrent.futures.wait(asked.values(), PROBE_TIMEOUT)
    if "scheduler" in asked and not asked["scheduler"].done():
        raise lost(engine.address, time.monotonic() - PROBE_TIMEOUT)
    lacking = []
    for where, answer in asked.items():
        if answer.done():
            value = answer.result() if answer.exception() is None else None
            if isinstance(value, dict):
                value = value.get(where)
            if value != expected:
                lacking.append(where)
    return lacking


def send(engine, lacking, expected, scratch, say):
    """Sends the package, as a zip the engine's upload_file puts on the path
    of the scheduler and workers and keeps for those that join, and waits
    until those LACKING it have it."""
    client, address = engine.client, engine.address
    path = os.path.join(tempfile.mkdtemp(dir=scratch), "%s-%s.zip" % (PACKAGE, expected[:12]))
    here = os.path.dirname(os.path.abspath(__file__))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in modules():
            archive.write(os.path.join(here, name), "%s/%s" % (PACKAGE, name))
    sent = in_background(client.upload_file, path)
    deadline = time.monotonic() + SEND_TIMEOUT
    version = engine_version()
    while True:
        # A silent worker holds the upload up (the engine waits for every
        # worker), not the run: the others are asked whether they have it.
        concurrent.futures.wait([sent], 0.05)
        left = probe(engine, version, expected, lacking)
        if not left:
            break
        if sent.done() and sent.exception() is not None:
            error = sent.exception()
            raise Fatal("cannot send %s to scheduler %s: %s: %s"
                        % (PACKAGE, address, type(error).__name__, error))
        if time.monotonic() > deadline:
            raise Fatal("scheduler %s: no answer in %d s to sending %s"
                        % (address, SEND_TIMEOUT, PACKAGE))
    workers = [where for where in lacking if where != "scheduler"]
    missing = ["%d of %d workers" % (len(workers), len(engine.known))] if workers else []
    if "scheduler" in lacking:
        missing.insert(0, "the scheduler")
    say("sent %s (%d KiB) to the %s of %s, and to workers that join: it could not be "
        "imported on %s" % (PACKAGE, (os.path.getsize(path) + 1023) // 1024,
                            "scheduler and workers" if version >= SCHEDULER_IMPORTS_SINCE
                            else "workers", address, " and ".join(missing)))
