"""The output directory, seen from the client: which output each input
gets, inputs that would share one, what --resume may skip, the list of
files left undone, and the sweep of a run's temporary files."""

import os
import stat

from . import worker

COMPRESSED = tuple(worker.COMPRESSED)
UNDONE = "sift-dask.undone"


def output_name(name, suffix, decompress):
    """Where the values of NAME go under the output directory, or None when
    the name leads out of it."""
    base = name
    if decompress:
        for ending in COMPRESSED:
            if base.endswith(ending) and len(base) > len(ending):
                base = base[:-len(ending)]
                break
    path = os.path.normpath(base).lstrip("/")
    if path in ("", ".", "..") or path.startswith("../"):
        return None
    return path + suffix


def plan(names, suffix, decompress, new_names):
    """The NAMES (a cli.Names) that can be done and their output names, two
    lists made by NEW_NAMES(), and the lines for the others, in input order:
    a name leading out of the directory, or one whose output an earlier
    name already takes."""
    kept, out_names = new_names(), new_names()
    refused = []
    first = {}
    for index in range(len(names)):
        name = names.text(index)
        out_name = output_name(name, suffix, decompress)
        if out_name is None:
            refused.append("%s: leads out of the output directory" % worker.quoted(name))
            continue
        earlier = first.setdefault(out_name, index)
        if earlier != index:
            refused.append("%s: same output as %s" % (worker.quoted(name),
                                                      worker.quoted(names.text(earlier))))
            continue
        kept.add(names.name(index))
        out_names.add(os.fsencode(out_name))
    return kept, out_names, refused


def keep(names, out_names, skip, new_names):
    """NAMES and OUT_NAMES without the names in SKIP."""
    kept, kept_out = new_names(), new_names()
    for index in range(len(names)):
        if index not in skip:
            kept.add(names.name(index))
            kept_out.add(out_names.name(index))
    return kept, kept_out


def _directory(out_dir, parts, cache):
    key = "/".join(parts)
    if key not in cache:
        try:
            cache[key] = worker.open_directory(out_dir, parts, False)
        except OSError:
            cache[key] = None
    return cache[key]


def up_to_date(out_dir, names, out_names, indexes=None):
    """The numbers of NAMES (of those in INDEXES, when given) whose output
    exists, as a regular file reached without a symbolic link, and is not
    older than the input."""
    cache = {}
    current = set()
    try:
        for index in range(len(names)) if indexes is None else indexes:
            name, out_name = names.name(index), out_names.text(index)
            parts = out_name.split("/")
            fd = _directory(out_dir, parts[:-1], cache)
            if fd is None:
                continue
            try:
                made = os.stat(parts[-1], dir_fd=fd, follow_symlinks=False)
                source = os.stat(name)
            except OSError:
                continue
            if stat.S_ISREG(made.st_mode) and made.st_mtime_ns >= source.st_mtime_ns:
                current.add(index)
    finally:
        for fd in cache.values():
            if fd is not None:
                os.close(fd)
    return current


def sweep(out_dir, out_names, run_id):
    """Removes the temporary files run RUN_ID left in the directories of
    OUT_NAMES (a worker lost mid-write leaves its temporary behind)."""
    prefix = "%s%s-" % (worker.TEMPORARY_PREFIX, run_id)
    folders = {tuple(out_names.text(index).split("/")[:-1]) for index in range(len(out_names))}
    worker.remove_temporaries(out_dir, folders, prefix)


def write_undone(out_dir, names, nul, run_id):
    """Writes NAMES, one a line (NUL-terminated with NUL), to the list of
    undone files in the output directory. Returns its path, or raises
    OSError."""
    fd = worker.open_directory(out_dir, [], True)
    temporary = "%s%s-undone.tmp" % (worker.TEMPORARY_PREFIX, run_id)
    try:
        out = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW
                      | os.O_CLOEXEC, 0o666, dir_fd=fd)
        try:
            with os.fdopen(out, "wb", closefd=False) as stream:
                for name in names:
                    stream.write(os.fsencode(name) + (b"\0" if nul else b"\n"))
        finally:
            os.close(out)
        os.replace(temporary, UNDONE, src_dir_fd=fd, dst_dir_fd=fd)
    except OSError:
        try:
            os.unlink(temporary, dir_fd=fd)
        except OSError:
            pass
        raise
    finally:
        os.close(fd)
    return os.path.join(out_dir, UNDONE)


def read_undone(out_dir):
    """The names in the output directory's list of undone files, as bytes,
    or None when there is none."""
    try:
        fd = worker.open_directory(out_dir, [], False)
    except OSError:
        return None
    try:
        listed = os.open(UNDONE, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
        with os.fdopen(listed, "rb") as stream:
            data = stream.read()
    except OSError:
        return None
    finally:
        os.close(fd)
    return [name for name in data.split(b"\0" if b"\0" in data else b"\n") if name]


def clear_undone(out_dir, names):
    """After a run that did all of NAMES without a failure: the list of
    undone files goes when every name in it was among them."""
    listed = read_undone(out_dir)
    if listed is None:
        return
    left = set(listed)
    for index in range(len(names)):
        left.discard(names.name(index))
        if not left:
            break
    if not left:
        try:
            os.unlink(os.path.join(out_dir, UNDONE))
        except OSError:
            pass
