"""This package on the scheduler and the workers: hosts that have the
engine and the programs but not sift-dask are sent it, as a zip the
engine's upload_file puts on their path, and so are workers that join
later (the engine keeps it for them)."""

import hashlib
import os
import pkgutil
import tempfile
import zipfile

PACKAGE = __name__.rpartition(".")[0]
# What a host must have of the package: the module the tasks and the calls
# on workers come from; it imports nothing else of it.
PROBE = "worker.py"
# The engine unpickles task graphs on the scheduler, which must then
# import the tasks' functions, since 2023.4.0; upload_file reaches it too.
SCHEDULER_IMPORTS_SINCE = (2023, 4)


def scheduler_imports(version):
    try:
        return tuple(int(part) for part in version.split(".")[:2]) >= SCHEDULER_IMPORTS_SINCE
    except ValueError:
        return True


def send(distributed, client, address, call):
    """Sends the package where it cannot be imported, or is another
    version of it: one line saying what went where, or None. CALL(function,
    *args, **options) makes a call of the engine's, with a time limit.
    Asked of the scheduler only where it imports the tasks' functions."""
    expected = pkgutil.get_data(PACKAGE, PROBE)
    answers = call(client.run, pkgutil.get_data, PACKAGE, PROBE, on_error="return")
    lacking = [where for where, answer in answers.items() if answer != expected]
    scheduler = scheduler_imports(distributed.__version__)
    scheduler_lacks = False
    if scheduler:
        try:
            scheduler_lacks = call(client.run_on_scheduler, pkgutil.get_data, PACKAGE,
                                   PROBE) != expected
        except TimeoutError:
            raise
        except Exception:
            scheduler_lacks = True
    if not lacking and not scheduler_lacks:
        return None
    folder = tempfile.mkdtemp(prefix="sift-dask-package-")
    try:
        path = os.path.join(folder, "%s-%s.zip"
                            % (PACKAGE, hashlib.sha256(expected).hexdigest()[:12]))
        size = write_zip(path)
        try:
            call(client.upload_file, path)
        except TimeoutError:
            raise
        except Exception:
            # A worker that left as it was sent the package fails the
            # sending; it stands if the workers left have it.
            answers = call(client.run, pkgutil.get_data, PACKAGE, PROBE, on_error="return")
            if any(answer != expected for answer in answers.values()):
                raise
    finally:
        for entry in os.listdir(folder):
            os.unlink(os.path.join(folder, entry))
        os.rmdir(folder)
    missing = ["%d of %d workers" % (len(lacking), len(answers))] if lacking else []
    if scheduler_lacks:
        missing.insert(0, "the scheduler")
    return ("sent %s (%d KiB) to the %s of %s, and to workers that join: it could not "
            "be imported on %s" % (PACKAGE, (size + 1023) // 1024,
                                   "scheduler and workers" if scheduler else "workers",
                                   address, " and ".join(missing)))


def write_zip(path):
    """The package's modules, in a zip at PATH: its size."""
    here = os.path.dirname(os.path.abspath(__file__))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(os.listdir(here)):
            if name.endswith(".py"):
                archive.write(os.path.join(here, name), "%s/%s" % (PACKAGE, name))
    return os.path.getsize(path)
