"""sift-dask's own lines on standard error, names quoted as the programs
quote them, and the exceptions that end a run with a line."""

import os
import re
import stat
import time

NAME = "sift-dask"

# Seconds between drawings of the progress line, and of quiet on standard
# output before one when both may reach one screen (`sift-dask | head`: a
# line drawn before head wrote the values was left in front of them).
REDRAW = 0.2
QUIET = 0.2

_CONTROL = re.compile("[\x00-\x1f\x7f]")
_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r", "\\": "\\\\", "'": "\\'"}


def quoted(name):
    """NAME as the programs show it in a message: as it is, or when empty or
    holding control characters, quoted as a shell reads it back."""
    if name and not _CONTROL.search(name):
        return name
    return "$'%s'" % re.sub("[\x00-\x1f\x7f\\\\']", lambda match: _ESCAPES.get(
        match.group(), "\\%03o" % ord(match.group())), name) if name else "''"


class Ending(BaseException):
    """What ends a run early: its LINE (None when standard output's reader
    went away), the SIGNAL the process then ends by, and whether the count
    of files done follows. Terminated, like an interrupt, is no Exception."""

    summary = False

    def __init__(self, line=None, signal=None):
        super().__init__(line)
        self.line, self.signal = line, signal


class Fatal(Ending, Exception):
    pass


class Stopped(Ending, Exception):
    summary = True


class Terminated(Ending):
    pass


class Messages:
    """sift-dask's lines and the progress line, on a copy of standard error;
    standard error itself goes to /dev/null, so that nothing else (the
    engine's logs, Python's complaints at exit) reaches the user."""

    def __init__(self, quiet=False):
        try:
            self.fd = os.dup(2)
        except OSError:
            self.fd = None
        self.terminal = self.fd is not None and os.isatty(self.fd) and not quiet
        self.total = self.done = 0
        self.start, self.drawn, self.written = time.monotonic(), 0.0, None
        self.shown = self.output_shared = False

    def hide_others(self):
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        os.dup2(null, 2)
        os.close(null)

    def _write(self, text):
        data = text.encode("utf-8", "surrogateescape")
        try:
            while data and self.fd is not None:
                data = data[os.write(self.fd, data):]
        except OSError:
            self.fd = None

    def advance(self, count):
        self.done += count
        now = time.monotonic()
        if not self.output_shared or self.written is None or now - self.written >= QUIET:
            self.draw(now, self.done == self.total, "%d of %d files, %.0f files/s",
                      self.done, self.total, self.done / max(now - self.start, 1e-6))

    def waiting(self, where, joined, since):
        """The progress line while no worker is there to scan."""
        now = time.monotonic()
        self.draw(now, False, "waiting for workers at %s: %d joined in %.0f s",
                  where, joined, now - since)

    def draw(self, now, last, text, *values):
        """The progress line, cut to the terminal's width (a line that wraps
        leaves its first rows behind at each redraw), at most each REDRAW s."""
        if not self.terminal or now - self.drawn < REDRAW and not last:
            return
        try:
            width = os.get_terminal_size(self.fd).columns
        except OSError:
            width = 80
        self.drawn, self.shown = now, True
        self._write("\r%s\x1b[K" % ("%s: %s" % (NAME, text % values))[:max(width - 1, 1)])

    def before_output(self, fd):
        """FD's call before each write: the progress line cleared if they share a screen."""
        try:
            mode = os.fstat(fd).st_mode
        except OSError:
            mode = 0
        self.output_shared = self.terminal and (os.isatty(fd) or stat.S_ISFIFO(mode)
                                                or stat.S_ISSOCK(mode))

        def before_write():
            if self.output_shared:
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
