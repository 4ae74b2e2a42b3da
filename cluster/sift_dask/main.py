"""main(): the run, its report and its cleanup on every way out."""

import errno
import fcntl
import os
import signal
import sys
import tempfile
import threading

from . import cli, cluster, ordering, outputs, probe
from .worker import quoted
from .report import Ending, Fatal, Messages, Terminated, summarise


def _terminate(number, frame):
    raise Terminated()


def _watchdog(seconds):
    """Ends the process if cleanup hangs (a scheduler that no longer
    answers can block the engine's close)."""
    timer = threading.Timer(seconds, os._exit, args=(2,))
    timer.daemon = True
    timer.start()


def fd_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        args = cli.parse_arguments(argv)
    except cli.Leave as leave:
        return say_and_leave(leave)
    signal.signal(signal.SIGTERM, _terminate)
    signal.signal(signal.SIGHUP, _terminate)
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
        end = ending(error)
        if end.line is not None:
            messages.say(end.line)
        status, broken_pipe = 2, end.broken_pipe
    messages.clear()
    if broken_pipe:
        # The reader of standard output went away: end as the programs do,
        # by the broken-pipe signal.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(status)


def say_and_leave(leave):
    """Writes the help, the version or the usage error; the exit status."""
    data = leave.text.encode("utf-8", "surrogateescape")
    try:
        while data:
            data = data[os.write(leave.fd, data):]
    except BrokenPipeError:
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    except OSError as error:
        if leave.fd == 2:
            return leave.status
        os.write(2, ("%s: write error: %s\n" % (cli.NAME, error.strerror)).encode())
        return 2
    return leave.status


SPILL_PREFIX = "sift-dask-"
SPILL_LOCK = "lock"


def new_spill_dir():
    """The client's own directory, in the system's temporary directory,
    with a lock held on it for the life of this process; and first those
    of runs that were killed, whose locks nobody holds any more, removed.
    The lock is taken under another name and then renamed, so that a
    directory shows its lock only once it is held."""
    spill_dir = tempfile.mkdtemp(prefix=SPILL_PREFIX)
    fd = os.open(os.path.join(spill_dir, SPILL_LOCK + ".new"),
                 os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.rename(os.path.join(spill_dir, SPILL_LOCK + ".new"), os.path.join(spill_dir, SPILL_LOCK))
    # Held, never closed: it goes with the process.
    new_spill_dir.held = fd
    remove_killed_spill_dirs(os.path.dirname(spill_dir), spill_dir)
    return spill_dir


def remove_killed_spill_dirs(folder, own):
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        if not entry.name.startswith(SPILL_PREFIX) or entry.path == own:
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat().st_uid != os.getuid():
                continue
            fd = os.open(os.path.join(entry.path, SPILL_LOCK),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue
        else:
            ordering.remove_tree(entry.path)
        finally:
            os.close(fd)


def plan_outputs(args, names, messages):
    """With --out: the names to run, their output names, the count of
    names refused and of those skipped as up to date."""
    suffix = ".assets" if os.path.basename(args.program) == "assetsift" else ".links"
    kept, out_names, refused = outputs.plan(names, suffix, args.decompress, cli.Names)
    for line in refused:
        messages.say(line)
    try:
        os.makedirs(args.out, exist_ok=True)
    except FileExistsError:
        # Something other than a directory holds the name.
        raise Fatal("%s: %s" % (quoted(args.out), os.strerror(errno.ENOTDIR)))
    except OSError as error:
        raise Fatal("%s: %s" % (quoted(args.out), error.strerror or error))
    skipped = 0
    if args.resume:
        current = outputs.up_to_date(os.path.abspath(args.out), kept, out_names)
        skipped = len(current)
        if current:
            kept, out_names = outputs.keep(kept, out_names, current, cli.Names)
    return kept, out_names, len(refused), skipped


def ending(error):
    """What ERROR, which ended the run early, says and does."""
    if isinstance(error, Ending):
        return error
    if isinstance(error, KeyboardInterrupt):
        return Terminated("interrupted")
    if isinstance(error, BrokenPipeError):
        return Ending(broken_pipe=True)
    if isinstance(error, ordering.WriteError):
        return Fatal("write error: %s" % error)
    return Ending("internal error: %s: %s" % (type(error).__name__, error), stops=False)


def run_and_clean_up(args, messages, stdout_open):
    """The run, its report and its cleanup on every way out. Returns the
    exit status and whether standard output's reader went away."""
    from . import run as running
    status = 2
    stack = []
    run = None
    names = todo = out_names = None
    spill_dir = None
    broken_pipe = False
    stopped = False
    total = 0
    try:
        if args.out is None and not stdout_open:
            raise Fatal("write error: %s" % os.strerror(errno.EBADF))
        messages.hide_others()
        unread = []
        names = cli.read_names(args, lambda path, error: unread.append(messages.say(
            "%s: %s" % (quoted(os.fsdecode(path)), error.strerror or error))))
        total = messages.total = len(names)
        refused = skipped = 0
        todo = names
        if args.out is not None:
            todo, out_names, refused, skipped = plan_outputs(args, names, messages)
        if len(todo):
            busy = args.dashboard and probe.taken(args.dashboard)
            if busy:
                raise Fatal("cannot serve the dashboard at %s: %s" % (args.dashboard, busy))
            spill_dir = new_spill_dir()
            engine = cluster.connect(args, stack, spill_dir)
            client = engine["client"]
            cluster.ready(client, args.scheduler or "of the local cluster", args.wait_workers,
                          messages.say)
            output = ordering.Output(1, messages.before_output(1))
            run = running.Run(engine, client, args, todo, out_names, messages, output,
                              spill_dir)
            run.go()
        messages.clear()
        failed = refused + (run.failed if run else 0)
        if skipped:
            messages.say("%d of %d files skipped: output up to date" % (skipped, total))
        if failed:
            messages.say("%d of %d files failed" % (failed, total))
        status = 2 if failed or unread else 0
        if not status and args.out is not None:
            outputs.clear_undone(os.path.abspath(args.out), names)
    except (Ending, Exception, KeyboardInterrupt) as error:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        end = ending(error)
        if end.line is not None:
            messages.say(end.line)
        if run is not None:
            end.stop(run)
        broken_pipe, stopped = end.broken_pipe, end.summary
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _watchdog(8 * cluster.CLEANUP_TIMEOUT)
    try:
        cluster.close_all(stack)
        if run is not None and args.out is not None:
            outputs.sweep(os.path.abspath(args.out), out_names, run.run_id)
        if stopped:
            # Once what the workers were writing is in place, so that the
            # count and the list agree with what is on disk.
            out_dir = os.path.abspath(args.out) if args.out is not None else None
            summarise(run, args.out, args.nul, messages, total,
                      lambda undone: outputs.write_undone(out_dir, undone, args.nul, run.run_id),
                      lambda numbers: outputs.up_to_date(out_dir, todo, out_names, numbers))
    finally:
        if spill_dir is not None:
            ordering.remove_tree(spill_dir)
    return status, broken_pipe
