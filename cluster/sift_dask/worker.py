"""What runs on a worker: a batch of files scanned by the batch program
(sift-batch, one process a batch), or by the program run once a file when
there is no batch program beside it or it is a program of the user's own.

A worker that cannot import this module is sent the package by the client
(shipping.py). It imports nothing else from the package: plain functions
over dicts.

A batch's result is one blob and one array: the output of all its files
in order (in memory up to the inline budget, the rest in a spool file on
the worker), the length of each file's part, and each file's kind.
"""

import bz2
import errno
import gzip
import lzma
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import types
from array import array

from . import internals

# Bytes of values a batch result carries in memory; the rest of a batch's
# output goes to a spool file in the worker's directory, which the client
# reads in pieces of PIECE bytes.
INLINE_BYTES = 4 << 20
PIECE = 8 << 20
CHUNK = 1 << 20

# Bytes of the program's standard error kept for the report.
MESSAGE_BYTES = 4096

COMPRESSED = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}
TEMPORARY_PREFIX = ".sift-dask-"

# A file's kind in a batch result.
OK, FAILED, UNSEEN = 0, 1, 2

# The batch program's index: a record a file, native byte order.
INDEX_RECORD = "=Qii"
INDEX_RECORD_SIZE = struct.calcsize(INDEX_RECORD)
STAGE_OK, STAGE_OPEN, STAGE_READ = 0, 1, 2
# With an output directory, the output not written: a directory of its
# name in the way (the index's length counts the directories reached),
# that directory a symbolic link, or the output itself.
STAGE_OUT_DIRECTORY, STAGE_OUT_LINK, STAGE_OUT_WRITE = 3, 4, 5
PROGRAMS = ("linksift", "assetsift")

# Why an output or spool file could not be written that is the worker's
# (its disk or its mount) rather than the file's.
WORKER_ERRNOS = (errno.ENOSPC, errno.EROFS, errno.EACCES, errno.EDQUOT)
WORKER_ERRORS = tuple(os.strerror(number) for number in WORKER_ERRNOS)


class _Unfit(Exception):
    """This worker cannot do the work (program or directory missing, files
    it cannot see): the client gives the batch to other workers."""


class _Fault(Exception):
    """The batch failed here for what may be a reason of this worker (a
    program ended by a signal, an output or spool file it could not
    write): the client has it done again elsewhere and decides, from what
    another worker makes of it, whether the worker or the file is at fault.
    Its argument is a dict: "same", the reason as another worker would
    give it; "message", the file's failure if it is the file's; "file",
    the file's number in the batch, or None."""

    def __init__(self, same, message=None, file=None, host=False):
        super().__init__(same)
        self.fault = {"same": same, "message": message or same, "file": file}
        if host:
            # Certain, and the host's: its batch program refuses the work.
            self.fault.update(certain=True, host=True)


def _state(worker):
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


# Seconds between the looks of a worker's watch at what it holds.
WATCH_INTERVAL = 0.5
# A task's states, as its worker has it, once nobody wants its result.
GONE = (None, "cancelled", "released", "forgotten")


def _watch(worker, state):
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
            with state["lock"]:
                state["stopped"].update(dropped)
                children = [child for key in dropped for child in state["tasks"].get(key, ())]
            _end(state, children)
        for path, key in spools.items():
            if internals.task_state(worker, key) in GONE or not os.path.exists(path):
                remove_spool(path)
                with state["lock"]:
                    state["spools"].pop(path, None)


def _current_worker():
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


def _where(worker):
    return worker.address if worker is not None else socket.gethostname()


def _strerror(error):
    return error.strerror or str(error)


_CONTROL = re.compile("[\x00-\x1f\x7f]")
_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r", "\\": "\\\\", "'": "\\'"}


def quoted(name):
    """NAME as a message shows it, so that the message stays one line, as
    the programs show it: as it is, or when empty or holding control
    characters, quoted as a shell reads it back ('' or $'...')."""
    if name and not _CONTROL.search(name):
        return name
    return "$'%s'" % re.sub("[\x00-\x1f\x7f\\\\']", lambda match: _ESCAPES.get(
        match.group(), "\\%03o" % ord(match.group())), name) if name else "''"


def _program_message(stderr, argv0, name, status):
    """The program's own complaint, without the "linksift: FILE: " prefix
    (the report names sift-dask and the file itself)."""
    lines = [line for line in stderr.decode("utf-8", "surrogateescape").splitlines()
             if line.strip()]
    if not lines:
        if status < 0:
            return "%s ended by signal %d" % (argv0, -status)
        return "%s exited with status %d" % (argv0, status)
    prefix = argv0 + ": "
    line = next((line for line in lines if line.startswith(prefix)), lines[0])
    if line.startswith(prefix):
        line = line[len(prefix):]
    if name is not None and line.startswith(quoted(name) + ": "):
        line = line[len(quoted(name)) + 2:]
    return line


def open_directory(top, parts, create):
    """A descriptor of the directory TOP/PARTS..., each part below TOP opened
    without following a symbolic link (and made when CREATE). Raises OSError
    whose filename is the part in the way."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    path = top
    try:
        for part in parts:
            path = os.path.join(path, part)
            if create:
                try:
                    os.mkdir(part, 0o777, dir_fd=fd)
                except FileExistsError:
                    pass
            try:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=fd)
            except OSError as error:
                if error.errno in (errno.ELOOP, errno.ENOTDIR):
                    try:
                        if stat.S_ISLNK(os.stat(part, dir_fd=fd, follow_symlinks=False).st_mode):
                            raise OSError(error.errno, "a symbolic link; not written through",
                                          path) from None
                    except FileNotFoundError:
                        pass
                raise OSError(error.errno, error.strerror, path) from None
            os.close(fd)
            fd = inner
        return fd
    except BaseException:
        os.close(fd)
        raise


def _open_temporary(dir_fd, run_id, counter):
    """A new file with a short name of this run in the directory DIR_FD."""
    while True:
        counter[0] += 1
        name = "%s%s-%d.tmp" % (TEMPORARY_PREFIX, run_id, counter[0])
        try:
            return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                           0o666, dir_fd=dir_fd), name
        except FileExistsError:
            continue


def _feed(source, sink, failure, child=None):
    """Writes what SOURCE (a decompressing reader) yields into SINK, the
    program's standard input; a decompression error goes to FAILURE. With
    CHILD, a program that puts its output in place itself, it is killed
    on that error before it sees its input end, so that it puts nothing
    in place."""
    try:
        while True:
            data = source.read(CHUNK)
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
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except OSError:
                pass
    finally:
        try:
            sink.close()
        except OSError:
            pass
        source.close()


# --- The batch's output: in memory up to the budget, spooled past it ---------------

def _new_output(job, worker):
    return {"job": job, "worker": worker, "pieces": [], "inline": 0, "file": None,
            "path": None, "spooled": 0}


def _put(output, data):
    """Appends DATA to the batch's output."""
    room = INLINE_BYTES - output["inline"]
    if room > 0:
        keep = data[:room]
        output["pieces"].append(keep)
        output["inline"] += len(keep)
        data = data[len(keep):]
    if data:
        try:
            if output["file"] is None:
                _spool_file(output)
            view = memoryview(data)
            while view:
                view = view[output["file"].write(view):]
        except OSError as error:
            raise _Fault("cannot write its spool file: %s" % _strerror(error)) from None
        output["spooled"] += len(data)


def _spool_file(output):
    """The batch's spool file, made now; its descriptor."""
    worker = output["worker"]
    folder = getattr(worker, "local_directory", None) or tempfile.gettempdir()
    fd, path = tempfile.mkstemp(prefix="sift-dask-%s-" % output["job"]["run"], dir=folder)
    output["path"] = path
    # Unbuffered: a write that fails is this one, never a later close, and
    # what was written before it stays whole.
    output["file"] = os.fdopen(fd, "wb", buffering=0)
    return fd


def _settle_spool(output):
    """After a program wrote the whole output into the spool file: within
    the inline budget it is read into memory and the file removed."""
    fd = output["file"].fileno()
    size = os.fstat(fd).st_size
    if size > INLINE_BYTES:
        output["spooled"] = size
        return
    data = os.pread(fd, size, 0) if size else b""
    if len(data) != size:
        raise OSError(errno.EIO, "spool file cut short", output["path"])
    _drop_output(output)
    if data:
        output["pieces"].append(data)
        output["inline"] = size


def _size(output):
    return output["inline"] + output["spooled"]


def _collect(stream, output, prefix=None):
    """Reads STREAM to its end into OUTPUT. With PREFIX, each line gets it
    in front and an unended last line gets its line feed."""
    at_start = True
    while True:
        data = stream.read(CHUNK)
        if not data:
            break
        if prefix is not None:
            body = data[:-1].replace(b"\n", b"\n" + prefix) + data[-1:]
            data = prefix + body if at_start else body
            at_start = data.endswith(b"\n")
        _put(output, data)
    if prefix is not None and not at_start:
        _put(output, b"\n")


def _close_output(output):
    if output["file"] is not None:
        try:
            output["file"].close()
        finally:
            output["file"] = None


def _drop_output(output):
    try:
        _close_output(output)
    except OSError:
        pass
    if output["path"]:
        remove_spool(output["path"])
        output["path"] = None


# --- Running a program ----------------------------------------------------------------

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
        stopped = _is_stopped(job, state)
    if stopped:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
    return child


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
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except OSError:
                pass
        return child.wait()
    finally:
        with state["lock"]:
            state["running"].get(job["run"], set()).discard(child)
            tasks = state["tasks"].get(job.get("task"))
            if tasks is not None:
                tasks.discard(child)
                if not tasks:
                    del state["tasks"][job.get("task")]


def _is_stopped(job, state):
    return job["run"] in state["stopped"] or job.get("task") in state["stopped"]


def _rename(job, state, temporary, final, dir_fd):
    """Puts an output in place, unless its run or batch was stopped: once
    stop_tasks has returned, a stopped copy of a batch renames nothing more
    (the lock is held by both)."""
    with state["lock"]:
        if _is_stopped(job, state):
            raise RuntimeError("batch stopped")
        os.replace(temporary, final, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)


def _signalled(program, status):
    return _Fault("%s ended by signal %d" % (os.path.basename(program), -status))


def _run_program(job, state, worker, arguments, executable, source, output, prefix=None,
                 started=None, places=False, **options):
    """Runs a program of run JOB to its end: SOURCE, a decompressing reader
    or None, fed to its standard input by a thread of its own, and its
    standard output, when a pipe, read into OUTPUT (with PREFIX, as
    _collect takes it). Returns its exit status and the decompression
    failure, if any; raises when it cannot start or the run is stopped.
    STARTED, a list, gets the process. PLACES: the program puts its output
    in place itself (see _feed)."""
    try:
        child = _start(job, state, arguments, executable, **options)
    except OSError as error:
        if source is not None:
            source.close()
        reason = ("not found on its PATH" if error.errno == errno.ENOENT and "/" not in executable
                  else _strerror(error))
        raise _Unfit("cannot run %s on %s: %s" % (quoted(executable), _where(worker), reason))
    if child is None:
        if source is not None:
            source.close()
        _stopped(job, state, None)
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
            _collect(child.stdout, output, prefix)
            child.stdout.close()
        failing = False
    finally:
        status = _finish(job, state, child, failing)
        if feeder is not None:
            feeder.join()
    return status, failure


def _stopped(job, state, worker):
    if _is_stopped(job, state) or not _connected(worker):
        # Raised, never returned as an empty success: the engine (or the
        # client) runs the batch again elsewhere.
        raise RuntimeError("batch not finished on %s: worker closing or run stopped"
                           % _where(worker))


def _decompressing(job, name):
    return job["decompress"] and os.path.splitext(name)[1] in COMPRESSED


def _open_compressed(job, worker, name):
    try:
        return COMPRESSED[os.path.splitext(name)[1]](os.path.join(job["cwd"], name), "rb"), None
    except OSError as error:
        return None, _unseen_or_failed(worker, job["cwd"], name, _strerror(error))


def _unseen_or_failed(worker, cwd, name, message):
    """A failed file that this worker cannot open is "unseen": the client,
    which may see it, decides whether the worker lacks the files."""
    try:
        fd = os.open(os.path.join(cwd, name), os.O_RDONLY | os.O_CLOEXEC)
        os.close(fd)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.EACCES, errno.ENOTDIR, errno.EPERM, errno.ELOOP):
            return {"kind": UNSEEN, "message": message,
                    "why": "%s: %s on %s" % (quoted(name), _strerror(error), _where(worker))}
    return {"kind": FAILED, "message": message}


def _label(job, name):
    """The prefix of each value with -H, or None."""
    if not job["with_filename"]:
        return None
    return os.fsencode(name) + (b"\0" if job["null"] else b":")


# --- The batch program -------------------------------------------------------------------

def batch_program(program, argv0):
    """The batch program beside PROGRAM (looked up on this worker's PATH
    when bare), or None: then each file is run by PROGRAM itself."""
    if argv0 not in PROGRAMS:
        return None
    path = program if "/" in program else shutil.which(program)
    if path is None:
        return None
    real = os.path.realpath(path)
    if os.path.basename(real) not in PROGRAMS:
        return None
    folder = os.path.dirname(real)
    for candidate in (os.path.join(folder, os.pardir, "lib", "linksift", "sift-batch"),
                      os.path.join(folder, "sift-batch")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    return None


def _memory_file(label, data):
    """A descriptor of an unnamed file holding DATA, read from its start."""
    try:
        fd = os.memfd_create(label, os.MFD_CLOEXEC)
    except (AttributeError, OSError):
        handle = tempfile.TemporaryFile()
        fd = os.dup(handle.fileno())
        handle.close()
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def _scan_batch(job, worker, state, scanner, blob, count, output, label=None, source=None,
                placed=None):
    """Runs the batch program over BLOB, COUNT names each ended by a NUL,
    into OUTPUT, or over SOURCE (a decompressing reader) as the one file
    LABEL. PLACED, the output names: the program writes each output in
    place itself, each name followed by its output's name (with SOURCE, the
    output's name is the label). Returns the index (a record a file, None
    when SOURCE failed to decompress and the output was not written) and
    the decompression failure, if any; raises when the batch is lost."""
    arguments = [scanner, job["argv0"]]
    if placed:
        arguments += ["--out-dir", job["out_dir"],
                      "--temporary", "%s%s-" % (TEMPORARY_PREFIX, job["run"])]
    if job["with_filename"]:
        arguments.append("-H")
        if job["null"]:
            arguments.append("-Z")
    index = _memory_file("sift-dask-index", b"")
    errors = _memory_file("sift-dask-errors", b"")
    names_fd = None
    try:
        os.set_inheritable(index, True)
        arguments[2:2] = ["--index-fd", str(index)]
        if source is None:
            names_fd = _memory_file("sift-dask-names", blob)
            stdin = names_fd
        else:
            arguments += ["--stdin", placed[0] if placed else label]
            stdin = subprocess.PIPE
        # With nothing in the batch's output yet, the program writes it
        # straight to a file that becomes the spool when it is too large
        # to carry, read back whole otherwise: no pipe for Python to drain.
        direct = source is None and _size(output) == 0 and output["file"] is None and not placed
        try:
            stdout = (subprocess.DEVNULL if placed else
                      _spool_file(output) if direct else subprocess.PIPE)
        except OSError as error:
            raise _Fault("cannot write its spool file: %s" % _strerror(error)) from None
        before = _size(output)
        started = []
        status, failure = _run_program(job, state, worker, arguments, scanner, source, output,
                                       started=started, places=bool(placed), stdin=stdin,
                                       stdout=stdout, stderr=errors, pass_fds=(index,))
        if status != 0:
            if placed and started:
                # Ended before its end: the temporary file it was writing
                # is left behind.
                _sweep_temporaries(job, placed, started[0].pid)
            _stopped(job, state, worker)
            if placed and failure:
                # Killed as its input failed to decompress (see _feed).
                return None, failure
            if status < 0:
                raise _signalled(scanner, status)
            message = _program_message(os.pread(errors, MESSAGE_BYTES, 0), "sift-batch", None,
                                       status)
            if message.startswith("write error: ") and message.endswith(WORKER_ERRORS):
                raise _Fault("sift-batch: %s" % message)
            # Its own error, not a file's (a usage line: another build of
            # it on this host): the host's.
            if not message.startswith("sift-batch exited"):
                message = "sift-batch exited with status %d: %s" % (status, message)
            raise _Fault(message, host=True)
        if direct:
            _settle_spool(output)
        size = os.fstat(index).st_size
        data = os.pread(index, size, 0) if size else b""
        if len(data) != count * INDEX_RECORD_SIZE or _output_length(data) != _size(output) - before:
            raise RuntimeError("%s on %s: index does not match its output"
                               % (os.path.basename(scanner), _where(worker)))
        return data, failure
    finally:
        os.close(index)
        os.close(errors)
        if names_fd is not None:
            os.close(names_fd)


def _output_length(data):
    """The bytes of output an index gives its files: the length of a
    record whose output was not put in place counts directories instead."""
    lengths = array("Q", data)[0::2]
    stages = array("i", data)[3::4]
    if max(stages, default=0) <= STAGE_READ:
        return sum(lengths)
    return sum(length for length, stage in zip(lengths, stages) if stage <= STAGE_READ)


def _new_tally():
    """Each file's length of the batch's output and kind, and by file
    number the failures and what this worker could not see."""
    return {"lengths": array("Q"), "kinds": bytearray(), "messages": {}, "unseen": {}}


def _tally(tally, length, result):
    number = len(tally["kinds"])
    tally["lengths"].append(length)
    tally["kinds"].append(result["kind"])
    if result["kind"] != OK:
        tally["messages"][number] = result["message"]
    if result["kind"] == UNSEEN:
        tally["unseen"][number] = result["why"]


def _tally_index(tally, job, worker, names, data, out_names=None):
    """Adds the files of an index: in bulk, and one by one only those that
    failed. OUT_NAMES: the outputs the program put in place, the names of
    the files' outputs."""
    lengths = array("Q", data)[0::2]
    words = array("i", data)
    stages = words[3::4]
    placed = out_names is not None
    if not any(stages):
        # Of outputs put in place, each length is 0.
        tally["lengths"].extend(lengths)
        tally["kinds"].extend(bytes(len(lengths)))
        return
    errors = words[2::4]
    for number, name in enumerate(names):
        stage = stages[number]
        if stage == STAGE_OK:
            result = {"kind": OK}
        elif stage == STAGE_OPEN:
            result = _unseen_or_failed(worker, job["cwd"], os.fsdecode(name),
                                       os.strerror(errors[number]))
        elif stage == STAGE_READ:
            result = {"kind": FAILED, "message": os.strerror(errors[number])}
        else:
            result = _not_written(job, out_names[number], stage, errors[number], lengths[number],
                                  len(tally["kinds"]))
        _tally(tally, 0 if placed else lengths[number], result)


def _not_written(job, out_name, stage, number, reached, file):
    """The failure of an output the program could not put in place; raises
    when it is one of this worker's (its disk or its mount), FILE being the
    file's number in the batch."""
    target = os.path.join(job["out_dir"], out_name)
    if stage == STAGE_OUT_WRITE:
        why = os.strerror(number)
    else:
        folder = os.path.join(job["out_dir"], *out_name.split("/")[:-1][:reached])
        why = "%s: %s" % (quoted(folder), "a symbolic link; not written through"
                          if stage == STAGE_OUT_LINK else os.strerror(number))
    message = "cannot write %s: %s" % (quoted(target), why)
    if stage != STAGE_OUT_LINK and number in WORKER_ERRNOS:
        raise _Fault(_unwritable(target, number), message, file)
    return {"kind": FAILED, "message": message}


def _batch_path(job, worker, state, scanner, blob, names, output, out_names):
    """Every file of the batch through the batch program: one process for
    the plain files and one for each file read decompressed, each of which
    with an output directory writes the outputs too. Returns the tally."""
    tally = _new_tally()
    placed = job["out_dir"] is not None
    if not job["decompress"] and not placed:
        _stopped(job, state, worker)
        data, _ = _scan_batch(job, worker, state, scanner, blob, len(names), output)
        _tally_index(tally, job, worker, names, data)
        return tally
    plain = []

    def scan_plain():
        if plain:
            _stopped(job, state, worker)
            listed = [name for _, name in plain]
            outs = [out_names[number] for number, _ in plain] if placed else None
            blob = (b"".join(name + b"\0" + os.fsencode(out) + b"\0"
                             for name, out in zip(listed, outs)) if placed
                    else b"".join(name + b"\0" for name in listed))
            data, _ = _scan_batch(job, worker, state, scanner, blob, len(plain), output,
                                  placed=outs)
            _tally_index(tally, job, worker, listed, data, out_names=outs)
            plain.clear()

    for number, name in enumerate(names):
        text = os.fsdecode(name)
        if not _decompressing(job, text):
            plain.append((number, name))
            continue
        scan_plain()
        _stopped(job, state, worker)
        source, result = _open_compressed(job, worker, text)
        if source is None:
            _tally(tally, 0, result)
            continue
        outs = [out_names[number]] if placed else None
        data, failure = _scan_batch(job, worker, state, scanner, None, 1, output,
                                    label=name, source=source, placed=outs)
        if failure:
            # What it wrote before the failure stays in the batch's output.
            _tally(tally, 0 if placed or data is None else array("Q", data)[0],
                   {"kind": FAILED, "message": failure[0]})
        else:
            _tally_index(tally, job, worker, [name], data, out_names=outs)
    scan_plain()
    return tally


def _sweep_temporaries(job, out_names, pid):
    """Removes the temporary files that the batch program PID left in the
    directories of OUT_NAMES."""
    prefix = "%s%s-b%d-" % (TEMPORARY_PREFIX, job["run"], pid)
    remove_temporaries(job["out_dir"], {tuple(name.split("/")[:-1]) for name in out_names},
                       prefix)


def remove_temporaries(out_dir, folders, prefix):
    """Removes the files named PREFIX... in each of FOLDERS (tuples of
    parts) below OUT_DIR; what cannot be opened or removed is left."""
    for parts in folders:
        try:
            fd = open_directory(out_dir, list(parts), False)
        except OSError:
            continue
        try:
            for entry in os.scandir(fd):
                if entry.name.startswith(prefix):
                    try:
                        os.unlink(entry.name, dir_fd=fd)
                    except OSError:
                        pass
        except OSError:
            pass
        finally:
            os.close(fd)


def _unwritable(target, number):
    return "cannot write outputs in %s: %s" % (quoted(os.path.dirname(target)),
                                                os.strerror(number))


def _output_directory(job, out_name, dir_cache):
    parts = out_name.split("/")
    key = "/".join(parts[:-1])
    dir_fd = dir_cache.get(key)
    if dir_fd is None:
        dir_fd = open_directory(job["out_dir"], parts[:-1], True)
        dir_cache[key] = dir_fd
    return dir_fd


# --- The program a file ----------------------------------------------------------------------

def _run_one(job, worker, state, name, out_name, output, counter, dir_cache):
    """Runs the program on NAME. Returns its result: kind, message, and the
    length of its part of the batch's output."""
    program, argv0, cwd = job["program"], job["argv0"], job["cwd"]
    decompress = _decompressing(job, name)
    out_dir = job["out_dir"]
    stdout = subprocess.PIPE
    dir_fd = temporary = None
    before = _size(output)
    try:
        if out_dir is not None:
            target = os.path.join(out_dir, out_name)
            try:
                dir_fd = _output_directory(job, out_name, dir_cache)
                stdout, temporary = _open_temporary(dir_fd, job["run"], counter)
            except OSError as error:
                message = "cannot write %s: %s%s" % (
                    quoted(target), quoted(error.filename) + ": " if error.filename else "",
                    _strerror(error))
                if error.errno in WORKER_ERRNOS:
                    raise _Fault(_unwritable(target, error.errno), message)
                return {"kind": FAILED, "length": 0, "message": message}
        source = None
        if decompress:
            source, result = _open_compressed(job, worker, name)
            if source is None:
                return dict(result, length=0)
        arguments = [argv0] if decompress else [argv0, name]
        with tempfile.TemporaryFile() as errors:
            status, failure = _run_program(
                job, state, worker, arguments, program, source, output, _label(job, name),
                stdin=subprocess.PIPE if decompress else subprocess.DEVNULL,
                stdout=stdout, stderr=errors)
            length = _size(output) - before
            if status != 0 or failure:
                if failure:
                    message = failure[0]
                else:
                    errors.seek(0)
                    message = _program_message(errors.read(MESSAGE_BYTES), argv0,
                                               None if decompress else name, status)
                if status < 0:
                    _stopped(job, state, worker)
                    fault = _signalled(program, status)
                    fault.fault["message"] = message
                    raise fault
                if out_dir is not None and message.startswith("write error: ") \
                        and message.endswith(WORKER_ERRORS):
                    raise _Fault(_unwritable(target, WORKER_ERRNOS[
                        WORKER_ERRORS.index(message[len("write error: "):])]),
                        "cannot write %s: %s" % (quoted(target), message[len("write error: "):]))
                return dict(_unseen_or_failed(worker, cwd, name, message), length=length)
        if temporary is not None:
            os.close(stdout)
            stdout = subprocess.PIPE
            try:
                _rename(job, state, temporary, os.path.basename(out_name), dir_fd)
                temporary = None
            except OSError as error:
                message = "cannot write %s: %s" % (quoted(target), _strerror(error))
                if error.errno in WORKER_ERRNOS:
                    raise _Fault(_unwritable(target, error.errno), message)
                return {"kind": FAILED, "length": 0, "message": message}
        return {"kind": OK, "length": length}
    finally:
        if temporary is not None:
            if stdout is not subprocess.PIPE:
                os.close(stdout)
            try:
                os.unlink(temporary, dir_fd=dir_fd)
            except OSError:
                pass


def _program_path(job, worker, state, names, out_names, output):
    counter = [0]
    dir_cache = {}
    tally = _new_tally()
    try:
        for number, (name, out_name) in enumerate(zip(names, out_names)):
            _stopped(job, state, worker)
            try:
                result = _run_one(job, worker, state, os.fsdecode(name), out_name, output,
                                  counter, dir_cache)
            except _Fault as fault:
                fault.fault["file"] = number
                raise
            _tally(tally, result["length"], result)
    finally:
        for fd in dir_cache.values():
            os.close(fd)
    return tally


# --- The task ------------------------------------------------------------------------------

def _split(blob):
    """The names of a NUL-ended blob."""
    return blob.split(b"\0")[:-1] if blob else []


def run_batch(batch, job, dask_worker=None):
    """Scans the files of BATCH: "names", a blob of names each ended by a
    NUL, and with an output directory "outputs", their output names alike.

    Returns a dict: "inline", the start of the batch's output, and "spool",
    {"worker", "path", "length"} of the file on this worker holding the rest
    (or None); "lengths", each file's bytes of that output; "kinds", each
    file's kind (OK, FAILED, UNSEEN: failed and not seen by this worker);
    "messages" and "unseen", by file number, the failure and what this
    worker could not see; "unfit", a message when this worker cannot do the
    work, which the client then gives to other workers; "fault", instead of
    all these, a failure that may be this worker's (see _Fault); "seconds",
    how long it took; "worker". Raises when the batch was not finished (the
    worker closing, the run or this copy of the batch stopped). BATCH's
    "task" names this copy of the batch, its "by_file" has the program run
    once a file. DASK_WORKER: the worker, where it is not the engine's
    current one (one machine without the engine)."""
    if batch.get("task") is not None or batch.get("by_file"):
        job = dict(job, task=batch.get("task"))
        if batch.get("by_file"):
            job["batch"] = False
    worker = dask_worker if dask_worker is not None else _current_worker()
    state = _state(worker if worker is not None else types.SimpleNamespace())
    where = _where(worker)
    if not os.path.isdir(job["cwd"]):
        return {"worker": where, "unfit": "directory %s not found on %s" % (quoted(job["cwd"]),
                                                                            where)}
    names = _split(batch["names"])
    out_names = ([os.fsdecode(name) for name in _split(batch["outputs"])]
                 if batch.get("outputs") is not None else [None] * len(names))
    output = _new_output(job, worker)
    started = time.monotonic()
    with state["lock"]:
        state["started"][job.get("task")] = started
    _watch(worker, state)
    try:
        scanner = job["batch"] and batch_program(job["program"], job["argv0"])
        try:
            if scanner:
                tally = _batch_path(job, worker, state, scanner, batch["names"], names, output,
                                    out_names)
            else:
                tally = _program_path(job, worker, state, names, out_names, output)
        except _Unfit as unfit:
            _drop_output(output)
            return {"worker": where, "unfit": str(unfit)}
        except _Fault as fault:
            _drop_output(output)
            return {"worker": where, "unfit": None, "fault": fault.fault}
        # With an output directory, the outputs are in place and the
        # batch's output is empty.
        _close_output(output)
        result = {"worker": where, "unfit": None,
                  "inline": b"".join(output["pieces"]),
                  "spool": ({"worker": where, "path": output["path"],
                             "length": output["spooled"]} if output["path"] else None),
                  "lengths": tally["lengths"], "kinds": bytes(tally["kinds"]),
                  "messages": tally["messages"], "unseen": tally["unseen"],
                  "seconds": time.monotonic() - started}
        if output["path"] and isinstance(job.get("task"), str):
            with state["lock"]:
                state["spools"][output["path"]] = job["task"]
        output["path"] = None
        return result
    finally:
        with state["lock"]:
            state["started"].pop(job.get("task"), None)
        _drop_output(output)


def running_times(run_id, dask_worker=None):
    """The batches of run RUN_ID running on this worker: key: seconds."""
    state = _state(dask_worker) if dask_worker is not None else None
    if state is None:
        return {}
    prefix = "sift-dask-%s-" % run_id
    now = time.monotonic()
    with state["lock"]:
        return {key: now - started for key, started in state["started"].items()
                if isinstance(key, str) and key.startswith(prefix)}


def read_spool(path, offset, size, length=None):
    """SIZE bytes of the spool file PATH from OFFSET; the file removed once
    they reach its LENGTH, which saves the client a call."""
    with open(path, "rb") as stream:
        stream.seek(offset)
        piece = stream.read(size)
    if length is not None and offset + len(piece) >= length:
        remove_spool(path)
    return piece


def remove_spool(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def stop_run(run_id, dask_worker=None):
    """Ends the programs of run RUN_ID on this worker and lets no more
    start; removes the run's spool files."""
    state = _state(dask_worker) if dask_worker is not None else None
    if state is None:
        return 0
    with state["lock"]:
        state["stopped"].add(run_id)
        children = list(state["running"].get(run_id, ()))
    _end(state, children)
    with state["lock"]:
        state["running"].pop(run_id, None)
    folder = getattr(dask_worker, "local_directory", None)
    if folder:
        try:
            for entry in os.scandir(folder):
                if entry.name.startswith("sift-dask-%s-" % run_id):
                    remove_spool(entry.path)
        except OSError:
            pass
    return len(children)


def stop_tasks(run_id, keys, dask_worker=None):
    """Stops the batches KEYS of run RUN_ID on this worker (copies of
    batches done elsewhere): their programs are ended and no more start or
    rename an output."""
    state = _state(dask_worker) if dask_worker is not None else None
    if state is None:
        return 0
    with state["lock"]:
        state["stopped"].update(keys)
        children = [child for key in keys for child in state["tasks"].get(key, ())]
    _end(state, children)
    return len(children)


# Seconds to wait for the programs ended by a stop to be reaped.
REAP_TIMEOUT = 5


def _end(state, children):
    """Kills CHILDREN and waits, a while at most, until the threads that
    run them have reaped them: the batch program renames outputs into place
    itself, and one still dying could put one there after the stop."""
    for child in children:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + REAP_TIMEOUT
    while time.monotonic() < deadline:
        with state["lock"]:
            live = set().union(*state["running"].values()) if state["running"] else set()
        if not any(child in live for child in children):
            return
        time.sleep(0.005)


def take_result(key, dask_worker=None):
    """[the result of task KEY] when this worker holds it, or []."""
    try:
        return [dask_worker.data[key]]
    except (AttributeError, KeyError, TypeError):
        return []
