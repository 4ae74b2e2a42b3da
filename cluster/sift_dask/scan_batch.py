"""On a worker: a batch scanned by the batch program (sift-batch), one
process for the batch's plain files and one for each file read
decompressed, and the index it writes, a record a file, made into the
batch's tally. With an output directory the batch program writes each
output in place itself.

Worker side: it imports nothing of the client's modules.
"""

import os
import shutil
import struct
import subprocess
import tempfile
from array import array

from . import outcomes, output_tree, programs, spool

PROGRAMS = ("linksift", "assetsift")

# The batch program's index: a record a file, native byte order.
INDEX_RECORD = "=Qii"
INDEX_RECORD_SIZE = struct.calcsize(INDEX_RECORD)
STAGE_OK, STAGE_OPEN, STAGE_READ = 0, 1, 2
# With an output directory, the output not written: a directory of its
# name in the way (the index's length counts the directories reached),
# that directory a symbolic link, or the output itself.
STAGE_OUT_DIRECTORY, STAGE_OUT_LINK, STAGE_OUT_WRITE = 3, 4, 5


def batch_program(program, argv0):
    """The batch program beside PROGRAM (looked up on this worker's PATH
    when bare), or None: then each file is run by PROGRAM itself."""
    if argv0 not in PROGRAMS:
        return None
    path = program if "/" in program else shutil.which(program)
    if path is None:
        return None
    real = os.path.realpath(path)
    if os.path.basename(real) not in PROGRAMS:
        return None
    folder = os.path.dirname(real)
    for candidate in (os.path.join(folder, os.pardir, "lib", "linksift", "sift-batch"),
                      os.path.join(folder, "sift-batch")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    return None


def batch_path(job, worker, state, scanner, blob, names, output, out_names):
    """Every file of the batch through the batch program SCANNER: one
    process for the plain files and one for each file read decompressed,
    each of which with an output directory writes the outputs too. BLOB,
    the NAMES each ended by a NUL. Returns the tally."""
    tally = outcomes.new_tally()
    placed = job["out_dir"] is not None
    if not job["decompress"] and not placed:
        programs.stopped(job, state, worker)
        scanned = _scan(job, worker, state, scanner, blob, len(names), output)
        _tally_index(tally, job, worker, names, scanned["index"])
        return tally
    plain = []

    def scan_plain():
        if plain:
            programs.stopped(job, state, worker)
            listed = [name for _, name in plain]
            outs = [out_names[number] for number, _ in plain] if placed else None
            blob = (b"".join(name + b"\0" + os.fsencode(out) + b"\0"
                             for name, out in zip(listed, outs)) if placed
                    else b"".join(name + b"\0" for name in listed))
            scanned = _scan(job, worker, state, scanner, blob, len(plain), output, placed=outs)
            _tally_index(tally, job, worker, listed, scanned["index"], out_names=outs)
            plain.clear()

    for number, name in enumerate(names):
        text = os.fsdecode(name)
        if not programs.decompressing(job, text):
            plain.append((number, name))
            continue
        scan_plain()
        programs.stopped(job, state, worker)
        opened = programs.open_compressed(job, worker, text)
        if opened["source"] is None:
            outcomes.add_file(tally, 0, opened["result"])
            continue
        outs = [out_names[number]] if placed else None
        scanned = _scan(job, worker, state, scanner, None, 1, output, label=name,
                        source=opened["source"], placed=outs)
        if scanned["failure"]:
            # What it wrote before the failure stays in the batch's output.
            index = scanned["index"]
            outcomes.add_file(tally, 0 if placed or index is None else array("Q", index)[0],
                              {"kind": outcomes.FAILED, "message": scanned["failure"][0]})
        else:
            _tally_index(tally, job, worker, [name], scanned["index"], out_names=outs)
    scan_plain()
    return tally


def _memory_file(label, data):
    """A descriptor of an unnamed file holding DATA, read from its start."""
    try:
        fd = os.memfd_create(label, os.MFD_CLOEXEC)
    except (AttributeError, OSError):
        handle = tempfile.TemporaryFile()
        fd = os.dup(handle.fileno())
        handle.close()
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def _scan(job, worker, state, scanner, blob, count, output, label=None, source=None,
          placed=None):
    """Runs the batch program over BLOB, COUNT names each ended by a NUL,
    into OUTPUT, or over SOURCE (a decompressing reader) as the one file
    LABEL. PLACED, the output names: the program writes each output in
    place itself, each name followed by its output's name (with SOURCE, the
    output's name is the label). Returns {"index", "failure"}: the index (a
    record a file; None when SOURCE failed to decompress and the output was
    not written) and the decompression failure, if any; raises when the
    batch is lost."""
    arguments = [scanner, job["argv0"]]
    if placed:
        arguments += ["--out-dir", job["out_dir"],
                      "--temporary", "%s%s-" % (output_tree.TEMPORARY_PREFIX, job["run"])]
    if job["with_filename"]:
        arguments.append("-H")
        if job["null"]:
            arguments.append("-Z")
    index = _memory_file("sift-dask-index", b"")
    errors = _memory_file("sift-dask-errors", b"")
    names_fd = None
    try:
        os.set_inheritable(index, True)
        arguments[2:2] = ["--index-fd", str(index)]
        if source is None:
            names_fd = _memory_file("sift-dask-names", blob)
            stdin = names_fd
        else:
            arguments += ["--stdin", placed[0] if placed else label]
            stdin = subprocess.PIPE
        # With nothing in the batch's output yet, the program writes it
        # straight to a file that becomes the spool when it is too large
        # to carry, read back whole otherwise: no pipe for Python to drain.
        direct = (source is None and spool.size(output) == 0 and output["file"] is None
                  and not placed)
        stdout = (subprocess.DEVNULL if placed else
                  spool.spool_file(output) if direct else subprocess.PIPE)
        before = spool.size(output)
        started = []
        ran = programs.run_program(job, state, worker, arguments, scanner, source, output,
                                   started=started, places=bool(placed), stdin=stdin,
                                   stdout=stdout, stderr=errors, pass_fds=(index,))
        status = ran["status"]
        if status != 0:
            if placed and started:
                # Ended before its end: the temporary file it was writing
                # is left behind.
                _sweep_temporaries(job, placed, started[0].pid)
            programs.stopped(job, state, worker)
            if placed and ran["failure"] and status < 0:
                # Killed as its input failed to decompress (see programs._feed).
                return {"index": None, "failure": ran["failure"]}
            if status < 0:
                raise outcomes.signalled(scanner, status)
            message = outcomes.program_message(os.pread(errors, outcomes.MESSAGE_BYTES, 0),
                                               "sift-batch", None, status)
            if message.startswith("write error: ") and message.endswith(outcomes.WORKER_ERRORS):
                raise outcomes.Fault("sift-batch: %s" % message)
            # Its own error, not a file's (a usage line: another build of
            # it on this host): the host's.
            if not message.startswith("sift-batch exited"):
                message = "sift-batch exited with status %d: %s" % (status, message)
            raise outcomes.Fault(message, host=True)
        if direct:
            spool.settle_spool(output)
        size = os.fstat(index).st_size
        data = os.pread(index, size, 0) if size else b""
        if (len(data) != count * INDEX_RECORD_SIZE
                or _output_length(data) != spool.size(output) - before):
            raise RuntimeError("%s on %s: index does not match its output"
                               % (os.path.basename(scanner), outcomes.where(worker)))
        return {"index": data, "failure": ran["failure"]}
    finally:
        os.close(index)
        os.close(errors)
        if names_fd is not None:
            os.close(names_fd)


def _output_length(data):
    """The bytes of output an index gives its files: the length of a
    record whose output was not put in place counts directories instead."""
    lengths = array("Q", data)[0::2]
    stages = array("i", data)[3::4]
    if max(stages, default=0) <= STAGE_READ:
        return sum(lengths)
    return sum(length for length, stage in zip(lengths, stages) if stage <= STAGE_READ)


def _tally_index(tally, job, worker, names, data, out_names=None):
    """Adds the files of an index: in bulk, and one by one only those that
    failed. OUT_NAMES: the outputs the program put in place, the names of
    the files' outputs."""
    lengths = array("Q", data)[0::2]
    words = array("i", data)
    stages = words[3::4]
    placed = out_names is not None
    if not any(stages):
        # Of outputs put in place, each length is 0.
        tally["lengths"].extend(lengths)
        tally["kinds"].extend(bytes(len(lengths)))
        return
    errors = words[2::4]
    for number, name in enumerate(names):
        stage = stages[number]
        if stage == STAGE_OK:
            result = {"kind": outcomes.OK}
        elif stage == STAGE_OPEN:
            result = outcomes.unseen_or_failed(worker, job["cwd"], os.fsdecode(name),
                                               os.strerror(errors[number]))
        elif stage == STAGE_READ:
            result = {"kind": outcomes.FAILED, "message": os.strerror(errors[number])}
        else:
            result = _not_written(job, out_names[number], stage, errors[number], lengths[number],
                                  len(tally["kinds"]))
        outcomes.add_file(tally, 0 if placed else lengths[number], result)


def _not_written(job, out_name, stage, number, reached, file):
    """The failure of an output the program could not put in place; raises
    when it is one of this worker's (its disk or its mount), FILE being the
    file's number in the batch."""
    target = os.path.join(job["out_dir"], out_name)
    if stage == STAGE_OUT_WRITE:
        why = os.strerror(number)
    else:
        folder = os.path.join(job["out_dir"], *out_name.split("/")[:-1][:reached])
        why = "%s: %s" % (outcomes.quoted(folder), "a symbolic link; not written through"
                          if stage == STAGE_OUT_LINK else os.strerror(number))
    message = "cannot write %s: %s" % (outcomes.quoted(target), why)
    if stage != STAGE_OUT_LINK and number in outcomes.WORKER_ERRNOS:
        raise outcomes.Fault(outcomes.unwritable(target, number), message, file)
    return {"kind": outcomes.FAILED, "message": message}


def _sweep_temporaries(job, out_names, pid):
    """Removes the temporary files that the batch program PID left in the
    directories of OUT_NAMES."""
    prefix = "%s%s-b%d-" % (output_tree.TEMPORARY_PREFIX, job["run"], pid)
    output_tree.remove_temporaries(job["out_dir"],
                                   {tuple(name.split("/")[:-1]) for name in out_names}, prefix)
