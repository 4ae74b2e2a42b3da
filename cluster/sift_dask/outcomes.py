"""On a worker: what a batch makes of its files and of the worker itself.
Each file's kind and failure (the tally of a batch), and the two ways a
batch fails as a whole: this worker unfit for the work, or a fault that
may be this worker's. Also how names and errors are said in messages.

Worker side: it imports nothing of the client's modules.
"""

import errno
import os
import re
import socket
from array import array

# A file's kind in a batch result.
OK, FAILED, UNSEEN = 0, 1, 2

# Bytes of a program's standard error kept for the report.
MESSAGE_BYTES = 4096

# Why an output or spool file could not be written that is the worker's
# (its disk or its mount) rather than the file's.
WORKER_ERRNOS = (errno.ENOSPC, errno.EROFS, errno.EACCES, errno.EDQUOT)
WORKER_ERRORS = tuple(os.strerror(number) for number in WORKER_ERRNOS)


class Unfit(Exception):
    """This worker cannot do the work (program or directory missing, files
    it cannot see): the client gives the batch to other workers."""


class Fault(Exception):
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


def signalled(program, status):
    return Fault("%s ended by signal %d" % (os.path.basename(program), -status))


def unwritable(target, number):
    """The fault of an output not written for a reason of the worker's."""
    return "cannot write outputs in %s: %s" % (quoted(os.path.dirname(target)),
                                                os.strerror(number))


def where(worker):
    return worker.address if worker is not None else socket.gethostname()


def strerror(error):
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


def program_message(stderr, argv0, name, status):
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


def unseen_or_failed(worker, cwd, name, message):
    """A failed file that this worker cannot open is "unseen": the client,
    which may see it, decides whether the worker lacks the files."""
    try:
        fd = os.open(os.path.join(cwd, name), os.O_RDONLY | os.O_CLOEXEC)
        os.close(fd)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.EACCES, errno.ENOTDIR, errno.EPERM, errno.ELOOP):
            return {"kind": UNSEEN, "message": message,
                    "why": "%s: %s on %s" % (quoted(name), strerror(error), where(worker))}
    return {"kind": FAILED, "message": message}


def new_tally():
    """Each file's length of the batch's output and kind, and by file
    number the failures and what this worker could not see."""
    return {"lengths": array("Q"), "kinds": bytearray(), "messages": {}, "unseen": {}}


def add_file(tally, length, result):
    """Adds to TALLY the next file: LENGTH bytes of the batch's output,
    and RESULT, {"kind", "message", "why"}."""
    number = len(tally["kinds"])
    tally["lengths"].append(length)
    tally["kinds"].append(result["kind"])
    if result["kind"] != OK:
        tally["messages"][number] = result["message"]
    if result["kind"] == UNSEEN:
        tally["unseen"][number] = result["why"]
