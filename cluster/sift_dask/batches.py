"""The batches: the names cut into them by count and by bytes, what a copy
of one is given, and what they all share.

A batch costs the engine a few milliseconds of client and scheduler CPU
and costs the worker one process, so a batch carries up to BATCH_FILES
files or BATCH_BYTES of input; the last round of batches is finer, so
that no core idles while one long batch finishes.
"""

import os

BATCH_FILES = 1024
BATCH_BYTES = 16 << 20
TASKS_PER_THREAD = 2
# Under this many files a batch would cost the engine more than its scan.
SMALLEST = 64
SAMPLE = 16


def size_of(name):
    """Bytes of file NAME (0 when the client cannot see it: the worker
    says what is wrong)."""
    try:
        return os.stat(name).st_size
    except (OSError, ValueError):
        return 0


def cut(names, start, size, size_of=size_of):
    """The end of the batch of up to SIZE files that starts at name START,
    sooner when the batch's bytes reach BATCH_BYTES. The bytes are
    estimated from every SAMPLE-th file: a stat costs the client about
    4 us, as much as the scan of a small file."""
    end = min(start + size, len(names))
    total = 0
    for index in range(start, end, SAMPLE):
        total += size_of(names.name(index)) * SAMPLE
        if total >= BATCH_BYTES:
            return min(index + SAMPLE, end)
    return end


def cut_all(names, threads, fixed, size_of=size_of):
    """The batches of NAMES, each {"start", "end"}: FIXED files each (the
    count asked for with --batch), or else one size for all, so that every
    thread gets TASKS_PER_THREAD of them, at most BATCH_FILES; the work
    left for the last round of the threads is cut twice as fine. SIZE_OF
    gives a name's bytes."""
    threads = max(threads, 1)
    if fixed is not None:
        size = tail = fixed
    else:
        size = min(BATCH_FILES, max(SMALLEST, -(-len(names) // (threads * TASKS_PER_THREAD))))
        tail = max(SMALLEST, size // 2)
    cuts = []
    start = 0
    while start < len(names):
        end = cut(names, start, size if len(names) - start > threads * size else tail, size_of)
        cuts.append({"start": start, "end": end})
        start = end
    return cuts


def payload(names, out_names, start, end, plan, key):
    """What copy KEY of the batch of names START to END of NAMES (and
    OUT_NAMES, or None) is given under PLAN ({"own": failures by the
    file's number in the batch, "by_file"}), and the numbers in the batch
    of the files it is given: all but the own failures."""
    if not plan["own"]:
        files = range(end - start)
        outputs = out_names.block(start, end) if out_names is not None else None
        return {"names": names.block(start, end), "outputs": outputs, "task": key,
                "by_file": plan["by_file"]}, files
    files = [index for index in range(end - start) if index not in plan["own"]]

    def joined(listed):
        return b"".join(listed.name(start + index) + b"\0" for index in files)
    return {"names": joined(names), "outputs": joined(out_names) if out_names is not None
            else None, "task": key, "by_file": plan["by_file"]}, files


def job(args, run_id):
    """What every batch of run RUN_ID shares, as the workers see it."""
    program = args.program
    if "/" in program:
        program = os.path.abspath(program)
    return {"program": program, "argv0": os.path.basename(program), "cwd": os.getcwd(),
            "out_dir": os.path.abspath(args.out) if args.out is not None else None,
            "decompress": args.decompress, "run": run_id,
            "with_filename": args.with_filename, "null": args.null, "batch": True}
