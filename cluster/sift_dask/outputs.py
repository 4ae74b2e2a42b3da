"""The output directory of --out, for the client and the workers: its
directories opened without following a link, a run's temporary files,
each input's output, what --resume skips, the list of files undone."""

import errno
import os
import stat
from contextlib import suppress

from .report import quoted

# Endings of the files --decompress reads decompressed.
COMPRESSED = (".gz", ".bz2", ".xz")
UNDONE = "sift-dask.undone"
# A run's temporary files: PREFIX RUN-ID "-", the batch program's "b" PID "-".
TEMPORARY_PREFIX = ".sift-dask-"
DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


def open_directory(top, parts, create):
    """A descriptor of TOP/PARTS..., each part opened without following a
    link (made when CREATE); OSError names the part in the way."""
    fd, path = os.open(top, DIRECTORY), top
    try:
        for part in parts:
            path = os.path.join(path, part)
            if create:
                with suppress(FileExistsError):
                    os.mkdir(part, 0o777, dir_fd=fd)
            try:
                inner = os.open(part, DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except OSError as error:
                link = False
                with suppress(OSError):
                    link = stat.S_ISLNK(os.stat(part, dir_fd=fd, follow_symlinks=False).st_mode)
                raise OSError(error.errno, "a symbolic link; not written through" if link
                              else error.strerror, path) from None
            os.close(fd)
            fd = inner
        return fd
    except BaseException:
        os.close(fd)
        raise


def open_temporary(dir_fd, run_id, counter):
    """A new file of run RUN_ID in DIR_FD, COUNTER[0] counting: fd, name."""
    while True:
        counter[0] += 1
        name = "%s%s-%d.tmp" % (TEMPORARY_PREFIX, run_id, counter[0])
        with suppress(FileExistsError):
            return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                           | os.O_CLOEXEC, 0o666, dir_fd=dir_fd), name


def new_private(prefix, folder=None, directory=False):
    """A new file (descriptor, path) or directory (path) only this user
    reaches, named PREFIX and random bytes, in FOLDER or else the first of
    the temporary folders that takes it."""
    folders = [folder] if folder else [os.environ[name] for name in ("TMPDIR", "TEMP", "TMP")
                                       if os.environ.get(name)] + ["/tmp", "/var/tmp"]
    for number, folder in enumerate(folders):
        while True:
            path = os.path.abspath(os.path.join(folder, prefix + os.urandom(6).hex()))
            try:
                if directory:
                    os.mkdir(path, 0o700)
                    return path
                return os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                               | os.O_CLOEXEC, 0o600), path
            except FileExistsError:
                continue
            except OSError:
                if number == len(folders) - 1:
                    raise
                break


def remove_tree(name, dir_fd=None):
    """NAME (in DIR_FD) and what is below it, links not followed; what
    cannot be removed stays."""
    with suppress(OSError):
        fd = os.open(name, DIRECTORY | os.O_NOFOLLOW, dir_fd=dir_fd)
        try:
            with os.scandir(fd) as entries:
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        remove_tree(entry.name, fd)
                    else:
                        with suppress(OSError):
                            os.unlink(entry.name, dir_fd=fd)
        finally:
            os.close(fd)
        os.rmdir(name, dir_fd=dir_fd)


def remove_temporaries(out_dir, folders, prefix):
    """Removes the files PREFIX... in FOLDERS (tuples of parts) of OUT_DIR."""
    for parts in folders:
        with suppress(OSError):
            fd = open_directory(out_dir, list(parts), False)
            try:
                for entry in os.scandir(fd):
                    if entry.name.startswith(prefix):
                        with suppress(OSError):
                            os.unlink(entry.name, dir_fd=fd)
            finally:
                os.close(fd)


def output_name(name, suffix, decompress):
    """NAME's output below the output directory, or None out of it."""
    base = name
    for ending in COMPRESSED if decompress else ():
        if base.endswith(ending) and len(base) > len(ending):
            base = base[:-len(ending)]
            break
    path = os.path.normpath(base).lstrip("/")
    if path in ("", ".", "..") or path.startswith("../"):
        return None
    return path + suffix


def plan(names, suffix, decompress, new_names):
    """The NAMES that can be done, their outputs, and the others' (number, line)."""
    kept, out_names, refused, first = new_names(), new_names(), [], {}
    for index in range(len(names)):
        name = names.text(index)
        out_name = output_name(name, suffix, decompress)
        earlier = first.setdefault(out_name, index) if out_name is not None else None
        if out_name is None:
            refused.append((index, "%s: leads out of the output directory" % quoted(name)))
        elif earlier != index:
            refused.append((index, "%s: same output as %s"
                            % (quoted(name), quoted(names.text(earlier)))))
        else:
            kept.add(names.name(index))
            out_names.add(os.fsencode(out_name))
    return kept, out_names, refused


def keep(names, out_names, skip, new_names):
    """NAMES and OUT_NAMES without the numbers in SKIP."""
    kept, kept_out = new_names(), new_names()
    for index in range(len(names)):
        if index not in skip:
            kept.add(names.name(index))
            kept_out.add(out_names.name(index))
    return kept, kept_out


def up_to_date(out_dir, names, out_names, indexes=None):
    """NAMES' numbers (of INDEXES) with an output file, reached without links, not older."""
    folders, current = {}, set()
    try:
        for index in range(len(names)) if indexes is None else indexes:
            parts = out_names.text(index).split("/")
            folder = "/".join(parts[:-1])
            if folder not in folders:
                folders[folder] = None
                with suppress(OSError):
                    folders[folder] = open_directory(out_dir, parts[:-1], False)
            if folders[folder] is None:
                continue
            with suppress(OSError):
                made = os.stat(parts[-1], dir_fd=folders[folder], follow_symlinks=False)
                if stat.S_ISREG(made.st_mode) and \
                        made.st_mtime_ns >= os.stat(names.name(index)).st_mtime_ns:
                    current.add(index)
    finally:
        for fd in folders.values():
            if fd is not None:
                os.close(fd)
    return current


def sweep(out_dir, out_names, run_id):
    """Removes what run RUN_ID left below OUT_DIR (a worker lost mid-write)."""
    folders = {tuple(out_names.text(index).split("/")[:-1]) for index in range(len(out_names))}
    remove_temporaries(out_dir, folders, "%s%s-" % (TEMPORARY_PREFIX, run_id))


def write_undone(out_dir, names, nul, run_id):
    """NAMES (NUL-ended with NUL) as OUT_DIR's undone list, whole or not at all: its path."""
    fd = open_directory(out_dir, [], True)
    temporary = "%s%s-undone.tmp" % (TEMPORARY_PREFIX, run_id)
    try:
        out = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW
                      | os.O_CLOEXEC, 0o666, dir_fd=fd)
        with os.fdopen(out, "wb") as stream:
            stream.write(b"".join(os.fsencode(name) + (b"\0" if nul else b"\n") for name in names))
        os.replace(temporary, UNDONE, src_dir_fd=fd, dst_dir_fd=fd)
    except OSError:
        with suppress(OSError):
            os.unlink(temporary, dir_fd=fd)
        raise
    finally:
        os.close(fd)
    return os.path.join(out_dir, UNDONE)


def clear_undone(out_dir, names):
    """Removes the list of undone files when all its names are among NAMES, done."""
    with suppress(OSError):
        fd = open_directory(out_dir, [], False)
        try:
            with os.fdopen(os.open(UNDONE, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                   dir_fd=fd), "rb") as stream:
                data = stream.read()
            left = {name for name in data.split(b"\0" if b"\0" in data else b"\n") if name}
            for index in range(len(names)):
                left.discard(names.name(index))
                if not left:
                    os.unlink(UNDONE, dir_fd=fd)
                    break
        finally:
            os.close(fd)


def not_a_directory(out_dir):
    """The line when OUT_DIR cannot be made a directory, or None."""
    try:
        os.makedirs(out_dir, exist_ok=True)
    except FileExistsError:
        return "%s: %s" % (quoted(out_dir), os.strerror(errno.ENOTDIR))
    except OSError as error:
        return "%s: %s" % (quoted(out_dir), error.strerror or error)
    return None
