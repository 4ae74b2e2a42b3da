"""What the runner's tests share: waiting, bounded, for a condition, and
reading back a directory of outputs."""

import os
import re
import time


def wait_for(condition, seconds, what):
    """Returns once CONDITION() holds; fails the test after SECONDS."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("no %s in %d s" % (what, seconds))
        time.sleep(0.05)


def tree(folder):
    """The files under FOLDER, by path relative to it, with their bytes."""
    written = {}
    for where, _, files in os.walk(folder):
        for file in files:
            path = os.path.join(where, file)
            with open(path, "rb") as stream:
                written[os.path.relpath(path, folder)] = stream.read()
    return written


# The line sift-dask says first when it sends its package to a cluster
# that cannot import it, as the clusters the tests start cannot.
SENT = re.compile(r"sift-dask: sent sift_dask \([0-9]+ KiB\) to the [^\n]*\n")


def unsent(stderr):
    """STDERR (bytes or text) without the line saying the package was sent."""
    if isinstance(stderr, bytes):
        return os.fsencode(unsent(os.fsdecode(stderr)))
    found = SENT.match(stderr)
    return stderr[found.end():] if found else stderr


def without_sent(run):
    """The finished subprocess RUN, its standard error without that line."""
    run.stderr = unsent(run.stderr)
    return run
