"""Cutting the names into batches by count and by bytes.

A batch costs the engine a few milliseconds of client and scheduler CPU
and costs the worker one process, so a batch carries up to BATCH_FILES
files or BATCH_BYTES of input; near the end of the list batches shrink so
that every worker thread still has TASKS_PER_THREAD of them to share out
and no core idles while one long batch finishes.
"""

import os

BATCH_FILES = 1024
BATCH_BYTES = 8 << 20
TASKS_PER_THREAD = 4
# Under this many files a batch would cost the engine more than its scan.
SMALLEST = 16


def size_of(name):
    """Bytes of file NAME (0 when the client cannot see it: the worker
    says what is wrong)."""
    try:
        return os.stat(name).st_size
    except (OSError, ValueError):
        return 0


def cut(names, start, threads, fixed):
    """The end of the batch that starts at name START. FIXED is the count
    the user asked for (--batch), or None."""
    left = len(names) - start
    if fixed is not None:
        return start + min(fixed, left)
    count = min(BATCH_FILES, max(SMALLEST, -(-left // (max(threads, 1) * TASKS_PER_THREAD))))
    end = min(start + count, len(names))
    total = 0
    for index in range(start, end):
        total += size_of(names.name(index))
        if total >= BATCH_BYTES:
            return index + 1
    return end
