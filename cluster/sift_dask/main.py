"""main(): the run, its report and its cleanup on every way out: the exit
status, the signals and the client's own directory."""

import errno
import fcntl
import os
import re
import signal
import sys
import threading

from . import cli, engine, ordering, outputs, probe, schedule
from .report import Ending, Fatal, Messages, Terminated, quoted

SPILL_PREFIX = "sift-dask-"
SPILL_LOCK = "lock"


def _terminate(number, frame):
    raise Terminated("terminated", number)


def fd_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def main(argv=None):
    try:
        args = cli.parse_arguments(sys.argv[1:] if argv is None else argv)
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
    messages = Messages(args.quiet)
    try:
        status, number = run_and_clean_up(args, messages, stdout_open)
    except BaseException as error:
        # A fault of sift-dask's own past the handling of the run.
        end = ending(error)
        if end.line is not None:
            messages.say(end.line)
        status, number = 2, end.signal
    messages.clear()
    if number is not None:
        # A broken pipe or a signal: end by it, as the programs do, so that
        # shells and xargs see a death by a signal.
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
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
        if leave.fd != 2:
            os.write(2, ("%s: write error: %s\n" % (cli.NAME, error.strerror)).encode())
            return 2
    return leave.status


def new_spill_dir():
    """The client's own directory, locked while this process lives (taken
    under another name, then renamed, so that it shows only once held);
    those of killed runs, whose locks nobody holds, removed."""
    spill_dir = outputs.new_private(SPILL_PREFIX, directory=True)
    fd = os.open(os.path.join(spill_dir, SPILL_LOCK + ".new"),
                 os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.rename(os.path.join(spill_dir, SPILL_LOCK + ".new"), os.path.join(spill_dir, SPILL_LOCK))
    new_spill_dir.held = fd
    folder = os.path.dirname(spill_dir)
    for entry in list(os.scandir(folder)):
        if not entry.name.startswith(SPILL_PREFIX) or entry.path == spill_dir:
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat().st_uid != os.getuid():
                continue
            other = os.open(os.path.join(entry.path, SPILL_LOCK),
                            os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            outputs.remove_tree(entry.path)
        except OSError:
            pass
        finally:
            os.close(other)
    return spill_dir


def plan_outputs(args, names, messages):
    """With --out: the names to run, their outputs, the names refused and
    the count of those skipped as up to date."""
    suffix = ".assets" if os.path.basename(args.program) == "assetsift" else ".links"
    kept, out_names, refused = outputs.plan(names, suffix, args.decompress, cli.Names)
    for _, line in refused:
        messages.say(line)
    line = outputs.not_a_directory(args.out)
    if line is not None:
        raise Fatal(line)
    skipped = 0
    if args.resume:
        current = outputs.up_to_date(os.path.abspath(args.out), kept, out_names)
        skipped = len(current)
        if current:
            kept, out_names = outputs.keep(kept, out_names, current, cli.Names)
    return kept, out_names, [names.text(index) for index, _ in refused], skipped


def ending(error):
    """What ERROR, which ended the run early, says and does."""
    if isinstance(error, Ending):
        return error
    if isinstance(error, KeyboardInterrupt):
        return Terminated("interrupted", signal.SIGINT)
    if isinstance(error, BrokenPipeError):
        return Ending(signal=signal.SIGPIPE)
    if isinstance(error, ordering.WriteError):
        return Fatal("write error: %s" % error)
    return Ending("internal error: %s: %s" % (type(error).__name__, error))


def run_and_clean_up(args, messages, stdout_open):
    """The run, its report and its cleanup: the exit status and the signal
    to end by, if any."""
    status, stack, run, spill_dir = 2, [], None, None
    names = todo = out_names = None
    number, stopped = None, False
    total = 0
    try:
        if args.out is None and not stdout_open:
            raise Fatal("write error: %s" % os.strerror(errno.EBADF))
        messages.hide_others()
        unread = []
        names = cli.read_names(args, lambda path, error: unread.append(messages.say(
            "%s: %s" % (quoted(os.fsdecode(path)), error.strerror or error))))
        total = messages.total = len(names)
        archive = not args.warc and re.search(rb"\.warc(?:\.gz)?\0", names.blob)
        if archive:
            start = names.blob.rfind(b"\0", 0, archive.start()) + 1
            messages.say("%s: read as a page; --warc reads crawl archives"
                         % quoted(os.fsdecode(bytes(names.blob[start:archive.end() - 1]))))
        refused, skipped = [], 0
        todo = names
        if args.out is not None:
            todo, out_names, refused, skipped = plan_outputs(args, names, messages)
        if len(todo):
            busy = args.dashboard and probe.taken(args.dashboard)
            if busy:
                raise Fatal("cannot serve the dashboard at %s: %s" % (args.dashboard, busy))
            spill_dir = new_spill_dir()
            ran = engine.connect(args, stack, spill_dir)
            engine.ready(ran, args.wait_workers, spill_dir, messages.say, messages.waiting)
            output = ordering.Output(1, messages.before_output(1))
            run = schedule.Run(ran, args, todo, out_names, messages, output, spill_dir)
            run.go()
        messages.clear()
        failed = len(refused) + (run.failed if run else 0)
        if skipped and (failed or unread or not args.quiet):
            messages.say("%d of %d files skipped: output up to date" % (skipped, total))
        if failed and args.out is not None:
            undone = refused + [todo.text(index) for index in (run.undone() if run else ())]
            messages.say("%d of %d files failed%s" % (failed, total, listed(
                args, undone, run.run_id if run else "%d" % os.getpid(), "they are", "them")))
        elif failed:
            messages.say("%d of %d files failed" % (failed, total))
        status = 2 if failed or unread else 0
        if not status and args.out is not None:
            outputs.clear_undone(os.path.abspath(args.out), names)
    except (Ending, Exception, KeyboardInterrupt) as error:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        end = ending(error)
        if end.line is not None:
            messages.say(end.line)
        number, stopped = end.signal, end.summary
    for each in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(each, signal.SIG_IGN)
    # Ends the process if cleanup hangs (a scheduler that does not answer
    # can hold the engine's close).
    timer = threading.Timer(8 * engine.CLEANUP_TIMEOUT, os._exit, args=(2,))
    timer.daemon = True
    timer.start()
    try:
        for thing in reversed(stack):
            try:
                thing.close()
            except BaseException:
                pass
        if run is not None and args.out is not None:
            outputs.sweep(os.path.abspath(args.out), out_names, run.run_id)
        if stopped:
            # Once what the workers were writing is in place, so that the
            # count and the list agree with what is on disk.
            summarise(run, args, messages, total, todo, out_names, refused)
    finally:
        if spill_dir is not None:
            outputs.remove_tree(spill_dir)
    return status, number


def summarise(run, args, messages, total, todo, out_names, refused):
    """After a stop: how many files were done (with --out, those on disk),
    and the others listed in the output directory."""
    done = run.done if run is not None else 0
    if run is None or args.out is None:
        return messages.say("%d of %d files done" % (done, total))
    numbers = run.undone()
    whole = outputs.up_to_date(os.path.abspath(args.out), todo, out_names, numbers) \
        if numbers else set()
    undone = refused + [run.names.text(number) for number in numbers if number not in whole]
    messages.say("%d of %d files done%s" % (total - len(undone), total, listed(
        args, undone, run.run_id, "the others are", "the others")))


def listed(args, undone, run_id, they_are, them):
    """Writes the list of the files UNDONE in the output directory, in the
    form --from-file reads; what the summary says of it."""
    out_dir = os.path.abspath(args.out)
    try:
        return "; %s listed in %s" % (they_are, quoted(outputs.write_undone(
            out_dir, undone, args.nul, run_id)))
    except OSError as error:
        return "; cannot list %s in %s: %s" % (them, quoted(out_dir), error.strerror or error)

