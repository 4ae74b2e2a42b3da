"""Where the batches run: on one machine, task's pool of threads (importing
the engine alone costs 0.6 s of CPU, a whole scan of Rust's documentation;
the standard library's executor, 7 ms of a start); with --dashboard, the engine's in-process cluster;
with --scheduler, a client of that cluster, taking results straight from
the workers. Each call waiting on the scheduler has a time limit, and the
package is sent where a probe that fails nowhere finds it missing."""

import os
import sys
import threading
import time

from . import probe, security, task
from .report import Fatal, Stopped

PACKAGE = __name__.rpartition(".")[0]
# Seconds to connect, for the scheduler to answer, for the package to be
# taken where it was sent, for a worker to answer the probe, for cleanup.
CONNECT_TIMEOUT = 10
ASK_TIMEOUT = 20
SEND_TIMEOUT = 60
PROBE_TIMEOUT = 5
# Seconds the others have to answer once one has: a worker stopped (SIGSTOP)
# held each of the probe and the registration for PROBE_TIMEOUT.
GRACE = 1
CLEANUP_TIMEOUT = 5
# Fetches at once: as many as a run has under way (schedule.FETCHING). The
# engine merges them, so that one from a stopped worker holds the others
# until their deadlines: with 16, three rounds of them at the tail.
FETCHERS = 48
# A thread back from a system call waits this long for the interpreter
# (5 ms by default, which made each result on one machine cost 4 ms).
SWITCH_INTERVAL = 0.0002
# The engine unpickles task graphs on the scheduler since 2023.4.0.
SCHEDULER_IMPORTS_SINCE = (2023, 4)


def in_background(function, *args, **options):
    """FUNCTION(*ARGS) in a thread of its own: a concurrent future of what it
    returns, to wait on with a time limit."""
    import concurrent.futures
    done = concurrent.futures.Future()

    def call():
        try:
            done.set_result(function(*args, **options))
        except BaseException as error:
            done.set_exception(error)
    threading.Thread(target=call, name="sift-dask-call", daemon=True).start()
    return done


def fingerprint(names):
    """A digest of the package's modules NAMES as loaded where this runs."""
    import hashlib
    import pkgutil
    digest = hashlib.sha256()
    for name in names:
        data = pkgutil.get_data(PACKAGE, name)
        digest.update(b"%d:%s:" % (len(data), name.encode()) + data)
    return digest.hexdigest()


def modules():
    here = os.path.dirname(os.path.abspath(__file__))
    return sorted(name for name in os.listdir(here) if name.endswith(".py"))


class Local:
    """One machine without the engine: batches in a pool of THREADS threads."""

    local = True

    def __init__(self, threads, folder):
        os.makedirs(folder, exist_ok=True)
        sys.setswitchinterval(SWITCH_INTERVAL)
        self.known, self.assigned, self.holders = {os.uname().nodename: threads}, {}, {}
        self.folder = folder
        self.pool = task.Pool(threads)

    def job(self, job):
        return dict(job, spool_dir=self.folder)

    def submit(self, payloads, job, where):
        return [self.pool.submit(task.run_batch, payload, job) for payload in payloads]

    def fetch(self, future, local, timeout):
        return future

    def release(self, key, future):
        future.cancel()
        task.stop(key)

    def refresh(self, done=()):
        pass

    def lost(self):
        return None

    def close(self):
        task.stop_all()
        self.pool.shutdown(CLEANUP_TIMEOUT)


class Cluster:
    """A client of the engine, and the workers (address: threads) and what
    they run (address: keys) as the scheduler said last, HEARD then."""

    local = False

    def __init__(self, client, address):
        self.client, self.address = client, address
        self.known, self.assigned, self.holders = {}, {}, {}
        self.heard = time.monotonic()
        self.asking = None
        self.fetches = []
        import concurrent.futures
        self.fetcher = concurrent.futures.ThreadPoolExecutor(FETCHERS, "sift-dask-fetch")

    def job(self, job):
        return job

    def _ask(self, done):
        known, processing = self.client.nthreads(), self.client.processing()
        holders = self.client.who_has(done) if done else {}
        return known, {address: set(keys) for address, keys in processing.items()}, \
            {key: list(where) for key, where in holders.items()}, time.monotonic()

    def refresh(self, done=()):
        """Takes the scheduler's last answer, and asks again in the
        background, with the workers holding the results of DONE."""
        if self.asking is not None and self.asking.done():
            if self.asking.exception() is None:
                self.known, self.assigned, self.holders, self.heard = self.asking.result()
            self.asking = None
        if self.asking is None and self.client.status == "running":
            self.asking = in_background(self._ask, list(done))

    def lost(self):
        """Stopped when the scheduler has closed the connection or has not
        answered for ASK_TIMEOUT seconds, else None."""
        if self.client.status != "running":
            return Stopped("lost scheduler %s: connection closed" % self.address)
        if time.monotonic() - self.heard > ASK_TIMEOUT:
            return lost(self.address, self.heard)

    def submit(self, payloads, job, where):
        # One call for many: the engine serialises the function once.
        return self.client.map(task.run_batch, payloads, job=job, pure=False, **where,
                               key=[payload["task"] for payload in payloads])

    def fetch(self, future, local, timeout):
        from . import transfer
        self.fetches = [fetch for fetch in self.fetches if not fetch.done()]
        self.fetches.append(self.fetcher.submit(transfer.fetch, self.client, future, local,
                                                timeout))
        return self.fetches[-1]

    def release(self, key, future):
        future.release()

    def close(self):
        # The fetches under way end first: one cut short by the close
        # falls back to the scheduler, which logs an error for each key.
        import concurrent.futures
        self.fetcher.shutdown(wait=False, cancel_futures=True)
        concurrent.futures.wait([fetch for fetch in self.fetches if not fetch.cancelled()],
                                CLEANUP_TIMEOUT / 2)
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
    # The engine finds the code submitting each task for its dashboard by
    # walking the stack past these modules (3 ms of the client a task), and
    # samples every thread's stack every 10 ms.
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
            client = probe.connect(lambda: security.connect(
                distributed, address, tls, CONNECT_TIMEOUT, direct_to_workers=True),
                address, CONNECT_TIMEOUT + 1, security.Refused)
        else:
            client, address = start_local(distributed, threads, folder, args.dashboard, stack)
    except (security.Refused, probe.Unreachable) as error:
        raise Fatal(str(error))
    except (OSError, TimeoutError, ValueError) as error:
        raise Fatal("cannot reach scheduler %s: %s" % (address, error))
    stack.append(Cluster(client, address))
    return stack[-1]


def start_local(distributed, threads, folder, dashboard, stack):
    """The engine's in-process cluster, for its dashboard: one worker with a
    thread a scan, and no HTTP server but the dashboard (the engine starts
    one with each worker whatever it is given: stopped here)."""
    import logging
    try:
        cluster = distributed.LocalCluster(
            n_workers=1, threads_per_worker=threads, processes=False,
            dashboard_address=dashboard, worker_dashboard_address="127.0.0.1:0",
            local_directory=folder, silence_logs=logging.CRITICAL + 10)
        stack.append(cluster)
        done = threading.Event()

        def stop():
            try:
                for server in cluster.workers.values():
                    server.http_server.stop()
            finally:
                done.set()
        cluster.loop.add_callback(stop)
        done.wait(CONNECT_TIMEOUT)
        sys.setswitchinterval(SWITCH_INTERVAL)
        return distributed.Client(cluster, direct_to_workers=True), cluster.scheduler_address
    except Exception as error:
        raise Fatal("cannot start a local cluster: %s" % error)


def lost(address, since):
    return Stopped("lost scheduler %s: no answer for %d s" % (address, time.monotonic() - since))


def ready(engine, seconds, scratch, say, show):
    """Returns once a worker has joined (the wait shown by SHOW), and the
    scheduler and the workers that answer can import this package (sent
    where they cannot, said by SAY), with the worker plugin registered."""
    if engine.local:
        return
    import concurrent.futures
    client, address = engine.client, engine.address
    start = time.monotonic()
    deadline = start + seconds
    while not engine.known:
        asked = time.monotonic()
        try:
            engine.known = in_background(client.nthreads).result(ASK_TIMEOUT)
            engine.heard = time.monotonic()
        except concurrent.futures.TimeoutError:
            raise lost(address, asked)
        if client.status != "running":
            raise Stopped("lost scheduler %s: connection closed" % address)
        if not engine.known and time.monotonic() >= deadline:
            raise Fatal("no worker joined scheduler %s in %g s" % (address, seconds))
        if not engine.known:
            show(address, 0, start)
            time.sleep(0.2)
    import cloudpickle
    import distributed
    from . import plugin
    scheduler = tuple(int(part) for part in distributed.__version__.split(".")[:2]) \
        >= SCHEDULER_IMPORTS_SINCE
    names = modules()
    expected = fingerprint(names)
    # An expression of the built-in eval: a function of the package could not
    # be unpickled where it is missing, and the engine would log that.
    question = ("__import__('importlib.util').util.find_spec('%s') and __import__('%s.engine')"
                ".engine.fingerprint(%r)" % (PACKAGE, PACKAGE, names))
    lacking, quiet = missing_from(engine, question, expected, list(engine.known) +
                                  (["scheduler"] if scheduler else []))
    if lacking:
        send(engine, question, expected, lacking, scratch, scheduler, say)
    # Pickled by value: a joining worker unpickles its plugins first.
    cloudpickle.register_pickle_by_value(plugin)
    register = getattr(client, "register_plugin", None) or client.register_worker_plugin
    # A silent worker holds up the registration, not the run.
    concurrent.futures.wait([in_background(register, plugin.Plugin(), name="%s-%s" % (
        plugin.NAME, expected[:12]))], GRACE if quiet else PROBE_TIMEOUT)


def missing_from(engine, question, expected, asking):
    """Of ASKING (workers, each asked on its own so that a silent one holds
    up no other, and "scheduler"), those answering another version or none."""
    import concurrent.futures
    client = engine.client
    asked = {where: in_background(client.run_on_scheduler, eval, question)
             if where == "scheduler" else in_background(
                 client.run, eval, question, workers=[where], on_error="return")
             for where in asking}
    began = time.monotonic()
    concurrent.futures.wait(asked.values(), PROBE_TIMEOUT,
                            return_when=concurrent.futures.FIRST_COMPLETED)
    concurrent.futures.wait(asked.values(), GRACE)
    if "scheduler" in asked:
        concurrent.futures.wait([asked["scheduler"]], began + PROBE_TIMEOUT - time.monotonic())
        if not asked["scheduler"].done():
            raise lost(engine.address, began)
    answers = {where: answer.result() for where, answer in asked.items()
               if answer.done() and answer.exception() is None}
    if answers:
        # Each answer came through the scheduler.
        engine.heard = time.monotonic()
    return [where for where, answer in answers.items()
            if (answer.get(where) if isinstance(answer, dict) else answer) != expected], \
        len(answers) < len(asked)


def send(engine, question, expected, lacking, scratch, scheduler, say):
    """Sends the package, a zip that the engine's upload_file puts on the path
    of the scheduler and workers and keeps for those that join; returns once
    those LACKING it have it. A silent worker holds up the upload (the
    engine waits for every worker), not the run."""
    import concurrent.futures
    import tempfile
    import zipfile
    # A name of its own each time: the engine puts a zip on the path only once
    # by its name, and one sent before may stand behind another version.
    path = os.path.join(tempfile.mkdtemp(dir=scratch), "%s-%s-%s.zip" % (
        PACKAGE, expected[:12], os.urandom(4).hex()))
    here = os.path.dirname(os.path.abspath(__file__))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in modules():
            archive.write(os.path.join(here, name), "%s/%s" % (PACKAGE, name))
    sent = in_background(engine.client.upload_file, path)
    deadline = time.monotonic() + SEND_TIMEOUT
    while missing_from(engine, question, expected, lacking)[0]:
        concurrent.futures.wait([sent], 0.05)
        if engine.lost() is not None:
            raise engine.lost()
        if sent.done() and sent.exception() is not None:
            raise Fatal("cannot send %s to scheduler %s: %s: %s" % (
                PACKAGE, engine.address, type(sent.exception()).__name__, sent.exception()))
        if time.monotonic() > deadline:
            raise Fatal("scheduler %s: no answer in %d s to sending %s"
                        % (engine.address, SEND_TIMEOUT, PACKAGE))
    workers = len([where for where in lacking if where != "scheduler"])
    missing = (["the scheduler"] if "scheduler" in lacking else []) + (
        ["%d of %d workers" % (workers, len(engine.known))] if workers else [])
    say("sent %s (%d KiB) to the %s of %s, and to workers that join: it could not be "
        "imported on %s" % (PACKAGE, (os.path.getsize(path) + 1023) // 1024,
                            "scheduler and workers" if scheduler else "workers",
                            engine.address, " and ".join(missing)))
