"""What runs on a worker: the program on each file of a batch.

This module travels to the workers by value (the client registers it with
cloudpickle), so a worker needs only Dask, the program and the files, not
this package. It therefore imports nothing from the package: plain functions over
dicts.
"""

import bz2
import errno
import gzip
import lzma
import os
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import types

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


def _state(worker):
    """Per-worker record of the runs stopped and the programs running, kept
    on the worker object, which outlives the tasks."""
    state = getattr(worker, "sift_dask_state", None)
    if state is None:
        state = {"lock": threading.Lock(), "stopped": set(), "running": {}}
        worker.sift_dask_state = state
    return state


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
    engine moves its result before the worker goes."""
    if worker is None:
        return True
    try:
        from distributed.core import Status
        return worker.status in (Status.running, Status.paused, Status.closing_gracefully)
    except Exception:
        return True


def _where(worker):
    return worker.address if worker is not None else socket.gethostname()


def _strerror(error):
    return error.strerror or str(error)


def _program_message(stderr, argv0, name, status):
    """The program's own complaint, without the "linksift: FILE: " prefix
    (the report names sift-dask and the file itself)."""
    lines = [line for line in stderr.decode("utf-8", "backslashreplace").splitlines()
             if line.strip()]
    if not lines:
        if status < 0:
            return "%s ended by signal %d" % (argv0, -status)
        return "%s exited with status %d" % (argv0, status)
    prefix = argv0 + ": "
    line = next((line for line in lines if line.startswith(prefix)), lines[0])
    if line.startswith(prefix):
        line = line[len(prefix):]
    if name is not None and line.startswith(name + ": "):
        line = line[len(name) + 2:]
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


def _feed(source, sink, failure):
    """Writes what SOURCE (a decompressing reader) yields into SINK, the
    program's standard input; a decompression error goes to FAILURE."""
    try:
        while True:
            data = source.read(CHUNK)
            if not data:
                break
            sink.write(data)
    except BrokenPipeError:
        pass
    except (OSError, EOFError, lzma.LZMAError, ValueError) as error:
        failure.append("corrupt: %s" % (getattr(error, "strerror", None) or error))
    finally:
        try:
            sink.close()
        except OSError:
            pass
        source.close()


def _spool_open(job, worker, spool):
    """The batch's spool file, made on first use."""
    if spool["file"] is None:
        folder = getattr(worker, "local_directory", None) or tempfile.gettempdir()
        fd, path = tempfile.mkstemp(prefix="sift-dask-%s-" % job["run"], dir=folder)
        spool["file"] = os.fdopen(fd, "wb")
        spool["path"] = path
    return spool["file"]


def _collect(stream, job, worker, spool):
    """Reads the program's output from STREAM: up to the batch's inline
    budget into memory, the rest onto the spool. Returns (inline bytes,
    spool offset, spool length)."""
    pieces = []
    offset = length = 0
    while True:
        data = stream.read(CHUNK)
        if not data:
            break
        room = INLINE_BYTES - spool["inline"]
        if room > 0:
            keep = data[:room]
            pieces.append(keep)
            spool["inline"] += len(keep)
            data = data[len(keep):]
        if data:
            out = _spool_open(job, worker, spool)
            if length == 0:
                offset = out.tell()
            out.write(data)
            length += len(data)
    return b"".join(pieces), offset, length


def _run_one(job, worker, state, name, out_name, spool, counter, dir_cache):
    """Runs the program on NAME. Returns a result tuple (kind, inline,
    offset, length, message), kind "ok" or "failed", or ("unfit", ...)
    when the trouble is this worker's rather than the file's."""
    program, argv0, cwd = job["program"], job["argv0"], job["cwd"]
    decompress = job["decompress"] and os.path.splitext(name)[1] in COMPRESSED
    out_dir = job["out_dir"]
    output = subprocess.PIPE
    dir_fd = temporary = None
    target = None
    try:
        if out_dir is not None:
            target = os.path.join(out_dir, out_name)
            parts = out_name.split("/")
            key = "/".join(parts[:-1])
            try:
                dir_fd = dir_cache.get(key)
                if dir_fd is None:
                    dir_fd = open_directory(out_dir, parts[:-1], True)
                    dir_cache[key] = dir_fd
                output, temporary = _open_temporary(dir_fd, job["run"], counter)
            except OSError as error:
                return ("failed", b"", 0, 0, "cannot write %s: %s%s" % (
                    target, error.filename + ": " if error.filename else "", _strerror(error)))
        source = None
        if decompress:
            try:
                source = COMPRESSED[os.path.splitext(name)[1]](os.path.join(cwd, name), "rb")
            except OSError as error:
                return _unseen_or_failed(worker, cwd, name, _strerror(error))
        arguments = [argv0] if decompress else [argv0, name]
        with tempfile.TemporaryFile() as errors:
            with state["lock"]:
                if job["run"] in state["stopped"]:
                    return ("stopped", b"", 0, 0, "")
                try:
                    # In a process group of its own, so that stopping the
                    # run ends whatever the program started too.
                    child = subprocess.Popen(arguments, executable=program, cwd=cwd,
                                             stdin=subprocess.PIPE if decompress
                                             else subprocess.DEVNULL,
                                             stdout=output, stderr=errors,
                                             start_new_session=True)
                except OSError as error:
                    if source is not None:
                        source.close()
                    return ("unfit", b"", 0, 0, "cannot run %s on %s: %s"
                            % (program, _where(worker), _strerror(error)))
                state["running"].setdefault(job["run"], set()).add(child)
            try:
                failure = []
                feeder = None
                if source is not None:
                    feeder = threading.Thread(target=_feed, args=(source, child.stdin, failure),
                                              daemon=True)
                    feeder.start()
                inline, offset, length = b"", 0, 0
                if output is subprocess.PIPE:
                    inline, offset, length = _collect(child.stdout, job, worker, spool)
                    child.stdout.close()
                status = child.wait()
                if feeder is not None:
                    feeder.join()
            finally:
                with state["lock"]:
                    state["running"].get(job["run"], set()).discard(child)
            if status != 0 or failure:
                if failure:
                    message = failure[0]
                else:
                    errors.seek(0)
                    message = _program_message(errors.read(MESSAGE_BYTES), argv0,
                                               None if decompress else name, status)
                if status < 0 and job["run"] in state["stopped"]:
                    return ("stopped", b"", 0, 0, "")
                result = _unseen_or_failed(worker, cwd, name, message)
                return result[:1] + (inline, offset, length) + result[4:]
        if temporary is not None:
            os.close(output)
            output = subprocess.PIPE
            try:
                os.replace(temporary, os.path.basename(out_name), src_dir_fd=dir_fd,
                           dst_dir_fd=dir_fd)
                temporary = None
            except OSError as error:
                return ("failed", b"", 0, 0, "cannot write %s: %s" % (target, _strerror(error)))
        return ("ok", inline, offset, length, "")
    finally:
        if temporary is not None:
            if output is not subprocess.PIPE:
                os.close(output)
            try:
                os.unlink(temporary, dir_fd=dir_fd)
            except OSError:
                pass


def _unseen_or_failed(worker, cwd, name, message):
    """A failed file that this worker cannot open is marked "unseen": the
    client, which may see it, decides whether the worker lacks the files."""
    try:
        fd = os.open(os.path.join(cwd, name), os.O_RDONLY | os.O_CLOEXEC)
        os.close(fd)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.EACCES, errno.ENOTDIR, errno.EPERM, errno.ELOOP):
            return ("unseen", b"", 0, 0, message,
                    "%s: %s on %s" % (name, _strerror(error), _where(worker)))
    return ("failed", b"", 0, 0, message)


def run_batch(items, job):
    """Runs the program on each (name, output name) of ITEMS. Returns a dict:
    "results", one (kind, inline, offset, length, message) an item; "spool",
    (worker address, path) of the file holding the output past the inline
    budget, or None; "unfit", a message when this worker cannot do the work
    (program or directory missing, files it cannot see), which the client
    then gives to other workers."""
    worker = _current_worker()
    state = _state(worker if worker is not None else types.SimpleNamespace())
    if not os.path.isdir(job["cwd"]):
        return {"results": [], "spool": None, "worker": _where(worker),
                "unfit": "directory %s not found on %s" % (job["cwd"], _where(worker))}
    spool = {"file": None, "path": None, "inline": 0}
    counter = [0]
    dir_cache = {}
    results = []
    unfit = None
    stopped = False
    try:
        for name, out_name in items:
            if not _connected(worker):
                stopped = True
                break
            result = _run_one(job, worker, state, name, out_name, spool, counter, dir_cache)
            if result[0] == "unfit":
                unfit = result[4]
                break
            if result[0] == "stopped":
                stopped = True
                break
            results.append(result)
    finally:
        for fd in dir_cache.values():
            os.close(fd)
        if spool["file"] is not None:
            spool["file"].close()
    if unfit is not None or stopped:
        if spool["path"]:
            remove_spool(spool["path"])
        if stopped:
            # Raised, never returned as an empty success: the engine (or
            # the client) runs the batch again elsewhere.
            raise RuntimeError("batch not finished on %s: worker closing or run stopped"
                              % _where(worker))
        return {"results": [], "spool": None, "worker": _where(worker), "unfit": unfit}
    return {"results": results, "worker": _where(worker), "unfit": unfit,
            "spool": (_where(worker), spool["path"]) if spool["path"] else None}


def read_spool(path, offset, size):
    """SIZE bytes of the spool file PATH from OFFSET."""
    with open(path, "rb") as stream:
        stream.seek(offset)
        return stream.read(size)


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
        children = list(state["running"].pop(run_id, ()))
    for child in children:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
    folder = getattr(dask_worker, "local_directory", None)
    if folder:
        try:
            for entry in os.scandir(folder):
                if entry.name.startswith("sift-dask-%s-" % run_id):
                    remove_spool(entry.path)
        except OSError:
            pass
    return len(children)


def _ignore(number, frame):
    pass


def interrupt_spares_worker():
    """In a local worker, which shares the terminal with the client: an
    interrupt leaves the worker alone; the client stops the programs of the
    run and the cluster."""
    signal.signal(signal.SIGINT, _ignore)
