"""The window of batches in flight: submitting them, taking their results,
running again what was lost, leaving out workers that cannot do the work,
and handing what is done to the order of output."""

import os
import secrets
import time

from . import batches, ordering, worker
from .cluster import CLEANUP_TIMEOUT, known_workers
from .report import Fatal, Stopped, Terminated

# Batches running or queued on the cluster for each worker thread: one
# running and two ready to start. Finished batches waiting for their turn
# do not count: they are held by the client.
WINDOW_PER_THREAD = 3

# With nothing finished for QUIET_BEFORE_ASKING seconds, the client asks the
# scheduler, which has SCHEDULER_SILENCE seconds to answer before it is taken
# as lost.
QUIET_BEFORE_ASKING = 5
SCHEDULER_SILENCE = 20
# Seconds for one result or one piece of a spooled output, both of which
# come through the scheduler; when one does not come, the scheduler has
# PROBE_TIMEOUT seconds to show it is there. Either way a stopped scheduler
# is said within 30 s.
FETCH_TIMEOUT = 15
PROBE_TIMEOUT = 5
# Runs of a batch that failed or that the engine gave up on (its workers
# died under it again and again) before the batch is reported as failed.
ATTEMPTS = 5


def new_job(args, run_id):
    """What every batch of the run shares, as the workers see it."""
    program = args.program
    if "/" in program:
        program = os.path.abspath(program)
    return {"program": program, "argv0": os.path.basename(program), "cwd": os.getcwd(),
            "out_dir": os.path.abspath(args.out) if args.out is not None else None,
            "decompress": args.decompress, "run": run_id,
            "with_filename": args.with_filename, "null": args.null, "batch": True}


class Run:
    """The batches of one run on the cluster, in flight, held and reported."""

    def __init__(self, engine, client, args, names, out_names, messages, output, spill_dir):
        self.distributed = engine["distributed"]
        self.client = client
        self.args = args
        self.names = names
        self.out_names = out_names
        self.messages = messages
        self.output = output
        self.address = args.scheduler or client.scheduler.address
        self.run_id = secrets.token_hex(6)
        self.job = new_job(args, self.run_id)
        self.unfit = {}          # worker address: why it cannot do the work
        self.batches = []        # {"start", "end"}, cut as they are first submitted
        self.spill_dir = spill_dir
        self.reorder = ordering.Reorder(spill_dir)
        self.running = {}        # key: (batch number, future)
        self.attempts = {}       # batch number: runs lost or given up
        self.retry = []          # batch numbers to submit again
        self.failed = 0
        self.done = 0
        self.last_news = time.monotonic()
        self.workerless_since = None

    def threads(self):
        workers = known_workers(self.client)
        return sum(info.get("nthreads", 1) for address, info in workers.items()
                   if address not in self.unfit) if workers else 0

    # Submitting.

    def cut_next(self):
        start = self.batches[-1]["end"] if self.batches else 0
        if start >= len(self.names):
            return None
        end = batches.cut(self.names, start, self.threads(), self.args.batch)
        self.batches.append({"start": start, "end": end})
        return len(self.batches) - 1

    def submit(self, number):
        attempt = self.attempts.get(number, 0)
        key = "sift-dask-%s-%d-%d-%d" % (self.run_id, number, attempt, len(self.unfit))
        restrict = {}
        if self.unfit:
            fit = [address for address in known_workers(self.client)
                   if address not in self.unfit]
            if fit:
                restrict = {"workers": fit, "allow_other_workers": False}
        bounds = self.batches[number]
        payload = {"names": self.names.block(bounds["start"], bounds["end"]),
                   "outputs": (self.out_names.block(bounds["start"], bounds["end"])
                               if self.out_names is not None else None)}
        # An explicit key and pure=False: the engine neither hashes the
        # arguments nor the function, which it serialises once.
        future = self.client.submit(worker.run_batch, payload, self.job,
                                    key=key, pure=False, **restrict)
        self.running[future.key] = (number, future)

    def fill(self):
        window = WINDOW_PER_THREAD * max(self.threads(), 1)
        while len(self.running) < window:
            if self.retry:
                self.submit(self.retry.pop())
                continue
            number = self.cut_next()
            if number is None:
                return
            self.submit(number)

    # Watching.

    def ask_scheduler(self, seconds, since):
        """Raises Stopped unless the scheduler answers within SECONDS; SINCE
        is when it was last heard from."""
        if self.client.status == "running":
            try:
                self.client.sync(self.client.scheduler.identity, callback_timeout=seconds)
                return
            except Exception:
                pass
        if self.client.status != "running":
            raise Stopped("lost scheduler %s: connection closed" % self.address)
        raise Stopped("lost scheduler %s: no answer for %d s"
                      % (self.address, time.monotonic() - since))

    def check_scheduler(self):
        if self.client.status != "running":
            raise Stopped("lost scheduler %s: connection closed" % self.address)
        now = time.monotonic()
        if now - self.last_news < QUIET_BEFORE_ASKING:
            return
        self.ask_scheduler(SCHEDULER_SILENCE, self.last_news)
        self.last_news = time.monotonic()
        if known_workers(self.client):
            self.workerless_since = None
        elif self.workerless_since is None:
            self.workerless_since = now
        elif now - self.workerless_since > self.args.wait_workers:
            raise Stopped("no worker left on scheduler %s for %g s"
                          % (self.address, self.args.wait_workers))

    def go(self):
        self.fill()
        while self.running or self.retry:
            futures = [future for _, future in self.running.values()]
            try:
                self.distributed.wait(futures, timeout=1, return_when="FIRST_COMPLETED")
            except Exception:
                # A second without news, or futures the engine cancelled:
                # what is done, and the scheduler, are looked at below.
                pass
            finished = [future for future in futures if future.done()]
            if not finished:
                self.check_scheduler()
            for future in finished:
                self.take(future)
                self.last_news = time.monotonic()
            self.report()
            self.fill()
        self.output.flush()

    # Taking results.

    def take(self, future):
        number, _ = self.running.pop(future.key)
        started = time.monotonic()
        value = reason = None
        try:
            if future.status == "finished":
                value = future.result(timeout=FETCH_TIMEOUT)
            else:
                error = future.exception(timeout=FETCH_TIMEOUT)
                reason = "%s: %s" % (type(error).__name__, error)
        except BaseException as error:
            if isinstance(error, (KeyboardInterrupt, Terminated)):
                raise
            reason = "%s: %s" % (type(error).__name__, error)
        try:
            future.release()
        except Exception:
            pass
        if value is None:
            self.ask_scheduler(PROBE_TIMEOUT, started)
            self.again(number, reason)
            return
        if value["unfit"] is not None:
            self.leave_out(value["worker"], value["unfit"], number)
            return
        bounds = self.batches[number]
        count = bounds["end"] - bounds["start"]
        spool = value["spool"]
        if not complete(value, count):
            # Only a result for every file of the batch counts it done.
            self.drop_spool(spool)
            self.again(number, "an incomplete result from %s" % value["worker"])
            return
        for index, why in value["unseen"].items():
            # The worker cannot open a file it failed on: if the client can,
            # the worker lacks the files.
            name = self.names.name(bounds["start"] + index)
            if readable(os.path.join(os.fsencode(self.job["cwd"]), name)):
                self.drop_spool(spool)
                self.leave_out(value["worker"], why, number)
                return
        segments = [value["inline"]]
        if spool is not None:
            local = self.fetch_spool(number, spool)
            if local is None:
                self.ask_scheduler(PROBE_TIMEOUT, started)
                self.again(number, "output lost with its worker")
                return
            segments.append({"path": local, "offset": 0, "length": spool["length"]})
        self.reorder.put(number, {"start": bounds["start"], "end": bounds["end"],
                                  "lengths": value["lengths"], "messages": value["messages"],
                                  "segments": segments})

    def again(self, number, reason):
        self.attempts[number] = self.attempts.get(number, 0) + 1
        if self.attempts[number] >= ATTEMPTS:
            bounds = self.batches[number]
            first, count = self.names.text(bounds["start"]), bounds["end"] - bounds["start"]
            self.messages.say("%s and %d more files: not done: %s" % (first, count - 1, reason)
                              if count > 1 else "%s: not done: %s" % (first, reason))
            self.failed += count
            self.reorder.skip(number)
            return
        self.retry.append(number)

    def leave_out(self, address, why, number):
        if address not in self.unfit:
            self.unfit[address] = why
        workers = known_workers(self.client)
        if not [other for other in workers if other not in self.unfit]:
            raise Fatal(why)
        self.retry.append(number)

    def fetch_spool(self, number, spool):
        """Copies a batch's spooled output from its worker to a file beside
        the client. Returns the local path, or None if it is gone."""
        address, path = spool["worker"], spool["path"]
        local = os.path.join(self.spill_dir, "spool-%d" % number)
        offset = 0
        try:
            with open(local, "wb") as stream:
                while True:
                    answer = self.client.run(worker.read_spool, path, offset, worker.PIECE,
                                             workers=[address], callback_timeout=FETCH_TIMEOUT)
                    piece = answer.get(address)
                    if piece is None:
                        return None
                    if not piece:
                        break
                    stream.write(piece)
                    offset += len(piece)
                    self.last_news = time.monotonic()
        except (KeyboardInterrupt, Terminated):
            raise
        except OSError as error:
            if getattr(error, "filename", None) == local:
                raise Fatal("%s: %s" % (local, error.strerror or error))
            return None
        except BaseException:
            return None
        finally:
            self.drop_spool(spool)
        if offset != spool["length"]:
            return None
        return local

    def drop_spool(self, spool):
        if spool is None:
            return
        try:
            self.client.run(worker.remove_spool, spool["path"], workers=[spool["worker"]],
                            wait=True, callback_timeout=CLEANUP_TIMEOUT)
        except BaseException as error:
            if isinstance(error, (KeyboardInterrupt, Terminated)):
                raise

    # Reporting, in input order.

    def report(self):
        for batch in self.reorder.ready():
            if batch is None:
                continue
            self.write_batch(batch)
            for segment in batch["segments"]:
                if not isinstance(segment, bytes):
                    try:
                        os.unlink(segment["path"])
                    except OSError:
                        pass
            count = batch["end"] - batch["start"]
            self.done += count
            self.messages.advance(count)
        self.output.flush()

    def write_batch(self, batch):
        """The batch's output, in one piece when no file of it failed, and
        each failure said after that file's values."""
        segments, lengths = batch["segments"], batch["lengths"]
        position = 0
        written = 0
        for index in sorted(batch["messages"]):
            end = position + sum(lengths[written:index + 1])
            self.output.segments(segments, position, end - position)
            position, written = end, index + 1
            self.output.flush()
            self.messages.say("%s: %s" % (self.names.text(batch["start"] + index),
                                          batch["messages"][index]))
            self.failed += 1
        self.output.segments(segments, position, sum(lengths[written:]))

    def undone(self):
        """The files without a result, in input order."""
        held = {number for number, (batch, _) in self.reorder.held.items()
                if batch is not None}
        names = []
        for number, bounds in enumerate(self.batches):
            if number < self.reorder.next:
                continue
            if number in held and self.job["out_dir"] is not None:
                continue
            names.extend(range(bounds["start"], bounds["end"]))
        cut = self.batches[-1]["end"] if self.batches else 0
        names.extend(range(cut, len(self.names)))
        return [self.names.text(index) for index in names]

    def stop_workers(self):
        """Ends the programs this run started, on every worker."""
        try:
            self.client.run(worker.stop_run, self.run_id, callback_timeout=CLEANUP_TIMEOUT,
                            on_error="ignore")
        except BaseException:
            pass


def complete(value, count):
    """Whether a batch result holds exactly one entry a file and all of its
    output."""
    try:
        spooled = value["spool"]["length"] if value["spool"] is not None else 0
        return (len(value["lengths"]) == count and len(value["kinds"]) == count
                and sum(value["lengths"]) == len(value["inline"]) + spooled
                and all(0 <= index < count for index in value["messages"]))
    except (KeyError, TypeError):
        return False


def readable(path):
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
        return True
    except OSError:
        return False
