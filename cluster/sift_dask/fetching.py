"""Results fetched from the workers that hold them, through the engine's
public calls: the holders asked of the scheduler for all waiting results
at once, then one call on each holder that takes every result it holds of
those asked for, earliest first, as far as a call's budget goes.

A call a worker, so that a slow link holds up only its own results; at
most CALLS calls at once, each bringing at most worker.INLINE_BYTES of
output in memory, so that what the client holds of results on their way
does not grow with the workers. A result's spool file, if any, is copied
to the client a piece at a time by the call that brought the result."""

import concurrent.futures
import threading
import time

from . import worker

# Calls at once, each on its own worker. One call costs about 10 ms
# whatever it brings (relayed by the scheduler, on a new connection).
CALLS = 6
# What one call on a worker brings: one result and FIRST_PIECE bytes of
# output at first; four times as much after each call that came within
# QUICK seconds or at FAST bytes a second, up to KEYS_A_CALL results and
# worker.INLINE_BYTES; the first again after one that came slower than
# SLOW bytes a second. The rest of a result's output, and its spool file,
# come in pieces paced alike, up to worker.PIECE. So a slow link carries a
# small piece at a time, and what it still carries of a fetch given up on
# (its batch taken from a copy) holds up little after it. A call on a busy
# scheduler may take longer than QUICK: going back to the first on that
# cost 200,000 short pages on 12 workers a tenth of their time.
KEYS_A_CALL = 64
QUICK = 0.25
FAST = 8 << 20
SLOW = 1 << 20
FIRST_PIECE = 256 << 10
GROWTH = 4
# Times a result is looked for on the workers the scheduler says hold it,
# ASK_AGAIN seconds apart: a retiring worker hands its results on to
# another as it goes.
ASKS = 5
ASK_AGAIN = 0.2


class Fetcher:
    def __init__(self, client):
        self.client = client
        self.changed = threading.Condition()
        self.waiting = []        # {"future", "local", "progress", "done", "holder", "asks", "after"}
        self.busy = set()        # the workers with a call in flight
        self.pace = {}           # worker: {"keys", "bytes"} of its next call
        self.piece = {}          # worker: bytes asked for in its next piece
        self.closing = False
        threading.Thread(target=self._dispatch, name="sift-dask-fetch", daemon=True).start()

    def fetch(self, future, local, progress):
        """The result of the finished FUTURE, with its spool file copied to
        LOCAL: a concurrent future of [the result], or [] when it could not
        be had. PROGRESS["at"] is set whenever results come, for as long as
        this one waits its turn or its pieces come. Cancelling it drops it."""
        done = concurrent.futures.Future()
        with self.changed:
            self.waiting.append({"future": future, "local": local, "progress": progress,
                                 "done": done, "holder": None, "asks": 0, "after": 0.0})
            self.changed.notify()
        return done

    def close(self):
        with self.changed:
            self.closing = True
            self.changed.notify()

    def _dispatch(self):
        while True:
            with self.changed:
                self.waiting = [entry for entry in self.waiting if not entry["done"].cancelled()]
                if self.closing:
                    return
                unknown = [entry for entry in self.waiting
                           if entry["holder"] is None and entry["after"] <= time.monotonic()]
            if unknown:
                self._find_holders(unknown)
            with self.changed:
                started = self._start_calls()
                if not started and not self.closing:
                    later = [entry["after"] for entry in self.waiting if entry["holder"] is None]
                    pause = max(0.0, min(later) - time.monotonic()) if later else None
                    if pause is None or pause > 0:
                        self.changed.wait(pause)

    def _find_holders(self, entries):
        """Asks the scheduler, in one call, which workers hold ENTRIES'
        results; those held nowhere are asked again a while later, or given
        up as not to be had."""
        try:
            holders = self.client.who_has([entry["future"] for entry in entries])
        except Exception:
            holders = {}
        now = time.monotonic()
        with self.changed:
            for entry in entries:
                held = list(holders.get(entry["future"].key, ()))
                if held and entry["future"].status == "finished":
                    entry["holder"] = held[0]
                else:
                    self._ask_again(entry, now)

    def _ask_again(self, entry, now):
        entry["holder"] = None
        entry["asks"] += 1
        entry["after"] = now + ASK_AGAIN
        if entry["asks"] >= ASKS or entry["future"].status != "finished":
            self._give(entry, [])

    def _start_calls(self):
        """Starts calls on the idle holders of the earliest results waiting,
        up to CALLS at once. Called with the lock held."""
        started = False
        while len(self.busy) < CALLS:
            ready = [entry for entry in self.waiting
                     if entry["holder"] is not None and entry["holder"] not in self.busy]
            if not ready:
                break
            holder = ready[0]["holder"]
            entries = [entry for entry in ready
                       if entry["holder"] == holder][:self._pace(holder)["keys"]]
            for entry in entries:
                self.waiting.remove(entry)
                entry["progress"]["at"] = time.monotonic()
            self.busy.add(holder)
            threading.Thread(target=self._call, args=(holder, entries), daemon=True,
                             name="sift-dask-fetch-call").start()
            started = True
        return started

    def _pace(self, holder):
        return self.pace.setdefault(holder, {"keys": 1, "bytes": FIRST_PIECE})

    def _paced(self, holder, started, length):
        """Sets the pace of HOLDER's next call after one that brought LENGTH
        bytes since STARTED."""
        pace = self._pace(holder)
        pace.update(keys=paced(pace["keys"], 1, KEYS_A_CALL, started, length),
                    bytes=paced(pace["bytes"], FIRST_PIECE, worker.INLINE_BYTES, started, length))

    def _call(self, holder, entries):
        keys = [entry["future"].key for entry in entries]
        started = time.monotonic()
        try:
            answer = self.client.run(worker.take_results, keys, self._pace(holder)["bytes"],
                                     workers=[holder], on_error="return").get(holder)
        except Exception as error:
            answer = error
        taken = answer.get("results", {}) if isinstance(answer, dict) else {}
        with self.changed:
            self._paced(holder, started,
                        sum(len(value.get("inline", b"")) for value in taken.values()
                            if isinstance(value, dict)))
        missing = set(answer.get("missing", ())) if isinstance(answer, dict) else set(keys)
        for entry in entries:
            key = entry["future"].key
            if key in taken:
                self._take(entry, taken[key], holder)
        now = time.monotonic()
        with self.changed:
            self.busy.discard(holder)
            for entry in self.waiting:
                # Results come: those waiting their turn are not stalled.
                entry["progress"]["at"] = now
            later = []
            for entry in entries:
                key = entry["future"].key
                if key in missing:
                    self._ask_again(entry, now)
                elif key not in taken:
                    later.append(entry)
            # Past the call's budget: first in line for the next one.
            self.waiting[:0] = later
            self.changed.notify()

    def _take(self, entry, value, holder):
        if not isinstance(value, dict):
            return self._give(entry, [])
        if value.get("rest"):
            # Its output past the call's budget, in pieces.
            pieces = [value["inline"]]
            for piece in self._pieces(holder, worker.read_inline, entry, entry["future"].key,
                                      len(value["inline"]), value["rest"]):
                pieces.append(piece)
            value["inline"] = b"".join(pieces)
            if len(value["inline"]) != value.pop("rest"):
                return self._give(entry, [])
        spool = value.get("spool")
        if spool is not None:
            value["spool"] = dict(spool, **self._copy_spool(spool, entry))
        self._give(entry, [value])

    def _pieces(self, address, function, entry, source, offset, length):
        """Yields the bytes OFFSET to LENGTH of SOURCE on the worker ADDRESS,
        each piece read by FUNCTION(SOURCE, OFFSET, SIZE, LENGTH) there, until
        they end or the fetch is given up on."""
        while offset < length and not entry["done"].cancelled():
            size = self.piece.get(address, FIRST_PIECE)
            asked = time.monotonic()
            answer = self.client.run(function, source, offset, size, length,
                                     workers=[address], on_error="return")
            piece = answer.get(address)
            if not isinstance(piece, bytes) or not piece:
                return
            self.piece[address] = paced(size, FIRST_PIECE, worker.PIECE, asked, len(piece))
            offset += len(piece)
            entry["progress"]["at"] = time.monotonic()
            yield piece

    def _give(self, entry, value):
        try:
            entry["done"].set_result(value)
        except concurrent.futures.InvalidStateError:
            # Cancelled meanwhile: its copy of a spool goes too.
            spool = value[0].get("spool") if value and isinstance(value[0], dict) else None
            if spool is not None and spool.get("local"):
                worker.remove_spool(spool["local"])

    def _copy_spool(self, spool, entry):
        """Copies the spool file SPOOL of a worker to ENTRY's local file, a
        piece at a time, and removes it there: {"local": the copy, or None
        when it is gone or the fetch cancelled}, or {"failure"} when the copy
        cannot be written."""
        address, path, length = spool["worker"], spool["path"], spool["length"]
        local = entry["local"]
        offset = 0
        try:
            with open(local, "wb") as stream:
                # The last piece's call removes the file on the worker.
                for piece in self._pieces(address, worker.read_spool, entry, path, 0, length):
                    stream.write(piece)
                    offset += len(piece)
        except OSError as error:
            return {"local": None, "failure": "%s: %s" % (local, error.strerror or error)}
        finally:
            if offset < length:
                try:
                    self.client.run(worker.remove_spool, path, workers=[address],
                                    on_error="ignore")
                except Exception:
                    pass
        return {"local": local if offset == length else None}


def paced(size, first, top, started, length):
    """The size of the next call or piece after one of SIZE that brought
    LENGTH bytes since STARTED: larger, up to TOP, when they came quickly;
    FIRST when they came slowly; else SIZE."""
    seconds = time.monotonic() - started
    if seconds < QUICK or length >= FAST * seconds:
        return min(GROWTH * size, top)
    if length < SLOW * seconds:
        return first
    return size
