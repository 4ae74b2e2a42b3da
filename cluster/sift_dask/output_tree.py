"""The output directory as a worker and the client reach into it: each
directory below the top opened without following a symbolic link, the
run's temporary files made beside the outputs and removed.

Worker side: it imports nothing of the client's modules.
"""

import errno
import os
import stat

# The start of every temporary file of a run: PREFIX RUN-ID "-"; the batch
# program's go on with "b" and its process number.
TEMPORARY_PREFIX = ".sift-dask-"


def open_directory(top, parts, create):
    """A descriptor of the directory TOP/PARTS..., each part below TOP opened
    without following a symbolic link (and made when CREATE). Raises OSError
    whose filename is the part in the way."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    path = top
    try:
        for part in parts:
            path = os.path.join(path, part)
            if create:
                try:
                    os.mkdir(part, 0o777, dir_fd=fd)
                except FileExistsError:
                    pass
            try:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=fd)
            except OSError as error:
                if error.errno in (errno.ELOOP, errno.ENOTDIR):
                    try:
                        if stat.S_ISLNK(os.stat(part, dir_fd=fd, follow_symlinks=False).st_mode):
                            raise OSError(error.errno, "a symbolic link; not written through",
                                          path) from None
                    except FileNotFoundError:
                        pass
                raise OSError(error.errno, error.strerror, path) from None
            os.close(fd)
            fd = inner
        return fd
    except BaseException:
        os.close(fd)
        raise


def output_directory(out_dir, out_name, dir_cache):
    """A descriptor of the directory of the output OUT_NAME below OUT_DIR,
    made if missing, kept in DIR_CACHE (by its name below OUT_DIR) for the
    batch's next outputs; the caller closes those."""
    parts = out_name.split("/")
    key = "/".join(parts[:-1])
    dir_fd = dir_cache.get(key)
    if dir_fd is None:
        dir_fd = open_directory(out_dir, parts[:-1], True)
        dir_cache[key] = dir_fd
    return dir_fd


def open_temporary(dir_fd, run_id, counter):
    """A new file with a short name of this run in the directory DIR_FD:
    its descriptor and name. COUNTER, a list of one number, counts the
    batch's temporary files."""
    while True:
        counter[0] += 1
        name = "%s%s-%d.tmp" % (TEMPORARY_PREFIX, run_id, counter[0])
        try:
            return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                           0o666, dir_fd=dir_fd), name
        except FileExistsError:
            continue


def remove_temporaries(out_dir, folders, prefix):
    """Removes the files named PREFIX... in each of FOLDERS (tuples of
    parts) below OUT_DIR; what cannot be opened or removed is left."""
    for parts in folders:
        try:
            fd = open_directory(out_dir, list(parts), False)
        except OSError:
            continue
        try:
            for entry in os.scandir(fd):
                if entry.name.startswith(prefix):
                    try:
                        os.unlink(entry.name, dir_fd=fd)
                    except OSError:
                        pass
        except OSError:
            pass
        finally:
            os.close(fd)
