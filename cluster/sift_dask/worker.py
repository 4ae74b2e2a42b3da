"""What runs on a worker, as the client calls it: a batch of files scanned
by the batch program (sift-batch, one process a batch; scan_batch.py), or
by the program run once a file when there is no batch program beside it or
it is a program of the user's own (by_file.py); and the calls that look at,
stop and clean up after a run's batches.

A batch's result is one blob and one array: the output of all its files
in order (in memory up to the inline budget, the rest in a spool file on
the worker; spool.py), the length of each file's part, and each file's
kind (outcomes.py).

The worker side of the package is this module and those it imports
(outcomes, spool, output_tree, programs, scan_batch, by_file, internals):
plain functions over dicts, importing nothing of the client's modules. A
worker that cannot import them is sent the package by the client
(shipping.py). The names the client uses are all reached through this
module.
"""

import os
import time
import types

from . import by_file, outcomes, programs, scan_batch, spool
from .outcomes import FAILED, OK, UNSEEN, quoted
from .output_tree import TEMPORARY_PREFIX, open_directory, remove_temporaries
from .programs import COMPRESSED
from .spool import INLINE_BYTES, PIECE, read_spool, remove_spool

# What the client uses, some of it held by the other modules.
__all__ = ["COMPRESSED", "FAILED", "INLINE_BYTES", "OK", "PIECE", "TEMPORARY_PREFIX", "UNSEEN",
           "open_directory", "quoted", "read_spool", "remove_spool", "remove_temporaries",
           "read_inline", "run_batch", "running_times", "stop_run", "stop_tasks", "take_results"]


def _split(blob):
    """The names of a NUL-ended blob."""
    return blob.split(b"\0")[:-1] if blob else []


def run_batch(batch, job, dask_worker=None):
    """Scans the files of BATCH: "names", a blob of names each ended by a
    NUL, and with an output directory "outputs", their output names alike.

    Returns a dict: "inline", the start of the batch's output, and "spool",
    {"worker", "path", "length"} of the file on this worker holding the rest
    (or None); "lengths", each file's bytes of that output; "kinds", each
    file's kind (OK, FAILED, UNSEEN: failed and not seen by this worker);
    "messages" and "unseen", by file number, the failure and what this
    worker could not see; "unfit", a message when this worker cannot do the
    work, which the client then gives to other workers; "fault", instead of
    all these, a failure that may be this worker's (see outcomes.Fault);
    "seconds", how long it took; "worker". Raises when the batch was not
    finished (the worker closing, the run or this copy of the batch
    stopped). BATCH's "task" names this copy of the batch, its "by_file"
    has the program run once a file. DASK_WORKER: the worker, where it is
    not the engine's current one (one machine without the engine)."""
    if batch.get("task") is not None or batch.get("by_file"):
        job = dict(job, task=batch.get("task"))
        if batch.get("by_file"):
            job["batch"] = False
    worker = dask_worker if dask_worker is not None else programs.current_worker()
    state = programs.state_of(worker if worker is not None else types.SimpleNamespace())
    where = outcomes.where(worker)
    if not os.path.isdir(job["cwd"]):
        return {"worker": where, "unfit": "directory %s not found on %s" % (quoted(job["cwd"]),
                                                                            where)}
    names = _split(batch["names"])
    out_names = ([os.fsdecode(name) for name in _split(batch["outputs"])]
                 if batch.get("outputs") is not None else [None] * len(names))
    output = spool.new_output(job, worker)
    started = time.monotonic()
    with state["lock"]:
        state["started"][job.get("task")] = started
    programs.watch(worker, state)
    try:
        scanner = job["batch"] and scan_batch.batch_program(job["program"], job["argv0"])
        try:
            if scanner:
                tally = scan_batch.batch_path(job, worker, state, scanner, batch["names"], names,
                                              output, out_names)
            else:
                tally = by_file.program_path(job, worker, state, names, out_names, output)
        except outcomes.Unfit as unfit:
            return {"worker": where, "unfit": str(unfit)}
        except outcomes.Fault as fault:
            return {"worker": where, "unfit": None, "fault": fault.fault}
        # With an output directory, the outputs are in place and the
        # batch's output is empty.
        spool.close_output(output)
        if output["path"] and isinstance(job.get("task"), str):
            # Watched until the client has read it.
            with state["lock"]:
                state["spools"][output["path"]] = job["task"]
        return dict(spool.handed_over(output, where), worker=where, unfit=None,
                    lengths=tally["lengths"], kinds=bytes(tally["kinds"]),
                    messages=tally["messages"], unseen=tally["unseen"],
                    seconds=time.monotonic() - started)
    finally:
        with state["lock"]:
            state["started"].pop(job.get("task"), None)
        spool.drop_output(output)


def running_times(run_id, dask_worker=None):
    """The batches of run RUN_ID running on this worker: key: seconds."""
    if dask_worker is None:
        return {}
    state = programs.state_of(dask_worker)
    prefix = "sift-dask-%s-" % run_id
    now = time.monotonic()
    with state["lock"]:
        return {key: now - started for key, started in state["started"].items()
                if isinstance(key, str) and key.startswith(prefix)}


def stop_run(run_id, dask_worker=None):
    """Ends the programs of run RUN_ID on this worker and lets no more
    start; removes the run's spool files."""
    if dask_worker is None:
        return 0
    state = programs.state_of(dask_worker)
    with state["lock"]:
        state["stopped"].add(run_id)
        children = list(state["running"].get(run_id, ()))
    programs.end(state, children)
    with state["lock"]:
        state["running"].pop(run_id, None)
    folder = getattr(dask_worker, "local_directory", None)
    if folder:
        spool.remove_run_spools(folder, run_id)
    return len(children)


def stop_tasks(run_id, keys, dask_worker=None):
    """Stops the batches KEYS of run RUN_ID on this worker (copies of
    batches done elsewhere): their programs are ended and no more start or
    rename an output, which holds once this returns."""
    if dask_worker is None:
        return 0
    return programs.stop_tasks(programs.state_of(dask_worker), keys)


def take_results(keys, budget, dask_worker=None):
    """The results this worker holds of tasks KEYS, in their order, as far
    as BUDGET bytes of their output in memory go (the first whatever its
    size): {"results": {key: result}, "missing": [the keys it holds not]}."""
    results, missing, size = {}, [], 0
    data = getattr(dask_worker, "data", {})
    for key in keys:
        try:
            value = data[key]
        except (KeyError, TypeError):
            missing.append(key)
            continue
        inline = value.get("inline", b"") if isinstance(value, dict) else b""
        if results and size + len(inline) > budget:
            continue
        if len(inline) > budget:
            # The rest of it is read in pieces (read_inline).
            value = dict(value, inline=inline[:budget], rest=len(inline))
        results[key] = value
        size += len(value.get("inline", b"")) if isinstance(value, dict) else 0
    return {"results": results, "missing": missing}


def read_inline(key, offset, size, length, dask_worker=None):
    """SIZE bytes from OFFSET of the output in memory of task KEY's result
    (LENGTH bytes), or None when this worker holds it not."""
    try:
        return dask_worker.data[key]["inline"][offset:min(offset + size, length)]
    except (AttributeError, KeyError, TypeError):
        return None
