"""On a worker: a batch scanned by sift-batch, or by the program once a file
when there is none beside it, into a spool file; its processes recorded
for a stop of its task to end. A result: "worker"; "unfit", why this worker
cannot do the work; "fault", a failure that may be the worker's; else
"lengths", "messages", "unseen" (by file), "content", "inline" or "spool"
({"path", "length"}), and "seconds". A stopped batch gives "stopped"."""

import errno
import collections
import os
import re
import signal
import threading
import time
from array import array
from contextlib import suppress

from . import outputs
from .report import quoted

# Imported when a file is read decompressed.
OPENERS = {".gz": "gzip", ".bz2": "bz2", ".xz": "lzma"}
PROGRAMS = ("linksift", "assetsift")
# Bytes of output a result carries; past them it stays in the spool file.
INLINE_BYTES = 4 << 20
CHUNK = 1 << 20
MESSAGE_BYTES = 4096
# The batch program's index, a record a file: length, errno, stage; past
# STAGE_READ, why an output was not put in place (a directory in the way,
# whose length counts the directories reached; a symbolic link; the output).
# With --warc and --gunzip, STAGE_BROKEN: the file broke, its values before
# kept; `error` counts its lines on standard error then, and for a whole one.
RECORD = 16
(STAGE_OK, STAGE_OPEN, STAGE_READ, STAGE_OUT_DIRECTORY, STAGE_OUT_LINK, STAGE_OUT_WRITE,
 STAGE_BROKEN) = range(7)
# An output or spool file not written for these is the worker's fault.
WORKER_ERRNOS = (errno.ENOSPC, errno.EROFS, errno.EACCES, errno.EDQUOT)
WORKER_ERRORS = tuple(os.strerror(number) for number in WORKER_ERRNOS)
# A program's standard stream as subprocess would take it: a pipe, /dev/null.
PIPE, DEVNULL = -1, -3
UNSEEN = (errno.ENOENT, errno.EACCES, errno.ENOTDIR, errno.EPERM, errno.ELOOP)

_lock = threading.Lock()
_tasks = {}          # key of a running batch: {"children", "stopped"}
_spools = {}         # key of a finished batch: its spool file
_closing = [False]   # the worker closes: no batch starts or goes on


class Unfit(Exception):
    pass


class Halted(Exception):
    pass


class Fault(Exception):
    """A failure that may be this worker's: "same", as another worker would
    say it; "message", the file's if it is the file's; "file", its number."""

    def __init__(self, same, message=None, file=None, host=False):
        super().__init__(same)
        self.fault = {"same": same, "message": message or same, "file": file}
        if host:
            self.fault.update(certain=True, host=True)


class Call:
    """A call waiting in a Pool: what the schedule asks of a future."""

    def __init__(self, function, args):
        self.function, self.args, self.state, self.value = function, args, "pending", None
        self.finished, self.callbacks = threading.Event(), []

    def run(self):
        with _lock:
            if self.state != "pending":
                return
            self.state = "running"
        try:
            self.value, self.state = self.function(*self.args), "done"
        except BaseException as error:
            self.value, self.state = error, "failed"
        self._finish()

    def _finish(self):
        with _lock:
            self.finished.set()
            callbacks, self.callbacks = self.callbacks, []
        for callback in callbacks:
            with suppress(Exception):
                callback(self)

    def add_done_callback(self, callback):
        with _lock:
            if not self.finished.is_set():
                return self.callbacks.append(callback)
        with suppress(Exception):
            callback(self)

    def cancel(self):
        with _lock:
            if self.state != "pending":
                return
            self.state = "cancelled"
        self._finish()

    def done(self):
        return self.finished.is_set()

    def cancelled(self):
        return self.state == "cancelled"

    def exception(self):
        self.finished.wait()
        return self.value if self.state == "failed" else None

    def result(self):
        if self.exception() is not None:
            raise self.value
        return self.value


class Pool:
    """THREADS threads running calls in turn, started as calls come (the
    standard library's executor costs 7 ms of a start to import)."""

    def __init__(self, threads):
        self.threads, self.started, self.all = threads, 0, []
        # A deque counted by a semaphore: the queue module costs 0.6 ms to import.
        self.calls, self.waiting = collections.deque(), threading.Semaphore(0)

    def submit(self, function, *args):
        call = Call(function, args)
        self.all = [each for each in self.all if not each.done()] + [call]
        self._put(call)
        if self.started < self.threads:
            self.started += 1
            threading.Thread(target=self._work, name="sift-dask-scan", daemon=True).start()
        return call

    def _put(self, call):
        self.calls.append(call)
        self.waiting.release()

    def _work(self):
        while self.waiting.acquire():
            call = self.calls.popleft()
            if call is None:
                return
            call.run()

    def shutdown(self, seconds):
        """Cancels the calls waiting, and waits SECONDS at most for those running."""
        for call in self.all:
            call.cancel()
        for _ in range(self.started):
            self._put(None)
        deadline = time.monotonic() + seconds
        for call in self.all:
            call.finished.wait(max(0.0, deadline - time.monotonic()))


def stop(key):
    """Ends batch KEY's processes (signals only: on the engine's event loop)."""
    with _lock:
        entry = _tasks.get(key, {"children": ()})
        entry["stopped"] = True
        children = list(entry["children"])
    for child in children:
        _kill(child)


def stop_all():
    with _lock:
        _closing[0] = True
        keys = list(_tasks)
    for key in keys:
        stop(key)


def drop_spool(key):
    with _lock:
        path = _spools.pop(key, None)
    _unlink(path)


def _kill(child):
    with suppress(OSError):
        os.killpg(child.pid, signal.SIGKILL)


def _unlink(path, dir_fd=None):
    if path is not None:
        with suppress(OSError):
            os.unlink(path, dir_fd=dir_fd)


def read_piece(holder, path, offset, size):
    """SIZE bytes from OFFSET of spool file PATH: a task pinned to HOLDER."""
    from distributed import get_worker
    if get_worker().address != holder:
        raise RuntimeError("spool file of %s not here" % holder)
    with open(path, "rb") as stream:
        stream.seek(offset)
        return stream.read(size)


def run_batch(batch, job):
    """Scans BATCH: "names" (and "outputs"), each ended by a NUL; "task"; "by_file"."""
    started, key = time.monotonic(), batch["task"]
    if job.get("spool_dir"):
        where, folder = os.uname().nodename, job["spool_dir"]
    else:
        from distributed import get_worker
        where, folder = get_worker().address, get_worker().local_directory
    if not os.path.isdir(job["cwd"]):
        return {"worker": where, "unfit": "directory %s not found on %s" % (quoted(job["cwd"]),
                                                                            where)}
    scan = {"job": job, "key": key, "where": where, "folder": folder, "fd": None, "path": None,
            "counter": [0], "lengths": array("Q"), "messages": {}, "unseen": {},
            "content": set()}
    names = batch["names"].split(b"\0")[:-1]
    outs = None if batch["outputs"] is None else [
        os.fsdecode(name) for name in batch["outputs"].split(b"\0")[:-1]]
    with _lock:
        _tasks[key] = {"children": set(), "stopped": False}
    try:
        try:
            # An archive needs the batch program: by file, it has one an archive.
            scanner = (job["warc"] or not batch["by_file"]) and \
                batch_program(job["program"], job["argv0"])
            if job["warc"] and not scanner:
                raise Unfit("--warc needs sift-batch beside linksift or assetsift: none for %s "
                            "on %s" % (quoted(job["program"]), where))
            if scanner:
                _by_batch(scan, scanner, names, outs, batch["by_file"])
            else:
                for number, name in enumerate(names):
                    _by_file(scan, number, os.fsdecode(name), outs[number] if outs else None)
            _stopped(scan)
        except Halted as halted:
            # Nobody waits for it: raised, the engine would log an error.
            return {"worker": where, "unfit": None, "stopped": str(halted)}
        except Unfit as unfit:
            return {"worker": where, "unfit": str(unfit)}
        except Fault as fault:
            return {"worker": where, "unfit": None, "fault": fault.fault}
        result = {"worker": where, "unfit": None, "lengths": scan["lengths"],
                  "messages": scan["messages"], "unseen": scan["unseen"],
                  "content": scan["content"], "inline": b"", "spool": None}
        size = _size(scan)
        # On one machine the output stays in its file for the client's
        # sendfile to standard output: no copy through Python.
        if size > INLINE_BYTES or size and job.get("spool_dir"):
            result["spool"] = {"path": scan["path"], "length": size}
            with _lock:
                _spools[key], scan["path"] = scan["path"], None
        elif size:
            result["inline"] = os.pread(scan["fd"], size, 0)
        return dict(result, seconds=time.monotonic() - started)
    finally:
        with _lock:
            _tasks.pop(key, None)
        if scan["fd"] is not None:
            os.close(scan["fd"])
        _unlink(scan["path"])


def _stopped(scan):
    if _closing[0] or _tasks.get(scan["key"], {}).get("stopped"):
        raise Halted("batch not finished on %s: stopped" % scan["where"])


def _spool(scan):
    if scan["fd"] is None:
        try:
            scan["fd"], scan["path"] = outputs.new_private(
                "sift-dask-%s-" % scan["job"]["run"], scan["folder"])
        except OSError as error:
            raise Fault("cannot write its spool file: %s" % strerror(error)) from None
    return scan["fd"]


def _size(scan):
    return os.lseek(scan["fd"], 0, os.SEEK_CUR) if scan["fd"] is not None else 0


def _add(scan, length, kind="ok", message=None, why=None):
    number = len(scan["lengths"])
    scan["lengths"].append(length)
    if kind != "ok":
        scan["messages"][number] = message
    if kind == "unseen":
        scan["unseen"][number] = why


def strerror(error):
    return error.strerror or str(error)


def _failed(scan, name, message):
    """A failed file: "unseen" when this worker cannot open it."""
    try:
        os.close(os.open(os.path.join(scan["job"]["cwd"], name), os.O_RDONLY | os.O_CLOEXEC))
    except OSError as error:
        if error.errno in UNSEEN:
            return ("unseen", message, "%s: %s on %s" % (quoted(name), strerror(error),
                                                         scan["where"]))
    return ("failed", message)


def program_message(stderr, argv0, name, status):
    """The program's complaint without its "linksift: FILE: " prefix."""
    lines = [line for line in stderr.decode("utf-8", "surrogateescape").splitlines()
             if line.strip()]
    if not lines:
        return ("%s ended by signal %d" % (argv0, -status) if status < 0
                else "%s exited with status %d" % (argv0, status))
    prefix = argv0 + ": "
    line = next((line for line in lines if line.startswith(prefix)), lines[0]).removeprefix(prefix)
    return line if name is None else line.removeprefix(quoted(name) + ": ")


def _not_written(target, number, why, file):
    """An output not written: the file's failure, or the worker's Fault."""
    message = "cannot write %s: %s" % (quoted(target), why)
    if number in WORKER_ERRNOS:
        raise Fault("cannot write outputs in %s: %s" % (quoted(os.path.dirname(target)),
                                                        os.strerror(number)), message, file)
    return ("failed", message)


def which(program):
    """PROGRAM's path as a search of PATH finds it to run, or None."""
    for folder in os.environ.get("PATH", os.defpath).split(os.pathsep):
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def batch_program(program, argv0):
    """The batch program beside PROGRAM (on this worker's PATH), or None."""
    path = program if "/" in program else which(program)
    if argv0 not in PROGRAMS or path is None or \
            os.path.basename(os.path.realpath(path)) not in PROGRAMS:
        return None
    folder = os.path.dirname(os.path.realpath(path))
    for candidate in (os.path.join(folder, os.pardir, "lib", "linksift", "sift-batch"),
                      os.path.join(folder, "sift-batch")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    return None


def _memory_file(label, data=b""):
    fd = os.memfd_create(label, os.MFD_CLOEXEC)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def _open_compressed(scan, name):
    """A reader of NAME decompressed, None, or the file's failure."""
    ending = scan["job"]["decompress"] and os.path.splitext(name)[1]
    if ending not in OPENERS:
        return None
    try:
        return __import__(OPENERS[ending]).open(os.path.join(scan["job"]["cwd"], name), "rb")
    except OSError as error:
        return _failed(scan, name, strerror(error))


def _run(scan, arguments, executable, source=None, prefix=None, sweep=None, **options):
    """A program in its own process group, fed SOURCE by a thread, piped output spooled
    with PREFIX; SWEEP(pid) on failure before the reap. Its status, SOURCE's failure."""
    _stopped(scan)
    try:
        child = _start(arguments, executable, scan["job"]["cwd"], **options)
    except OSError as error:
        if source is not None:
            source.close()
        raise Unfit("cannot run %s on %s: %s" % (quoted(executable), scan["where"], (
            "not found on its PATH" if error.errno == errno.ENOENT and "/" not in executable
            else strerror(error))))
    with _lock:
        entry = _tasks[scan["key"]]
        entry["children"].add(child)
        if entry["stopped"] or _closing[0]:
            _kill(child)
    failure = []
    feeder = source and threading.Thread(target=_feed, args=(source, child, failure, sweep),
                                         daemon=True)
    try:
        if feeder:
            feeder.start()
        if prefix is not None:
            _collect(scan, child.stdout, prefix)
    finally:
        if child.stdout is not None:
            child.stdout.close()
        info = os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        if sweep is not None and (info.si_code != os.CLD_EXITED or info.si_status != 0):
            sweep(child.pid)
        status = child.wait()
        with _lock:
            entry["children"].discard(child)
        if feeder:
            feeder.join()
    return status, failure


class _Spawned:
    """A program started by posix_spawn: what _run uses of a Popen."""

    def __init__(self, pid, stdin, stdout):
        self.pid, self.stdin, self.stdout = pid, stdin, stdout

    def wait(self):
        return os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])


def _start(arguments, executable, cwd, stdin, stdout, stderr, pass_fds=()):
    """The program in a session of its own, SIGPIPE at its default: by
    posix_spawn where CWD is this process's (subprocess, which can change
    directory, costs 2 ms of a start to import), else by Popen."""
    if cwd != os.getcwd():
        import subprocess
        return subprocess.Popen(arguments, executable=executable, cwd=cwd, stdin=stdin,
                                stdout=stdout, stderr=stderr, pass_fds=pass_fds,
                                start_new_session=True)
    actions, ours, theirs = [(os.POSIX_SPAWN_DUP2, fd, fd) for fd in pass_fds], [None] * 3, []
    for target, given in enumerate((stdin, stdout, stderr)):
        if given == DEVNULL:
            actions.append((os.POSIX_SPAWN_OPEN, target, os.devnull, os.O_RDWR, 0))
            continue
        if given == PIPE:
            pipe = os.pipe()
            ours[target], given = pipe[target == 0], pipe[target != 0]
            theirs.append(given)
        actions.append((os.POSIX_SPAWN_DUP2, getattr(given, "fileno", lambda: given)(), target))
    try:
        pid = os.posix_spawnp(executable, arguments, os.environ, file_actions=actions,
                              setsid=True, setsigdef=(signal.SIGPIPE, signal.SIGXFSZ))
    except OSError:
        for fd in ours:
            if fd is not None:
                os.close(fd)
        raise
    finally:
        for fd in theirs:
            os.close(fd)
    return _Spawned(pid, ours[0] and open(ours[0], "wb"), ours[1] and open(ours[1], "rb"))


def _feed(source, child, failure, placing):
    """SOURCE to CHILD; an error to FAILURE, killing a program PLACING outputs."""
    import lzma
    try:
        for data in iter(lambda: source.read(CHUNK), b""):
            child.stdin.write(data)
    except BrokenPipeError:
        pass
    except (OSError, EOFError, lzma.LZMAError, ValueError) as error:
        # Python's own text, without the bytes it quotes.
        text = re.sub(r" \(b['\"].*\)$", "", getattr(error, "strerror", None) or str(error))
        failure.append("corrupt: %s" % (text[:1].lower() + text[1:]))
        if placing:
            _kill(child)
    finally:
        with suppress(OSError):
            child.stdin.close()
        source.close()


def _collect(scan, stream, prefix):
    """STREAM into the spool, PREFIX before each line, the last one ended."""
    at_start = True
    while True:
        data = stream.read(CHUNK)
        if not data and at_start:
            return
        data = data or b"\n"
        body = data[:-1].replace(b"\n", b"\n" + prefix) + data[-1:]
        data = prefix + body if at_start else body
        at_start = data.endswith(b"\n")
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(_spool(scan), view):]
        except OSError as error:
            raise Fault("cannot write its spool file: %s" % strerror(error)) from None


def _by_batch(scan, scanner, names, outs, one):
    """SCANNER once for each run of files read alike (--warc, --gunzip; ONE:
    a file a run), and once a file for those decompressed here (.bz2, .xz)."""
    job = scan["job"]
    if not job["decompress"] and not one:
        return _batch_process(scan, scanner, names, outs, "--warc" if job["warc"] else "")
    group, mode = [], None
    for number, name in enumerate(names + [None]):
        packed = name is not None and job["decompress"] and os.path.splitext(name)[1] == b".gz"
        source = None if name is None or packed else _open_compressed(scan, os.fsdecode(name))
        kind = "--warc" if job["warc"] else "--gunzip" if packed else ""
        if group and (name is None or source is not None or kind != mode or one):
            _batch_process(scan, scanner, [names[index] for index in group],
                           outs and [outs[index] for index in group], mode)
            group = []
        if isinstance(source, tuple):
            _add(scan, 0, *source)
        elif source is not None:
            _batch_process(scan, scanner, [name], outs and [outs[number]], "", source)
        elif name is not None:
            group, mode = group + [number], kind


def _batch_process(scan, scanner, names, placed, mode, source=None):
    """SCANNER in MODE over NAMES (their outputs PLACED), or SOURCE as NAMES[0]."""
    job = scan["job"]
    prefix = "%s%s-" % (outputs.TEMPORARY_PREFIX, job["run"])
    index, errors = _memory_file("sift-dask-index"), _memory_file("sift-dask-errors")
    stdin = PIPE if source is not None else _memory_file("sift-dask-names", b"".join(
        name + b"\0" + (os.fsencode(placed[number]) + b"\0" if placed else b"")
        for number, name in enumerate(names)))
    arguments = [scanner, job["argv0"], "--index-fd", str(index)] + ([mode] if mode else []) + (
        ["--out-dir", job["out_dir"], "--temporary", prefix] if placed else []) + (
        ["-H"] if job["with_filename"] else []) + (["-Z"] if job["null"] else []) + (
        ["--stdin", placed[0] if placed else os.fsdecode(names[0])] if source is not None else [])
    folders = {tuple(name.split("/")[:-1]) for name in placed or ()}
    try:
        before = _size(scan)
        status, failure = _run(
            scan, arguments, scanner, source, pass_fds=(index,), stdin=stdin, stderr=errors,
            sweep=placed and (lambda pid: outputs.remove_temporaries(
                job["out_dir"], folders, "%sb%d-" % (prefix, pid))),
            stdout=DEVNULL if placed else _spool(scan))
        if status != 0 and placed and failure:
            # Killed as its input failed to decompress.
            return _add(scan, 0, "failed", failure[0])
        if status != 0:
            _stopped(scan)
            if status < 0:
                raise Fault("%s ended by signal %d" % (os.path.basename(scanner), -status))
            message = program_message(os.pread(errors, MESSAGE_BYTES, 0), "sift-batch", None,
                                      status)
            if message.startswith("write error: ") and message.endswith(WORKER_ERRORS):
                raise Fault("sift-batch: %s" % message)
            # Its own error, not a file's (a usage line: another build of it
            # on this host): the host's.
            if not message.startswith("sift-batch exited"):
                message = "sift-batch exited with status %d: %s" % (status, message)
            raise Fault(message, host=True)
        _tally(scan, names, placed, mode, before, index, errors, failure)
    finally:
        for fd in (index, errors) + ((stdin,) if source is None else ()):
            os.close(fd)


def _tally(scan, names, placed, mode, before, index, errors, failure):
    """sift-batch's index and lines as the lengths and failures of NAMES."""
    data = os.pread(index, os.fstat(index).st_size, 0)
    lengths, words = array("Q", data)[0::2], array("i", data)
    stages = words[3::4]
    if len(data) != len(names) * RECORD or _size(scan) - before != sum(
            length for length, stage in zip(lengths, stages)
            if stage <= STAGE_READ or stage == STAGE_BROKEN):
        raise RuntimeError("sift-batch on %s: index does not match its output" % scan["where"])
    if failure:
        return _add(scan, lengths[0], "failed", failure[0])
    # Its lines, each file's in turn, as many as its index says.
    told = os.pread(errors, os.fstat(errors).st_size, 0).decode(
        "utf-8", "surrogateescape").split("\n")[:-1] if mode else []
    if not any(stages) and not told:
        return scan["lengths"].extend(array("Q", bytes(8 * len(names))) if placed else lengths)
    out_dir = scan["job"]["out_dir"]
    for number, name in enumerate(names):
        stage, error = stages[number], words[4 * number + 2]
        result = ("ok",)
        if stage == STAGE_OPEN:
            result = _failed(scan, os.fsdecode(name), os.strerror(error))
        elif stage == STAGE_READ:
            result = ("failed", os.strerror(error))
        elif mode and (stage == STAGE_BROKEN or stage == STAGE_OK and error):
            lines, told = told[:error], told[error:]
            said = "sift-batch: %s: " % quoted(os.fsdecode(name))
            result = ("failed", "\n".join(line.removeprefix(said) for line in lines))
            if stage == STAGE_OK:
                # Records undecodable: the archive's, not the worker's.
                scan["content"].add(len(scan["lengths"]))
        elif stage != STAGE_OK:
            folder = os.path.join(out_dir, *placed[number].split("/")[:-1][:lengths[number]])
            why = os.strerror(error) if stage == STAGE_OUT_WRITE else "%s: %s" % (
                quoted(folder), "a symbolic link; not written through"
                if stage == STAGE_OUT_LINK else os.strerror(error))
            result = _not_written(os.path.join(out_dir, placed[number]),
                                  -1 if stage == STAGE_OUT_LINK else error, why,
                                  len(scan["lengths"]))
        _add(scan, 0 if placed else lengths[number], *result)


def _by_file(scan, number, name, out_name):
    """The program on NAME, into the spool or a temporary file renamed into place."""
    job = scan["job"]
    _stopped(scan)
    before = _size(scan)
    temporary = dir_fd = None
    prefix = (os.fsencode(name) + (b"\0" if job["null"] else b":")
              if job["with_filename"] else None)
    stdout = PIPE if prefix is not None else None
    try:
        if out_name is not None:
            target = os.path.join(job["out_dir"], out_name)
            parts = out_name.split("/")
            try:
                dir_fd = outputs.open_directory(job["out_dir"], parts[:-1], True)
                stdout, temporary = outputs.open_temporary(dir_fd, job["run"], scan["counter"])
            except OSError as error:
                return _add(scan, 0, *_not_written(target, error.errno, "%s%s" % (
                    quoted(error.filename) + ": " if error.filename else "", strerror(error)),
                    number))
        source = _open_compressed(scan, name)
        if isinstance(source, tuple):
            return _add(scan, 0, *source)
        with open(_memory_file("sift-dask-errors"), "rb") as errors:
            status, failure = _run(
                scan, [job["argv0"]] if source else [job["argv0"], name], job["program"], source,
                prefix, stdin=PIPE if source else DEVNULL,
                stdout=_spool(scan) if stdout is None else stdout, stderr=errors)
            if status != 0 or failure:
                errors.seek(0)
                message = failure[0] if failure else program_message(
                    errors.read(MESSAGE_BYTES), job["argv0"], None if source else name, status)
                if status < 0:
                    _stopped(scan)
                    raise Fault("%s ended by signal %d" % (os.path.basename(job["program"]),
                                                           -status), message, number)
                why = message[len("write error: "):] if message.startswith("write error: ") \
                    else None
                if out_name is not None and why in WORKER_ERRORS:
                    _not_written(target, WORKER_ERRNOS[WORKER_ERRORS.index(why)], why, number)
                return _add(scan, _size(scan) - before, *_failed(scan, name, message))
        if temporary is not None:
            os.close(stdout)
            stdout = None
            with _lock:
                # Once stop() has returned, a stopped batch renames nothing.
                _stopped(scan)
                try:
                    os.replace(temporary, parts[-1], src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
                    temporary = None
                except OSError as error:
                    return _add(scan, 0, *_not_written(target, error.errno, strerror(error),
                                                       number))
        _add(scan, _size(scan) - before)
    finally:
        if temporary is not None:
            if isinstance(stdout, int):
                os.close(stdout)
            _unlink(temporary, dir_fd)
        if dir_fd is not None:
            os.close(dir_fd)
