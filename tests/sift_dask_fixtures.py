"""What the runner's tests share: waiting, bounded, for a condition, and
reading back a directory of outputs."""

import os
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
