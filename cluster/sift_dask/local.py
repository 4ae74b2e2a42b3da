"""One machine without the engine: the run's batches go to a pool of
threads in this process, each starting the batch program, behind the
calls the run makes of an engine (cluster.Dask is the other) and of its
futures.

Importing the engine alone takes 0.6 to 0.7 s of CPU here, about as long
as ripgrep takes over Rust's 48,625 documentation pages, and its
in-process cluster as long again; the scanning is done by processes of
its own either way, so one machine needs neither. The run's own handling
of failures (a batch run again, up to its attempts) is the same code as
on a cluster; the engine's, of lost workers, has nothing to do here.
"""

import concurrent.futures
import os
import socket
import types


class Future:
    """A batch handed to the pool, as the run sees an engine's future."""

    def __init__(self, key, inner):
        self.key = key
        self.inner = inner

    @property
    def status(self):
        if self.inner.cancelled():
            return "cancelled"
        if not self.inner.done():
            return "pending"
        return "error" if self.inner.exception() is not None else "finished"

    def done(self):
        return self.inner.done()

    def result(self, timeout=None):
        return self.inner.result(timeout)

    def exception(self, timeout=None):
        return self.inner.exception(timeout)

    def add_done_callback(self, function):
        self.inner.add_done_callback(lambda inner: function(self))

    def cancel(self):
        self.inner.cancel()

    def release(self):
        pass


class Pool:
    """The engine's calls the run makes, served by a pool of THREADS
    threads standing for one worker whose files go under DIRECTORY."""

    def __init__(self, threads, directory):
        self.address = socket.gethostname()
        self.status = "running"
        # The worker the functions of the worker module are given: its
        # record of runs and programs lives on it, as on an engine's worker.
        self.worker = types.SimpleNamespace(address=self.address, local_directory=directory,
                                            local=True)
        self.known = {self.address: {"nthreads": threads}}
        self.pool = concurrent.futures.ThreadPoolExecutor(threads, "sift-dask-scan")
        self.submitted = []

    def submit(self, function, *args, key, **options):
        inner = self.pool.submit(function, *args, dask_worker=self.worker,
                                 **_call_options(options))
        self.submitted = [one for one in self.submitted if not one.inner.done()]
        self.submitted.append(Future(key, inner))
        return self.submitted[-1]

    def workers(self):
        """The one worker, by address: {"nthreads"}."""
        return self.known

    def answers(self, seconds):
        """Here, always."""

    def send_package(self):
        """Nothing to send: the worker is this process."""
        return None

    def processing(self):
        """The batches handed to the pool and not done, by worker."""
        return {self.worker.address: [one.key for one in self.submitted if not one.done()]}

    def wait(self, futures, timeout=None, return_when="ALL_COMPLETED"):
        wait(futures, timeout, return_when)

    def who_has(self, futures):
        """Where results are held: nowhere but here, and taken at once."""
        return {}

    def map(self, function, items, key, **options):
        return [self.submit(function, item, key=one, **options)
                for item, one in zip(items, key)]

    def run(self, function, *args, on_error="raise", workers=None, timeout=None):
        """FUNCTION on the one worker, as the engine runs it on each."""
        try:
            if "dask_worker" in function.__code__.co_varnames:
                value = function(*args, dask_worker=self.worker)
            else:
                value = function(*args)
        except Exception as error:
            if on_error == "raise":
                raise
            if on_error == "ignore":
                return {}
            value = error
        return {self.worker.address: value}

    def run_in_background(self, function, *args, workers=None, on_error="return"):
        """FUNCTION on the one worker, as run does, its answers as a done
        concurrent future."""
        answered = concurrent.futures.Future()
        answered.set_result(self.run(function, *args, on_error=on_error))
        return answered

    def fetch(self, future, local=None, progress=None):
        """The result of the finished FUTURE, here already: as a done
        concurrent future of a list holding it."""
        fetched = concurrent.futures.Future()
        fetched.set_result([future.result()] if future.status == "finished" else [])
        return fetched

    def close(self, timeout=None):
        """Ends the pool once the running batches, whose programs the run
        has stopped, come back, waiting at most TIMEOUT seconds for them."""
        self.status = "closed"
        self.pool.shutdown(wait=False, cancel_futures=True)
        concurrent.futures.wait([one.inner for one in self.submitted], timeout)


def _call_options(options):
    """The keywords of a submission meant for the function: those of the
    engine's own (placement, purity) have no meaning here."""
    return {name: value for name, value in options.items()
            if name not in ("pure", "workers", "allow_other_workers")}


def wait(futures, timeout=None, return_when="ALL_COMPLETED"):
    concurrent.futures.wait([future.inner for future in futures], timeout, return_when)


def start(threads, directory):
    os.makedirs(directory, exist_ok=True)
    return Pool(threads, directory)

