"""What the runner's tests share: waiting, bounded, for a condition; reading
back a directory of outputs; a cluster of processes on loopback addresses;
a stand-in for a program that holds the files the test names until it lets
them go; a run's standard error without the line saying it sent its
package."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

# The engine logs what the tests provoke; the logs would bury what matters.
os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
import distributed  # noqa: E402


def wait_for(condition, seconds, what):
    """Returns once CONDITION() holds; fails the test after SECONDS."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("no %s in %d s" % (what, seconds))
        time.sleep(0.05)


def tree(folder):
    """The files under FOLDER, by path relative to it, with their bytes. A
    file gone between the listing and its reading (a temporary file renamed
    into place as a run goes on) is left out."""
    written = {}
    for where, _, files in os.walk(folder):
        for file in files:
            path = os.path.join(where, file)
            try:
                with open(path, "rb") as stream:
                    written[os.path.relpath(path, folder)] = stream.read()
            except FileNotFoundError:
                pass
    return written


def descendants(pid):
    """The processes below PID (not PID itself)."""
    found = [pid]
    for each in found:
        try:
            tasks = os.listdir("/proc/%d/task" % each)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (each, task)) as stream:
                    found.extend(int(child) for child in stream.read().split())
            except OSError:
                pass
    return found[1:]


class Worker:
    """One worker process of a Cluster: what its Popen has (pid, kill(),
    wait()...) and, read as a dict, "process" (that Popen), "spool" (its
    local directory), "address" and "addresses" (those of the workers in
    it: more than one with "nworkers")."""

    def __init__(self, process, spool, several=1):
        self.process = process
        self.spool = spool
        self.several = several
        self.address = None
        self.addresses = []

    def __getattr__(self, name):
        return getattr(self.__dict__["process"], name)

    def __getitem__(self, key):
        return getattr(self, key)

    def get(self, key, default=None):
        return getattr(self, key, default)


class Cluster:
    """A scheduler and single-threaded workers, each its own process on
    127.0.0.1, started from / with nothing of this project on their path,
    each worker with a local directory of its own.

    WORKERS is a count, or a dict a worker: "env", entries of its
    environment; "setup", shell commands run as root in a mount namespace
    of its own before the worker starts in it; "spool", its local
    directory; "host", the address it listens on (127.0.0.2, say);
    "nworkers", how many workers its process holds (under a nanny);
    "processes", how many such workers, each a process of its own (one
    unless given). ENVIRONS gives the first workers of a count their environment's
    entries, HOSTS their addresses; NANNY starts each worker under a nanny;
    TLS (the certificates of the TLS test: ca.pem, node.pem, node.key,
    client.pem, client.key) has every process speak TLS only."""

    def __init__(self, scratch, workers, environs=(), nanny=False, tls=None, hosts=()):
        if environs is None or isinstance(environs, dict):
            # Cluster(scratch, workers, tls), as the TLS test calls it.
            environs, tls = (), environs or tls
        if isinstance(workers, int):
            workers = [{"env": environs[number]} if number < len(environs) else {}
                       for number in range(workers)]
        workers = [dict(spec) for spec in workers]
        for spec, host in zip(workers, hosts):
            spec.setdefault("host", host)
        self.folder = tempfile.mkdtemp(prefix="cluster.", dir=scratch)
        self.processes = []
        self.workers = []
        self.tls = tls
        try:
            self._start_all(workers, nanny)
        except BaseException:
            self.close()
            raise

    def _tls_options(self):
        if not self.tls:
            return []
        return ["--tls-ca-file", self.tls["ca.pem"], "--tls-cert", self.tls["node.pem"],
                "--tls-key", self.tls["node.key"]]

    def _start_all(self, workers, nanny):
        # Nothing of the test's own engine settings: TLS or not is this
        # cluster's own choice.
        self.environment = {key: value for key, value in os.environ.items()
                            if key != "PYTHONPATH" and not key.startswith("DASK_DISTRIBUTED__COMM__")}
        self.environment["DASK_LOGGING__DISTRIBUTED"] = "error"
        scheduler_file = os.path.join(self.folder, "scheduler.json")
        self.scheduler = self.start("scheduler", [
            "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
            "--no-dashboard", "--scheduler-file", scheduler_file,
            *(["--protocol", "tls"] if self.tls else []), *self._tls_options()])
        wait_for(lambda: os.path.exists(scheduler_file) and os.path.getsize(scheduler_file),
                 120, "scheduler")
        with open(scheduler_file) as stream:
            self.address = json.load(stream)["address"]
        self.add(workers, nanny)

    def add(self, workers, nanny=False):
        """Starts WORKERS (dicts as the constructor takes) beside those
        already running, and returns once each of them has joined."""
        started = []
        for spec in [spec for spec in workers for _ in range(spec.get("processes", 1))]:
            number = len(self.workers)
            environment = dict(self.environment)
            environment.update(spec.get("env", {}))
            spool = spec.get("spool") or os.path.join(self.folder, "spool-%d" % number)
            os.makedirs(spool, exist_ok=True)
            several = spec.get("nworkers", 1)
            command = [sys.executable, "-m", "distributed.cli.dask_worker", self.address,
                       "--nthreads", "1", "--nanny" if nanny or several > 1 else "--no-nanny",
                       "--no-dashboard", "--host", spec.get("host", "127.0.0.1"),
                       "--local-directory", spool, *self._tls_options()]
            if several > 1:
                command += ["--nworkers", str(several)]
            if spec.get("setup"):
                command = ["unshare", "-m", "sh", "-c", spec["setup"] + ' && exec "$0" "$@"',
                           *command]
            process = self.start("worker-%d" % number, command, environment)
            started.append(Worker(process, spool, several))
            self.workers.append(started[-1])
        if started:
            self._find_workers(started)

    def client(self):
        """A client of this cluster, for the test's own calls."""
        security = None
        if self.tls:
            security = distributed.Security(tls_ca_file=self.tls["ca.pem"],
                                            tls_client_cert=self.tls["client.pem"],
                                            tls_client_key=self.tls["client.key"])
        return distributed.Client(self.address, timeout=60, set_as_default=False,
                                  security=security)

    def _find_workers(self, started):
        # Each worker by its process: its own, or its nanny's. A worker
        # just killed may be asked too, and not answer.
        client = self.client()

        def joined():
            pids = client.run(os.getpid, on_error="return")
            parents = client.run(os.getppid, on_error="return")
            for worker in started:
                worker.addresses = sorted(
                    address for address, pid in pids.items()
                    if isinstance(pid, int) and worker.pid in (pid, parents.get(address)))
                worker.address = worker.addresses[0] if worker.addresses else None
            return all(len(worker.addresses) == worker.several for worker in started)
        try:
            wait_for(joined, 120, "workers joining")
        finally:
            client.close()

    def start(self, label, arguments, environment=None):
        """Starts ARGUMENTS, a command or, when it starts with one of the
        engine's modules, the arguments of python3 -m; its output in
        LABEL.log."""
        command = list(arguments)
        if command[0].startswith("distributed."):
            command[:0] = [sys.executable, "-m"]
        with open(os.path.join(self.folder, label + ".log"), "wb") as log:
            process = subprocess.Popen(command, cwd="/", env=environment or self.environment,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.processes.append(process)
        return process

    def close(self):
        """Kills every process of the cluster, stopped ones and what they
        started (a nanny's workers, their programs) included."""
        for process in self.processes:
            if process.poll() is None:
                for pid in [process.pid] + descendants(process.pid):
                    try:
                        os.kill(pid, signal.SIGCONT)
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        for process in self.processes:
            process.wait(timeout=60)


class SharedCluster:
    """A test class's attribute: the address of a cluster of WORKERS
    workers that the class's cluster() starts the first time a test reads
    it; the class's other tests find the same."""

    def __init__(self, workers):
        self.workers = workers
        self.started = {}

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner):
        # A cluster of an earlier run of the class (closed with it) is
        # not in the class's list any more.
        cluster = self.started.get(owner)
        if cluster is None or all(cluster is not known for known in owner.clusters):
            cluster = self.started[owner] = owner.cluster(self.workers)
        return cluster.address


class Gate:
    """A stand-in for PROGRAM, run once a file, in FOLDER: it runs PROGRAM
    at once on a file, unless the test holds that file's name, when it
    waits until the test lets the names go. A run held there lasts until
    the test has done what it wants done in the middle of it."""

    def __init__(self, folder, program):
        os.makedirs(folder, exist_ok=True)
        self.held = os.path.join(folder, "held")
        self.path = os.path.join(folder, os.path.basename(program))
        with open(self.path, "w") as out:
            out.write('#!/bin/sh\n'
                      'if [ -e "{held}" ] && grep -qxF -e "$1" "{held}"; then\n'
                      '    while [ -e "{held}" ]; do sleep 0.05; done\n'
                      'fi\n'
                      'exec "{program}" "$@"\n'.format(held=self.held, program=program))
        os.chmod(self.path, 0o755)

    def hold(self, names):
        """Holds NAMES (as the program is given them) until release()."""
        with open(self.held + ".new", "w") as out:
            out.write("".join(name + "\n" for name in names))
        os.replace(self.held + ".new", self.held)

    def release(self):
        try:
            os.unlink(self.held)
        except FileNotFoundError:
            pass


# The line sift-dask says as it connects, when it sends its package to a
# cluster that cannot import it, as the clusters the tests start cannot:
# after what it said of the names before connecting, if anything.
SENT = re.compile(r"^sift-dask: sent sift_dask \([0-9]+ KiB\) to the [^\n]*\n", re.M)


def unsent(stderr):
    """STDERR (bytes or text) without the line saying the package was sent."""
    if isinstance(stderr, bytes):
        return os.fsencode(unsent(os.fsdecode(stderr)))
    return SENT.sub("", stderr, count=1)


def without_sent(run):
    """The finished subprocess RUN, its standard error without that line."""
    run.stderr = unsent(run.stderr)
    return run
