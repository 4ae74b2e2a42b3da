"""On a worker: the programs a batch runs, and the worker's record of them.
A program is started in a process group of its own, fed a decompressed
file by a thread, read, reaped and forgotten; a run or a copy of a batch
stopped kills its programs and waits for their reaping, so that nothing
of it is renamed into place after. The worker's watch ends, without the
client, what the engine no longer wants.

Worker side: it imports nothing of the client's modules.
"""

import bz2
import errno
import gzip
import lzma
import os
import re
import signal
import subprocess
import threading
import time

from . import internals, outcomes, spool

COMPRESSED = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}

# Seconds between the looks of a worker's watch at what it holds.
WATCH_INTERVAL = 0.5
# A task's states, as its worker has it, once nobody wants its result.
GONE = (None, "cancelled", "released", "forgotten")
# Seconds to wait for the programs ended by a stop to be reaped.
REAP_TIMEOUT = 5


def state_of(worker):
    """Per-worker record of the runs stopped and the programs running, kept
    on the worker object, which outlives the tasks."""
    state = getattr(worker, "sift_dask_state", None)
    if state is None:
        state = {"lock": threading.Lock(), "stopped": set(), "running": {}}
        worker.sift_dask_state = state
    # A worker may have served an older sift-dask, without these.
    state.setdefault("tasks", {})
    state.setdefault("started", {})
    state.setdefault("spools", {})
    state.setdefault("watched", False)
    return state


def watch(worker, state):
    """Starts the worker's watch over its batches and spool files unless
    it runs: what the engine no longer wants (its client gone, so that
    the scheduler released its keys, or a copy cancelled) is ended without
    the client: a batch's programs are killed and it renames nothing more,
    a result's spool file is removed."""
    if getattr(worker, "local", False) or getattr(worker, "state", None) is None:
        return
    with state["lock"]:
        if state["watched"]:
            return
        state["watched"] = True
    threading.Thread(target=_keep_watch, args=(worker, state), daemon=True,
                     name="sift-dask-watch").start()


def _keep_watch(worker, state):
    while True:
        time.sleep(WATCH_INTERVAL)
        with state["lock"]:
            tasks = [key for key in state["started"] if isinstance(key, str)]
            spools = dict(state["spools"])
            if not tasks and not spools:
                state["watched"] = False
                return
        dropped = [key for key in tasks if internals.task_state(worker, key) in GONE]
        if dropped:
            stop_tasks(state, dropped)
        for path, key in spools.items():
            if internals.task_state(worker, key) in GONE or not os.path.exists(path):
                spool.remove_spool(path)
                with state["lock"]:
                    state["spools"].pop(path, None)


def current_worker():
    try:
        from distributed import get_worker
        return get_worker()
    except Exception:
        return None


def _connected(worker):
    """False once the worker is closing, as it does when its scheduler is
    lost: the rest of the batch would be done for nobody. A worker retiring
    gracefully (scaled down, retire_workers) still finishes the batch: the
    engine moves its result before the worker goes. One machine's worker,
    standing in for the engine's, never closes under its batch."""
    if worker is None or getattr(worker, "local", False):
        return True
    status = getattr(worker.status, "name", str(worker.status))
    return status in ("running", "paused", "closing_gracefully")


def _is_stopped(job, state):
    return job["run"] in state["stopped"] or job.get("task") in state["stopped"]


def stopped(job, state, worker):
    """Raises when the run or this copy of the batch was stopped, or the
    worker is closing."""
    if _is_stopped(job, state) or not _connected(worker):
        # Raised, never returned as an empty success: the engine (or the
        # client) runs the batch again elsewhere.
        raise RuntimeError("batch not finished on %s: worker closing or run stopped"
                           % outcomes.where(worker))


def _start(job, state, arguments, executable, **options):
    """Starts a program of run JOB, in a process group of its own so that
    stopping the run ends whatever it started too. Returns None when the run
    is stopped. The lock is not held while the process starts (a
    millisecond, which the worker's threads would wait in turn): a program
    that started as the run was stopped is ended here."""
    with state["lock"]:
        if _is_stopped(job, state):
            return None
    child = subprocess.Popen(arguments, executable=executable, cwd=job["cwd"],
                             start_new_session=True, **options)
    with state["lock"]:
        state["running"].setdefault(job["run"], set()).add(child)
        state["tasks"].setdefault(job.get("task"), set()).add(child)
        late = _is_stopped(job, state)
    if late:
        _kill(child)
    return child


def _kill(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass


def _finish(job, state, child, failing=False):
    """Waits for CHILD and forgets it. FAILING: the batch is leaving by an
    exception, and nobody reads the program's output any more, so it is
    ended first; either way it is reaped."""
    try:
        if failing:
            for stream in (child.stdout, child.stdin):
                if stream is not None:
                    try:
                        stream.close()
                    except OSError:
                        pass
            _kill(child)
        return child.wait()
    finally:
        with state["lock"]:
            state["running"].get(job["run"], set()).discard(child)
            tasks = state["tasks"].get(job.get("task"))
            if tasks is not None:
                tasks.discard(child)
                if not tasks:
                    del state["tasks"][job.get("task")]


def stop_tasks(state, keys):
    """Stops the copies of batches KEYS: their programs are ended and
    reaped, and no more start or rename an output. Returns how many were
    ended."""
    with state["lock"]:
        state["stopped"].update(keys)
        children = [child for key in keys for child in state["tasks"].get(key, ())]
    end(state, children)
    return len(children)


def end(state, children):
    """Kills CHILDREN and waits, a while at most, until the threads that
    run them have reaped them: the batch program renames outputs into place
    itself, and one still dying could put one there after the stop."""
    for child in children:
        _kill(child)
    deadline = time.monotonic() + REAP_TIMEOUT
    while time.monotonic() < deadline:
        with state["lock"]:
            live = set().union(*state["running"].values()) if state["running"] else set()
        if not any(child in live for child in children):
            return
        time.sleep(0.005)


def rename(job, state, temporary, final, dir_fd):
    """Puts an output in place, unless its run or batch was stopped: once
    stop_tasks has returned, a stopped copy of a batch renames nothing more
    (the lock is held by both)."""
    with state["lock"]:
        if _is_stopped(job, state):
            raise RuntimeError("batch stopped")
        os.replace(temporary, final, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)


def run_program(job, state, worker, arguments, executable, source, output, prefix=None,
                started=None, places=False, **options):
    """Runs a program of run JOB to its end: SOURCE, a decompressing reader
    or None, fed to its standard input by a thread of its own, and its
    standard output, when a pipe, read into OUTPUT (with PREFIX, as
    spool.collect takes it). Returns {"status", "failure"}: its exit status
    and the decompression failure, if any (a list of its message); raises
    when it cannot start or the run is stopped. STARTED, a list, gets the
    process. PLACES: the program puts its output in place itself (see
    _feed)."""
    try:
        child = _start(job, state, arguments, executable, **options)
    except OSError as error:
        if source is not None:
            source.close()
        reason = ("not found on its PATH" if error.errno == errno.ENOENT and "/" not in executable
                  else outcomes.strerror(error))
        raise outcomes.Unfit("cannot run %s on %s: %s" % (
            outcomes.quoted(executable), outcomes.where(worker), reason))
    if child is None:
        if source is not None:
            source.close()
        stopped(job, state, None)
    if started is not None:
        started.append(child)
    failure = []
    feeder = None
    failing = True
    try:
        if source is not None:
            feeder = threading.Thread(target=_feed, daemon=True, args=(
                source, child.stdin, failure, child if places else None))
            feeder.start()
        if options.get("stdout") is subprocess.PIPE:
            spool.collect(child.stdout, output, prefix)
            child.stdout.close()
        failing = False
    finally:
        status = _finish(job, state, child, failing)
        if feeder is not None:
            feeder.join()
    return {"status": status, "failure": failure}


def decompressing(job, name):
    return job["decompress"] and os.path.splitext(name)[1] in COMPRESSED


def open_compressed(job, worker, name):
    """{"source": a reader of the file NAME decompressed}, or when it
    cannot be opened {"source": None, "result": the file's result}."""
    try:
        return {"source": COMPRESSED[os.path.splitext(name)[1]](
            os.path.join(job["cwd"], name), "rb")}
    except OSError as error:
        return {"source": None, "result": outcomes.unseen_or_failed(
            worker, job["cwd"], name, outcomes.strerror(error))}


def _feed(source, sink, failure, child=None):
    """Writes what SOURCE (a decompressing reader) yields into SINK, the
    program's standard input; a decompression error goes to FAILURE. With
    CHILD, a program that puts its output in place itself, it is killed
    on that error before it sees its input end, so that it puts nothing
    in place."""
    try:
        while True:
            data = source.read(spool.CHUNK)
            if not data:
                break
            sink.write(data)
    except BrokenPipeError:
        pass
    except (OSError, EOFError, lzma.LZMAError, ValueError) as error:
        # Python's own text, without the bytes it quotes: "Not a gzipped
        # file (b'no')".
        text = re.sub(r" \(b['\"].*\)$", "", getattr(error, "strerror", None) or str(error))
        failure.append("corrupt: %s" % (text[:1].lower() + text[1:]))
        if child is not None:
            _kill(child)
    finally:
        try:
            sink.close()
        except OSError:
            pass
        source.close()
