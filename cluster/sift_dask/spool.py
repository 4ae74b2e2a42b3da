"""On a worker: a batch's output, in memory up to the inline budget and
past it in a spool file in the worker's directory, which the client reads
in pieces and removes.

Worker side: it imports nothing of the client's modules.
"""

import errno
import os
import tempfile

from . import outcomes

# Bytes of values a batch result carries in memory; the rest of a batch's
# output goes to a spool file in the worker's directory, which the client
# reads in pieces of PIECE bytes.
INLINE_BYTES = 4 << 20
PIECE = 8 << 20
CHUNK = 1 << 20
# A spool file's name starts with this, of its run's id.
SPOOL_PREFIX = "sift-dask-%s-"


def new_output(job, worker):
    return {"job": job, "worker": worker, "pieces": [], "inline": 0, "file": None,
            "path": None, "spooled": 0}


def put(output, data):
    """Appends DATA to the batch's output."""
    room = INLINE_BYTES - output["inline"]
    if room > 0:
        keep = data[:room]
        output["pieces"].append(keep)
        output["inline"] += len(keep)
        data = data[len(keep):]
    if data:
        if output["file"] is None:
            spool_file(output)
        try:
            view = memoryview(data)
            while view:
                view = view[output["file"].write(view):]
        except OSError as error:
            raise _spool_fault(error) from None
        output["spooled"] += len(data)


def _spool_fault(error):
    return outcomes.Fault("cannot write its spool file: %s" % outcomes.strerror(error))


def spool_file(output):
    """The batch's spool file, made now; its descriptor."""
    worker = output["worker"]
    folder = getattr(worker, "local_directory", None) or tempfile.gettempdir()
    try:
        fd, path = tempfile.mkstemp(prefix=SPOOL_PREFIX % output["job"]["run"], dir=folder)
    except OSError as error:
        raise _spool_fault(error) from None
    output["path"] = path
    # Unbuffered: a write that fails is this one, never a later close, and
    # what was written before it stays whole.
    output["file"] = os.fdopen(fd, "wb", buffering=0)
    return fd


def settle_spool(output):
    """After a program wrote the whole output into the spool file: within
    the inline budget it is read into memory and the file removed."""
    fd = output["file"].fileno()
    size = os.fstat(fd).st_size
    if size > INLINE_BYTES:
        output["spooled"] = size
        return
    data = os.pread(fd, size, 0) if size else b""
    if len(data) != size:
        raise OSError(errno.EIO, "spool file cut short", output["path"])
    drop_output(output)
    if data:
        output["pieces"].append(data)
        output["inline"] = size


def size(output):
    return output["inline"] + output["spooled"]


def collect(stream, output, prefix=None):
    """Reads STREAM to its end into OUTPUT. With PREFIX, each line gets it
    in front and an unended last line gets its line feed."""
    at_start = True
    while True:
        data = stream.read(CHUNK)
        if not data:
            break
        if prefix is not None:
            body = data[:-1].replace(b"\n", b"\n" + prefix) + data[-1:]
            data = prefix + body if at_start else body
            at_start = data.endswith(b"\n")
        put(output, data)
    if prefix is not None and not at_start:
        put(output, b"\n")


def close_output(output):
    if output["file"] is not None:
        try:
            output["file"].close()
        finally:
            output["file"] = None


def drop_output(output):
    try:
        close_output(output)
    except OSError:
        pass
    if output["path"]:
        remove_spool(output["path"])
        output["path"] = None


def handed_over(output, where):
    """The batch's output as its result carries it: "inline", the start,
    and "spool", {"worker", "path", "length"} of the file holding the rest
    (or None). The spool file is then the client's to remove."""
    result = {"inline": b"".join(output["pieces"]),
              "spool": ({"worker": where, "path": output["path"], "length": output["spooled"]}
                        if output["path"] else None)}
    output["path"] = None
    return result


def read_spool(path, offset, size, length=None):
    """SIZE bytes of the spool file PATH from OFFSET; the file removed once
    they reach its LENGTH, which saves the client a call."""
    with open(path, "rb") as stream:
        stream.seek(offset)
        piece = stream.read(size)
    if length is not None and offset + len(piece) >= length:
        remove_spool(path)
    return piece


def remove_spool(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def remove_run_spools(folder, run_id):
    """Removes the spool files of run RUN_ID in FOLDER, the worker's."""
    try:
        for entry in os.scandir(folder):
            if entry.name.startswith(SPOOL_PREFIX % run_id):
                remove_spool(entry.path)
    except OSError:
        pass
