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
# The module the tasks and the calls on workers come from; its digest
# names the zip sent.
ENTRY = "worker.py"
# The engine unpickles task graphs on the scheduler, which must then
# import the tasks' functions, since 2023.4.0; upload_file reaches it too.
SCHEDULER_IMPORTS_SINCE = (2023, 4)


def scheduler_imports(version):
    try:
        return tuple(int(part) for part in version.split(".")[:2]) >= SCHEDULER_IMPORTS_SINCE
    except ValueError:
        return True


def _modules():
    """The names of the package's modules, as the client has them."""
    here = os.path.dirname(os.path.abspath(__file__))
    return sorted(name for name in os.listdir(here) if name.endswith(".py"))


def _prober():
    """The function that tells what a host has of the package: the digest
    of its modules NAMES, or None where one is missing. Made here, inside a
    function, so that the engine sends its code whole rather than a
    reference to this module, which the host may not have."""
    def probe(package, names):
        import hashlib
        import pkgutil
        digest = hashlib.sha256()
        for name in names:
            try:
                data = pkgutil.get_data(package, name)
            except Exception:
                return None
            if data is None:
                return None
            digest.update(b"%s\0%d\0" % (name.encode(), len(data)))
            digest.update(data)
        return digest.hexdigest()
    return probe


def send(distributed, client, address, call):
    """Sends the package where it cannot be imported, or is another
    version of it (any of its modules differs): one line saying what went
    where, or None. CALL(function, *args, **options) makes a call of the
    engine's, with a time limit. Asked of the scheduler only where it
    imports the tasks' functions."""
    probe, names = _prober(), _modules()
    expected = probe(PACKAGE, names)
    answers = call(client.run, probe, PACKAGE, names, on_error="return")
    lacking = [where for where, answer in answers.items() if answer != expected]
    scheduler = scheduler_imports(distributed.__version__)
    scheduler_lacks = False
    if scheduler:
        try:
            scheduler_lacks = call(client.run_on_scheduler, probe, PACKAGE, names) != expected
        except TimeoutError:
            raise
        except Exception:
            scheduler_lacks = True
    if not lacking and not scheduler_lacks:
        return None
    folder = tempfile.mkdtemp(prefix="sift-dask-package-")
    try:
        entry = pkgutil.get_data(PACKAGE, ENTRY)
        path = os.path.join(folder, "%s-%s.zip" % (PACKAGE, hashlib.sha256(entry).hexdigest()[:12]))
        size = write_zip(path)
        try:
            call(client.upload_file, path)
        except TimeoutError:
            raise
        except Exception:
            # A worker that left as it was sent the package fails the
            # sending; it stands if the workers left have it.
            answers = call(client.run, probe, PACKAGE, names, on_error="return")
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
        for name in _modules():
            archive.write(os.path.join(here, name), "%s/%s" % (PACKAGE, name))
    return os.path.getsize(path)
