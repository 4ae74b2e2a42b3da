"""The client: arguments, the cluster, the window of batches, the order of
the values, the report and the cleanup on every way out."""

import argparse
import errno
import os
import secrets
import signal
import sys
import tempfile
import threading
import time

from . import ordering, outputs, security, worker

NAME = "sift-dask"

# Files per task when --batch is not given. The engine spends a couple of
# milliseconds on each task, more than a run of the program on a small page
# costs, so a task carries many files: on 2000 small pages and 16 workers,
# the cost per file falls from 2.4 ms at one file a task to 0.12 ms at 32
# and levels off at about 0.11 ms from 64 (bench/dask.sh). For short lists
# the batch shrinks so that each worker thread still gets about four tasks
# to balance uneven files.
DEFAULT_BATCH = 64
TASKS_PER_WORKER = 4

# Batches running or queued on the cluster for each worker thread: one
# running and one ready to start. Finished batches waiting for their turn
# do not count: they are held by the client.
WINDOW_PER_THREAD = 2

# Seconds to wait for a scheduler to answer when connecting.
CONNECT_TIMEOUT = 10
# With nothing finished for QUIET_BEFORE_ASKING seconds, the client asks the
# scheduler, which has SCHEDULER_SILENCE seconds to answer before it is taken
# as lost.
QUIET_BEFORE_ASKING = 5
SCHEDULER_SILENCE = 20
# Seconds for one result or one piece of a spooled output, both of which
# come through the scheduler; when one does not come, the scheduler has
# PROBE_TIMEOUT seconds to show it is there. Either way a stopped scheduler
# is said within 30 s.
FETCH_TIMEOUT = 15
PROBE_TIMEOUT = 5
# Seconds for each step of cleanup.
CLEANUP_TIMEOUT = 5
# Runs of a batch that the engine gave up on (its workers died under it
# again and again) before the batch is reported as failed.
ATTEMPTS = 5

# The local cluster: a worker silent this long is removed and its work
# moved to the others (checked as often, so within twice this).
LOCAL_WORKER_TTL = "15s"

DESCRIPTION = """\
Run linksift or assetsift once per file on the workers of a Dask cluster
and collect the values.

Without --scheduler, a local cluster of one single-threaded worker process a
core is started and stopped; with it, the work goes to a running cluster
(`dask scheduler` on one machine, `dask worker tcp://HOST:8786` on each of
the others). The files must be on storage every worker sees, at the same
path.

Without --out, the values come to standard output in input order, file
after file, exactly as one run of the program a file would print them.
With --out DIR, the values of input F go to DIR/F.links (DIR/F.assets for
assetsift), written by the worker: a relative F keeps its path under DIR
(a/b.html -> DIR/a/b.html.links), an absolute F loses its leading slash and
nests under DIR the same way (/data/b.html -> DIR/data/b.html.links). A
name that would lead out of DIR (../x.html), or whose output an earlier
name takes, is reported and not run; nothing is written through a symbolic
link below DIR. An output file appears, by rename, only when its run
succeeded.

Relative file names, a relative --out and a --program with a slash are taken
from the directory sift-dask runs in, which must exist at the same path on
the workers. Empty names in the list are skipped; put -- before names that
begin with -.

A worker lost, stopped or restarted costs nothing but time: its work is
done again elsewhere and every file's values still come once, in order. A
worker that cannot run the program or see the files is left out and its
work given to the others. If the scheduler is lost, the run stops and says
how many files were done (with --out, the others are listed in
DIR/sift-dask.undone, ready for --from-file).

A file whose run fails is reported on standard error as
"sift-dask: FILE: MESSAGE", with the program's own message; the others are
still done. Exit status: 0 when every file was done, 2 when any failed, or
when the program cannot be run on any worker, the scheduler cannot be
reached or is lost, no worker joins, standard output cannot be written or
the run is interrupted. A progress line is shown on standard error when it
is a terminal.
"""


class Fatal(Exception):
    """One line for standard error, then status 2."""


class Stopped(Exception):
    """The run cannot go on: the line saying why; the summary follows."""


class Terminated(BaseException):
    """SIGTERM, handled as an interrupt."""


# --- Standard error ------------------------------------------------------------

class Messages:
    """sift-dask's own lines and the progress line, on a private copy of
    standard error; the process's standard error itself goes to /dev/null,
    so that nothing else (the engine's logs, its worker processes, Python's
    own complaints at exit) reaches the user."""

    def __init__(self):
        try:
            self.fd = os.dup(2)
        except OSError:
            self.fd = None
        self.terminal = self.fd is not None and os.isatty(self.fd)
        self.total = 0
        self.done = 0
        self.start = time.monotonic()
        self.drawn = 0.0
        self.shown = False

    def hide_others(self):
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        os.dup2(null, 2)
        os.close(null)

    def _write(self, text):
        if self.fd is None:
            return
        data = text.encode("utf-8", "backslashreplace")
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except OSError:
            self.fd = None

    def advance(self, count):
        self.done += count
        now = time.monotonic()
        if self.terminal and (now - self.drawn >= 0.2 or self.done == self.total):
            self.drawn = now
            rate = self.done / max(now - self.start, 1e-6)
            self._write("\r%s: %d of %d files, %.0f files/s\x1b[K"
                        % (NAME, self.done, self.total, rate))
            self.shown = True

    def clear(self):
        if self.shown:
            self._write("\r\x1b[K")
            self.shown = False

    def say(self, line):
        self.clear()
        self._write("%s: %s\n" % (NAME, line))


def same_terminal(fd_a, fd_b):
    try:
        if not (os.isatty(fd_a) and os.isatty(fd_b)):
            return False
        a, b = os.fstat(fd_a), os.fstat(fd_b)
        return (a.st_rdev, a.st_ino) == (b.st_rdev, b.st_ino)
    except OSError:
        return False


def fd_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


# --- Arguments and the list ------------------------------------------------------

def read_list(source, nul):
    """The names in file SOURCE (standard input for "-"), split at NUL bytes
    or at line feeds."""
    try:
        if source == "-":
            data = sys.stdin.buffer.read() if sys.stdin is not None else b""
        else:
            with open(source, "rb") as stream:
                data = stream.read()
    except OSError as error:
        raise Fatal("%s: %s" % ("standard input" if source == "-" else source,
                                error.strerror or error))
    return [os.fsdecode(name) for name in data.split(b"\0" if nul else b"\n") if name]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=NAME, description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--scheduler ADDRESS] [--workers N] [--program linksift|assetsift|PATH]"
              "\n                 [--tls-ca-file FILE --tls-cert FILE [--tls-key FILE]]"
              "\n                 [--dashboard ADDRESS] [--batch N] [--out DIR [--resume]]"
              "\n                 [--decompress] [--wait-workers S] [--from-file LIST [-0]]"
              "\n                 [FILE...]")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, e.g. tcp://HOST:8786; without it a local "
                             "cluster is started")
    parser.add_argument("--workers", metavar="N", type=int,
                        help="worker processes of the local cluster (default: one a core)")
    parser.add_argument("--dashboard", metavar="ADDRESS",
                        help="open the local cluster's dashboard at ADDRESS, e.g. "
                             "127.0.0.1:8787 (default: none)")
    security.add_options(parser)
    parser.add_argument("--program", metavar="linksift|assetsift|PATH", default="linksift",
                        help="the program to run; a bare name is looked up on each worker's "
                             "PATH (default: linksift)")
    parser.add_argument("--batch", metavar="N", type=int,
                        help="files per task (default: %d, fewer for short lists)"
                             % DEFAULT_BATCH)
    parser.add_argument("--out", metavar="DIR",
                        help="write the values of F to DIR/F.links (or .assets) instead of "
                             "standard output")
    parser.add_argument("--resume", action="store_true",
                        help="with --out: skip files whose output is there and not older "
                             "than the file")
    parser.add_argument("--decompress", action="store_true",
                        help="run files ending in .gz, .bz2 or .xz decompressed; their "
                             "output is named without that ending")
    parser.add_argument("--wait-workers", metavar="S", type=float, default=60,
                        help="seconds to wait for a worker when the cluster has none "
                             "(default: 60)")
    parser.add_argument("--from-file", metavar="LIST",
                        help="read file names from LIST, one a line ('-': standard input)")
    parser.add_argument("-0", dest="nul", action="store_true",
                        help="names in LIST end with NUL bytes, as find -print0 writes them")
    parser.add_argument("files", nargs="*", metavar="FILE", help="files to scan")
    args = parser.parse_args(argv)
    if args.batch is not None and args.batch < 1:
        parser.error("--batch must be at least 1")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler:
        parser.error("--workers is for the local cluster, not with --scheduler")
    if args.dashboard and args.scheduler:
        parser.error("--dashboard is for the local cluster, not with --scheduler")
    security.check_arguments(parser, args)
    if args.nul and not args.from_file:
        parser.error("-0 goes with --from-file")
    if args.resume and args.out is None:
        parser.error("--resume goes with --out")
    if args.wait_workers < 0:
        parser.error("--wait-workers must not be negative")
    if not args.files and not args.from_file:
        parser.error("no files given (name them or use --from-file)")
    return args


# --- The cluster ----------------------------------------------------------------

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
    return dask, distributed


def connect(dask, distributed, args, stack):
    """A client of the scheduler named by --scheduler, or of a new local
    cluster. STACK collects what must be closed at the end."""
    if args.scheduler:
        try:
            tls = security.client_security(dask, distributed, args)
            client = security.connect(distributed, args.scheduler, tls, CONNECT_TIMEOUT)
        except security.Refused as error:
            raise Fatal(str(error))
        except (OSError, TimeoutError, ValueError) as error:
            raise Fatal("cannot reach scheduler %s: %s" % (args.scheduler, error))
        stack.append(client)
        return client
    import logging
    # One single-threaded process a core, as `xargs -P"$(nproc)"` runs one
    # program a core. A worker that stops answering (stopped, or its
    # machine gone) is given up after LOCAL_WORKER_TTL, and its work moves.
    dask.config.set({"distributed.scheduler.worker-ttl": LOCAL_WORKER_TTL,
                     "distributed.worker.daemon": True})
    workers = args.workers or len(os.sched_getaffinity(0))
    try:
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                           processes=True,
                                           silence_logs=logging.CRITICAL + 10,
                                           **security.local_cluster(dask, args.dashboard))
        stack.append(cluster)
        client = distributed.Client(cluster)
    except Exception as error:
        raise Fatal("cannot start a local cluster: %s" % error)
    stack.append(client)
    client.run(worker.interrupt_spares_worker)
    return client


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


# --- The run ----------------------------------------------------------------------

class Run:
    """The batches of one run on the cluster, in flight, held and reported."""

    def __init__(self, distributed, client, args, items, messages, output, spill_dir):
        self.distributed = distributed
        self.client = client
        self.args = args
        self.messages = messages
        self.output = output
        self.address = args.scheduler or client.scheduler.address
        program = args.program
        if "/" in program:
            program = os.path.abspath(program)
        argv0 = os.path.basename(program)
        self.run_id = secrets.token_hex(6)
        self.job = {"program": program, "argv0": argv0, "cwd": os.getcwd(),
                    "out_dir": os.path.abspath(args.out) if args.out is not None else None,
                    "decompress": args.decompress, "run": self.run_id}
        self.unfit = {}          # worker address: why it cannot do the work
        threads = max(self.threads(), 1)
        batch = args.batch or max(1, min(DEFAULT_BATCH,
                                         -(-len(items) // (threads * TASKS_PER_WORKER))))
        self.batches = [items[first:first + batch] for first in range(0, len(items), batch)]
        self.spill_dir = spill_dir
        self.reorder = ordering.Reorder(spill_dir)
        self.running = {}        # key: (batch number, attempt)
        self.attempts = {}       # batch number: runs given up by the engine
        self.next_submit = 0
        self.retry = []          # batch numbers to submit again
        self.failed = 0
        self.done = 0
        self.last_news = time.monotonic()
        self.workerless_since = None

    def threads(self):
        workers = known_workers(self.client)
        return sum(info.get("nthreads", 1) for address, info in workers.items()
                   if address not in self.unfit) if workers else 0

    # Submitting.

    def submit(self, number):
        attempt = self.attempts.get(number, 0)
        key = "sift-dask-%s-%d-%d-%d" % (self.run_id, number, attempt,
                                          len(self.unfit))
        restrict = {}
        if self.unfit:
            fit = [address for address in known_workers(self.client)
                   if address not in self.unfit]
            if fit:
                restrict = {"workers": fit, "allow_other_workers": False}
        future = self.client.submit(worker.run_batch, self.batches[number], self.job,
                                    key=key, pure=False, **restrict)
        self.running[future.key] = (number, future)

    def fill(self):
        window = WINDOW_PER_THREAD * max(self.threads(), 1)
        while len(self.running) < window and (self.retry or self.next_submit < len(self.batches)):
            if self.retry:
                self.submit(self.retry.pop())
            else:
                self.submit(self.next_submit)
                self.next_submit += 1

    # Watching.

    def ask_scheduler(self, seconds, since):
        """Raises Stopped unless the scheduler answers within SECONDS; SINCE
        is when it was last heard from."""
        if self.client.status == "running":
            try:
                self.client.sync(self.client.scheduler.identity, callback_timeout=seconds)
                return
            except Exception:
                pass
        if self.client.status != "running":
            raise Stopped("lost scheduler %s: connection closed" % self.address)
        raise Stopped("lost scheduler %s: no answer for %d s"
                      % (self.address, time.monotonic() - since))

    def check_scheduler(self):
        if self.client.status != "running":
            raise Stopped("lost scheduler %s: connection closed" % self.address)
        now = time.monotonic()
        if now - self.last_news < QUIET_BEFORE_ASKING:
            return
        self.ask_scheduler(SCHEDULER_SILENCE, self.last_news)
        self.last_news = time.monotonic()
        if known_workers(self.client):
            self.workerless_since = None
        elif self.workerless_since is None:
            self.workerless_since = now
        elif now - self.workerless_since > self.args.wait_workers:
            raise Stopped("no worker left on scheduler %s for %g s"
                          % (self.address, self.args.wait_workers))

    def go(self):
        self.fill()
        while self.running or self.retry:
            futures = [future for _, future in self.running.values()]
            try:
                self.distributed.wait(futures, timeout=1, return_when="FIRST_COMPLETED")
            except Exception:
                # A second without news, or futures the engine cancelled:
                # what is done, and the scheduler, are looked at below.
                pass
            finished = [future for future in futures if future.done()]
            if not finished:
                self.check_scheduler()
            for future in finished:
                self.take(future)
                self.last_news = time.monotonic()
            self.report()
            self.fill()
        self.output.flush()

    # Taking results.

    def take(self, future):
        number, _ = self.running.pop(future.key)
        started = time.monotonic()
        value = reason = None
        try:
            if future.status == "finished":
                value = future.result(timeout=FETCH_TIMEOUT)
            else:
                error = future.exception(timeout=FETCH_TIMEOUT)
                reason = "%s: %s" % (type(error).__name__, error)
        except BaseException as error:
            if isinstance(error, (KeyboardInterrupt, Terminated)):
                raise
            reason = "%s: %s" % (type(error).__name__, error)
        try:
            future.release()
        except Exception:
            pass
        if value is None:
            self.ask_scheduler(PROBE_TIMEOUT, started)
            self.again(number, reason)
            return
        if value["unfit"] is not None:
            self.leave_out(value["worker"], value["unfit"], number)
            return
        results = value["results"]
        if len(results) != len(self.batches[number]):
            # Only a result for every file of the batch counts it done.
            self.drop_spool(value["spool"])
            self.again(number, "%d of %d results from %s"
                       % (len(results), len(self.batches[number]), value["worker"]))
            return
        for index, result in enumerate(results):
            # The worker cannot open a file it failed on: if the client can,
            # the worker lacks the files.
            if result[0] != "unseen":
                continue
            name = self.batches[number][index][0]
            if readable(os.path.join(self.job["cwd"], name)):
                self.leave_out(value["worker"], result[5], number)
                self.drop_spool(value["spool"])
                return
        local = None
        if value["spool"] is not None:
            local = self.fetch_spool(number, value["spool"])
            if local is None:
                self.ask_scheduler(PROBE_TIMEOUT, started)
                self.again(number, "output lost with its worker")
                return
        batch = []
        for result in results:
            kind, inline, offset, length, message = result[:5]
            segments = [inline]
            if length:
                segments.append((local, offset, length))
            batch.append(("ok" if kind == "ok" else "failed", segments, message))
        self.reorder.put(number, (self.batches[number], batch))

    def again(self, number, reason):
        self.attempts[number] = self.attempts.get(number, 0) + 1
        if self.attempts[number] >= ATTEMPTS:
            items = self.batches[number]
            self.messages.say("%s and %d more files: not done: %s"
                              % (items[0][0], len(items) - 1, reason)
                              if len(items) > 1 else "%s: not done: %s" % (items[0][0], reason))
            self.failed += len(items)
            self.reorder.skip(number)
            return
        self.retry.append(number)

    def leave_out(self, address, why, number):
        if address not in self.unfit:
            self.unfit[address] = why
        workers = known_workers(self.client)
        if not [other for other in workers if other not in self.unfit]:
            raise Fatal(why)
        self.retry.append(number)

    def fetch_spool(self, number, spool):
        """Copies a batch's spooled output from its worker to a file beside
        the client. Returns the local path, or None if it is gone."""
        address, path = spool
        local = os.path.join(self.spill_dir, "spool-%d" % number)
        offset = 0
        try:
            with open(local, "wb") as stream:
                while True:
                    answer = self.client.run(worker.read_spool, path, offset, worker.PIECE,
                                             workers=[address], callback_timeout=FETCH_TIMEOUT)
                    piece = answer.get(address)
                    if piece is None:
                        return None
                    if not piece:
                        break
                    stream.write(piece)
                    offset += len(piece)
                    self.last_news = time.monotonic()
        except (KeyboardInterrupt, Terminated):
            raise
        except OSError as error:
            if getattr(error, "filename", None) == local:
                raise Fatal("%s: %s" % (local, error.strerror or error))
            return None
        except BaseException:
            return None
        finally:
            self.drop_spool(spool)
        return local

    def drop_spool(self, spool):
        if spool is None:
            return
        try:
            self.client.run(worker.remove_spool, spool[1], workers=[spool[0]], wait=True,
                            callback_timeout=CLEANUP_TIMEOUT)
        except BaseException as error:
            if isinstance(error, (KeyboardInterrupt, Terminated)):
                raise

    # Reporting, in input order.

    def report(self):
        for items, batch in self.reorder.ready():
            for (name, _), (kind, segments, message) in zip(items, batch):
                for segment in segments:
                    if isinstance(segment, bytes):
                        self.output.write(segment)
                    else:
                        self.output.copy(*segment)
                if kind == "failed":
                    self.output.flush()
                    self.messages.say("%s: %s" % (name, message))
                    self.failed += 1
            for segment in {segment[0] for _, segments, _ in batch for segment in segments
                            if not isinstance(segment, bytes)}:
                try:
                    os.unlink(segment)
                except OSError:
                    pass
            self.done += len(items)
            self.messages.advance(len(items))
        self.output.flush()

    def undone(self):
        """The files without a result, in input order."""
        held = set(self.reorder.held)
        names = []
        for number, items in enumerate(self.batches):
            if number < self.reorder.next:
                continue
            if number in held and self.job["out_dir"] is not None:
                continue
            names.extend(name for name, _ in items)
        return names

    def stop_workers(self):
        """Ends the programs this run started, on every worker."""
        try:
            self.client.run(worker.stop_run, self.run_id, callback_timeout=CLEANUP_TIMEOUT,
                            on_error="ignore")
        except BaseException:
            pass


def readable(path):
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
        return True
    except OSError:
        return False


# --- main ---------------------------------------------------------------------------

def _terminate(number, frame):
    raise Terminated()


def _watchdog(seconds):
    """Ends the process if cleanup hangs (a scheduler that no longer
    answers can block the engine's close)."""
    timer = threading.Timer(seconds, os._exit, args=(2,))
    timer.daemon = True
    timer.start()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        args = parse_arguments(argv)
    except SystemExit as leaving:
        return 2 if leaving.code not in (0, None) else 0
    signal.signal(signal.SIGTERM, _terminate)
    stdout_open = fd_open(1)
    for fd in (0, 1, 2):
        # A closed descriptor would be taken by the next file or socket.
        if not fd_open(fd):
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    messages = Messages()
    try:
        status, broken_pipe = run_and_clean_up(args, messages, stdout_open)
    except BaseException as error:
        # A fault of sift-dask's own that got past the handling of the run:
        # standard error itself goes to /dev/null, so it is said here.
        messages.say("interrupted" if isinstance(error, KeyboardInterrupt) else
                     "internal error: %s: %s" % (type(error).__name__, error))
        status, broken_pipe = 2, False
    messages.clear()
    if broken_pipe:
        # The reader of standard output went away: end as the programs do,
        # by the broken-pipe signal.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(status)


def run_and_clean_up(args, messages, stdout_open):
    """The run, its report and its cleanup on every way out. Returns the
    exit status and whether standard output's reader went away."""
    status = 2
    stack = []
    run = None
    names = items = []
    spill_dir = None
    broken_pipe = False
    try:
        if args.out is None and not stdout_open:
            raise Fatal("write error: %s" % os.strerror(9))
        messages.hide_others()
        names = list(args.files)
        if args.from_file:
            names += read_list(args.from_file, args.nul)
        messages.total = len(names)
        suffix = ".assets" if os.path.basename(args.program) == "assetsift" else ".links"
        refused = []
        skipped = 0
        if args.out is not None:
            items, refused = outputs.plan(names, suffix, args.decompress)
            for _, line in refused:
                messages.say(line)
            try:
                os.makedirs(args.out, exist_ok=True)
            except FileExistsError:
                # Something other than a directory holds the name.
                raise Fatal("%s: %s" % (args.out, os.strerror(errno.ENOTDIR)))
            except OSError as error:
                raise Fatal("%s: %s" % (args.out, error.strerror or error))
            if args.resume:
                current = outputs.up_to_date(os.path.abspath(args.out), items)
                skipped = len(current)
                items = [item for item in items if item[0] not in current]
        else:
            items = [(name, None) for name in names]
        if items:
            dask, distributed = import_distributed()
            client = connect(dask, distributed, args, stack)
            wait_for_a_worker(client, args.scheduler or "of the local cluster",
                              args.wait_workers)
            spill_dir = tempfile.mkdtemp(prefix="sift-dask-")
            terminal = same_terminal(1, messages.fd) if messages.fd is not None else False
            output = ordering.Output(1, messages.clear if terminal else (lambda: None))
            run = Run(distributed, client, args, items, messages, output, spill_dir)
            run.go()
        messages.clear()
        failed = len(refused) + (run.failed if run else 0)
        if skipped:
            messages.say("%d of %d files skipped: output up to date" % (skipped, len(names)))
        if failed:
            messages.say("%d of %d files failed" % (failed, len(names)))
        status = 2 if failed else 0
    except Fatal as error:
        messages.say(str(error))
    except Stopped as error:
        messages.say(str(error))
        summarise(run, args, messages, len(names))
    except ordering.WriteError as error:
        messages.say("write error: %s" % error)
    except (KeyboardInterrupt, Terminated) as stop:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        messages.say("interrupted" if isinstance(stop, KeyboardInterrupt) else "terminated")
        if run is not None:
            run.stop_workers()
    except BrokenPipeError:
        broken_pipe = True
        if run is not None:
            run.stop_workers()
    except Exception as error:
        messages.say("internal error: %s: %s" % (type(error).__name__, error))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _watchdog(8 * CLEANUP_TIMEOUT)
    try:
        close_all(stack)
        if run is not None and args.out is not None:
            outputs.sweep(os.path.abspath(args.out), items, run.run_id)
    finally:
        if spill_dir is not None:
            ordering.remove_tree(spill_dir)
    return status, broken_pipe


def summarise(run, args, messages, total):
    done = run.done if run is not None else 0
    if run is not None and args.out is not None:
        undone = run.undone()
        done = total - len(undone)
        try:
            path = outputs.write_undone(os.path.abspath(args.out), undone, args.nul, run.run_id)
            messages.say("%d of %d files done; the others are listed in %s"
                         % (done, total, path))
            return
        except OSError as error:
            messages.say("%d of %d files done; cannot list the others in %s: %s"
                         % (done, total, args.out, error.strerror or error))
            return
    messages.say("%d of %d files done" % (done, total))
