"""Results fetched from the workers that hold them by the engine's direct
transfer (the client is made with direct_to_workers): no byte of output
crosses the scheduler. A result carries its output when it is small; a
larger one stays in a spool file on its worker, streamed here in pieces by
small tasks pinned to that worker, a few in flight."""

import collections
import secrets

from . import task

# Seconds for a result or one piece to come, until fetches are timed
# (schedule.fetch_deadline). A stopped scheduler is said sooner
# (engine.ASK_TIMEOUT).
FETCH_TIMEOUT = 15
PIECE = task.INLINE_BYTES
IN_FLIGHT = 4


def fetch(client, future, local, timeout=None):
    """The result of the finished FUTURE, its spool file copied to LOCAL:
    the spool's {"local": the copy, or None when it did not come} or
    {"failure"} when it could not be written here."""
    timeout = timeout or FETCH_TIMEOUT
    value = future.result(timeout=timeout)
    spool = value.get("spool")
    if spool is not None:
        value["spool"] = dict(spool, **copy_spool(client, value["worker"], spool, local, timeout))
    return value


def copy_spool(client, holder, spool, local, timeout):
    length = spool["length"]
    offsets = collections.deque(range(0, length, PIECE))
    pieces = collections.deque()
    try:
        out = open(local, "wb")
    except OSError as error:
        return {"local": None, "failure": "%s: %s" % (local, error.strerror or error)}
    with out:
        try:
            while offsets or pieces:
                while offsets and len(pieces) < IN_FLIGHT:
                    offset = offsets.popleft()
                    # Bound to the holder: the engine's stealing moves a loose
                    # task to a worker it sees idle, a stopped one too.
                    pieces.append(client.submit(
                        task.read_piece, holder, spool["path"], offset, min(PIECE, length - offset),
                        key="sift-dask-piece-%s" % secrets.token_hex(8), pure=False,
                        workers=[holder], allow_other_workers=False))
                piece = pieces.popleft()
                try:
                    data = piece.result(timeout=timeout)
                finally:
                    piece.release()
                try:
                    out.write(data)
                except OSError as error:
                    return {"local": None, "failure": "%s: %s" % (local, error.strerror or error)}
        except Exception:
            return {"local": None}
        finally:
            for piece in pieces:
                piece.release()
        return {"local": local if out.tell() == length else None}
