"""On a worker: a batch run by the program once a file, when there is no
batch program beside it or it is a program of the user's own. With an
output directory each file's output is the program's standard output, a
temporary file renamed into place once the program succeeded.

Worker side: it imports nothing of the client's modules.
"""

import os
import subprocess
import tempfile

from . import outcomes, output_tree, programs, spool


def program_path(job, worker, state, names, out_names, output):
    """Every file of NAMES through the program, into OUTPUT or with an
    output directory into OUT_NAMES. Returns the tally."""
    counter = [0]
    dir_cache = {}
    tally = outcomes.new_tally()
    try:
        for number, (name, out_name) in enumerate(zip(names, out_names)):
            programs.stopped(job, state, worker)
            try:
                result = _run_one(job, worker, state, os.fsdecode(name), out_name, output,
                                  counter, dir_cache)
            except outcomes.Fault as fault:
                fault.fault["file"] = number
                raise
            outcomes.add_file(tally, result["length"], result)
    finally:
        for fd in dir_cache.values():
            os.close(fd)
    return tally


def _label(job, name):
    """The prefix of each value with -H, or None."""
    if not job["with_filename"]:
        return None
    return os.fsencode(name) + (b"\0" if job["null"] else b":")


def _not_written(target, number, why):
    """The result of the output TARGET not written for WHY, errno NUMBER;
    raises when the reason is the worker's (its disk or its mount)."""
    message = "cannot write %s: %s" % (outcomes.quoted(target), why)
    if number in outcomes.WORKER_ERRNOS:
        raise outcomes.Fault(outcomes.unwritable(target, number), message)
    return {"kind": outcomes.FAILED, "length": 0, "message": message}


# The programs' line for output they could not write.
WRITE_ERROR = "write error: "


def _run_one(job, worker, state, name, out_name, output, counter, dir_cache):
    """Runs the program on NAME. Returns its result: kind, message, and the
    length of its part of the batch's output."""
    program, argv0, cwd = job["program"], job["argv0"], job["cwd"]
    decompress = programs.decompressing(job, name)
    out_dir = job["out_dir"]
    stdout = subprocess.PIPE
    dir_fd = temporary = None
    before = spool.size(output)
    try:
        if out_dir is not None:
            target = os.path.join(out_dir, out_name)
            try:
                dir_fd = output_tree.output_directory(out_dir, out_name, dir_cache)
                stdout, temporary = output_tree.open_temporary(dir_fd, job["run"], counter)
            except OSError as error:
                return _not_written(target, error.errno, "%s%s" % (
                    outcomes.quoted(error.filename) + ": " if error.filename else "",
                    outcomes.strerror(error)))
        source = None
        if decompress:
            opened = programs.open_compressed(job, worker, name)
            if opened["source"] is None:
                return dict(opened["result"], length=0)
            source = opened["source"]
        arguments = [argv0] if decompress else [argv0, name]
        with tempfile.TemporaryFile() as errors:
            ran = programs.run_program(
                job, state, worker, arguments, program, source, output, _label(job, name),
                stdin=subprocess.PIPE if decompress else subprocess.DEVNULL,
                stdout=stdout, stderr=errors)
            status = ran["status"]
            length = spool.size(output) - before
            if status != 0 or ran["failure"]:
                if ran["failure"]:
                    message = ran["failure"][0]
                else:
                    errors.seek(0)
                    message = outcomes.program_message(errors.read(outcomes.MESSAGE_BYTES),
                                                       argv0, None if decompress else name,
                                                       status)
                if status < 0:
                    programs.stopped(job, state, worker)
                    fault = outcomes.signalled(program, status)
                    fault.fault["message"] = message
                    raise fault
                why = message[len(WRITE_ERROR):] if message.startswith(WRITE_ERROR) else None
                if out_dir is not None and why in outcomes.WORKER_ERRORS:
                    _not_written(target, outcomes.WORKER_ERRNOS[
                        outcomes.WORKER_ERRORS.index(why)], why)
                return dict(outcomes.unseen_or_failed(worker, cwd, name, message), length=length)
        if temporary is not None:
            os.close(stdout)
            stdout = subprocess.PIPE
            try:
                programs.rename(job, state, temporary, os.path.basename(out_name), dir_fd)
                temporary = None
            except OSError as error:
                return _not_written(target, error.errno, outcomes.strerror(error))
        return {"kind": outcomes.OK, "length": length}
    finally:
        if temporary is not None:
            if stdout is not subprocess.PIPE:
                os.close(stdout)
            try:
                os.unlink(temporary, dir_fd=dir_fd)
            except OSError:
                pass
