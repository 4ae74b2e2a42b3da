"""sift-dask's own lines on standard error: messages, the progress line and
the closing summary; and the exceptions that end a run with a line."""

import os
import stat
import time

from .worker import quoted

NAME = "sift-dask"

# Seconds between two drawings of the progress line, and that standard
# output must have been quiet before it is drawn when the output may reach
# the same screen: `sift-dask | head` on a terminal prints the values as
# soon as they come, and a line drawn before head had written them was
# left in front of the first.
REDRAW = 0.2
QUIET = 0.2


class Ending(BaseException):
    """What ends a run before its end: the LINE for standard error (None
    when standard output's reader went away, BROKEN_PIPE), whether the
    workers' scans are stopped and whether the count of files done follows.
    Fatal and Stopped are Exceptions as well; Terminated, like an interrupt,
    is not, so that only what handles interrupts catches it."""

    summary = False

    def __init__(self, line=None, stops=True, broken_pipe=False):
        super().__init__(line)
        self.line, self.stops, self.broken_pipe = line, stops, broken_pipe

    def stop(self, run):
        if self.stops:
            run.stop_workers()


class Fatal(Ending, Exception):
    """One line for standard error, then status 2."""


class Stopped(Ending, Exception):
    """The run cannot go on: the line saying why; the summary follows."""

    summary = True

    def stop(self, run):
        # The scans still going on this machine end here, before the count.
        if run.one_machine:
            run.stop_workers()


class Terminated(Ending):
    """SIGTERM (or, as "interrupted", SIGINT): the workers' scans stopped."""

    def __init__(self, line="terminated"):
        super().__init__(line)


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
        # Whether standard output may be shown on the progress line's
        # terminal, and when it was last written.
        self.output_shared = False
        self.written = None

    def hide_others(self):
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        os.dup2(null, 2)
        os.close(null)

    def _write(self, text):
        if self.fd is None:
            return
        # A name's bytes as they are, as the programs write them.
        try:
            data = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            data = text.encode("utf-8", "backslashreplace")
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except OSError:
            self.fd = None

    def advance(self, count):
        self.done += count
        now = time.monotonic()
        quiet = (not self.output_shared or self.written is None
                 or now - self.written >= QUIET)
        if self.terminal and quiet and (now - self.drawn >= REDRAW or self.done == self.total):
            self.drawn = now
            rate = self.done / max(now - self.start, 1e-6)
            self._write("\r%s: %d of %d files, %.0f files/s\x1b[K"
                        % (NAME, self.done, self.total, rate))
            self.shown = True

    def before_output(self, fd):
        """What standard output FD calls before each write: the progress
        line cleared when the output may reach its terminal (the terminal
        itself, or a pipe or socket whose reader may write there)."""
        if not self.terminal:
            return lambda: None
        try:
            mode = os.fstat(fd).st_mode
        except OSError:
            return lambda: None
        self.output_shared = os.isatty(fd) or stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)
        if not self.output_shared:
            return lambda: None

        def before_write():
            self.clear()
            self.written = time.monotonic()
        return before_write

    def clear(self):
        if self.shown:
            self._write("\r\x1b[K")
            self.shown = False

    def say(self, line):
        self.clear()
        self._write("%s: %s\n" % (NAME, line))


def summarise(run, out_dir, nul, messages, total, write_undone, written):
    """After a stop: how many files were done; with an output directory,
    the others listed in it (WRITE_UNDONE writes the list, returns its
    path). WRITTEN(numbers) tells which of the run's files whose results
    did not come have their outputs in place all the same (done by a
    worker before the stop): the count and the list are those on disk."""
    done = run.done if run is not None else 0
    if run is not None and out_dir is not None:
        numbers = run.undone()
        whole = written(numbers) if numbers else set()
        undone = [run.names.text(number) for number in numbers if number not in whole]
        done = total - len(undone)
        try:
            path = write_undone(undone)
            messages.say("%d of %d files done; the others are listed in %s"
                         % (done, total, quoted(path)))
        except OSError as error:
            messages.say("%d of %d files done; cannot list the others in %s: %s"
                         % (done, total, quoted(out_dir), error.strerror or error))
        return
    messages.say("%d of %d files done" % (done, total))
