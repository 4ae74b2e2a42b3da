"""The window of batches in flight: submitting them, taking their results,
running again what was lost, leaving out workers that cannot do the work,
and handing what is done to the order of output."""

import concurrent.futures
import os
import secrets
import threading
import time

from . import batches, faults, ordering, results, stragglers, watch, worker
from .backups import Backups, quietly
from .cluster import CLEANUP_TIMEOUT, known_workers
from .report import Fatal, Stopped, Terminated

# Batches running or queued on the cluster for each worker thread: one
# running and two ready to start; and WAITING more besides, so that the
# scheduler sees work waiting and an adaptive cluster grows (its target is
# the tasks' expected time over 5 s; 2022.12 takes 0.5 s for each task
# queued). More would keep a cluster of short batches from shrinking. A
# batch submitted costs the client only its key. Finished batches waiting
# for their turn do not count: they are held by the client.
WINDOW_PER_THREAD = 3
WAITING = 16
# Results handed to the engine to fetch at once, the earliest batches
# first. It takes those of one worker in one call, so more waiting means
# fewer calls: over 1,000 batches on 12 workers, 64 took 6.0 s where 16
# took 8.4 to 9.2 s. What they hold in memory is bounded there.
FETCHES = 64

# Seconds for one result or one piece of a spooled output, both of which
# come through the scheduler; when one does not come, the scheduler has
# watch.PROBE_TIMEOUT seconds to show it is there. Either way a stopped
# scheduler is said within 30 s.
FETCH_TIMEOUT = 15
# Seconds between looks when nothing is in flight to wake the run (batches
# waiting for a worker to take them).
IDLE_POLL = 0.01
# Seconds the end of a run waits for the workers to say they have ended
# what it left.
END_WAIT = 0.5
# Runs of a batch that failed or that the engine gave up on (its workers
# died under it again and again) before the batch is reported as failed.
ATTEMPTS = 5


class Batch:
    """A batch of the run, names START to END: its PLAN once it failed
    (see faults.settle); its COPIES in flight by key, each {"key",
    "future", "files" (the numbers in the batch of those it was given),
    "allowed" (the workers it is bound to, or None), "state": "running",
    "unfetched" (done on its worker) or "fetching" (its result on its way
    in the background: one slow link holds up nothing else), "handle"
    (the fetch), "since", "progress" ({"at": when a piece last came})};
    its runs lost or given up; whether it is DONE."""

    def __init__(self, number, bounds):
        self.number, self.start, self.end = number, bounds["start"], bounds["end"]
        self.plan = None
        self.copies = {}
        self.attempts = 0
        self.done = False


class Run:
    """The batches of one run on the cluster, in flight, held and reported."""

    def __init__(self, engine, client, args, names, out_names, messages, output, spill_dir):
        self.client = client
        self.args = args
        self.names = names
        self.out_names = out_names
        self.messages = messages
        self.output = output
        self.spill_dir = spill_dir
        self.watch = watch.Watch(client, args.scheduler or client.address, args.wait_workers)
        self.run_id = secrets.token_hex(6)
        self.job = batches.job(args, self.run_id)
        # One machine: nowhere else to run a batch, so one that keeps
        # failing stops the run, with the files not done listed.
        self.one_machine = args.scheduler is None
        self.faults = faults.Faults()
        self.stragglers = stragglers.Stragglers()
        self.reorder = ordering.Reorder(spill_dir)
        self.batches = []        # the records, cut when the first is submitted
        self.next_submit = 0
        self.out = {}            # batch number: its record, while a copy is in flight
        self.retry = []          # records to submit again
        self.serial = 0
        self.backups = Backups(self)
        # Set as a copy ends, a result comes or the workers answer, so that
        # the run takes each at once rather than at its next look.
        self.news = threading.Event()
        self.failed = 0
        self.done = 0

    def go(self):
        self.fill()
        while self.out or self.retry:
            # At least once a second, to watch the scheduler and the
            # results slow to come.
            self.news.wait(1 if self.count("running", "fetching") else IDLE_POLL)
            self.news.clear()
            # What happened: copies ended, results come or overdue, the
            # workers' answers to what runs.
            self.take_ended()
            self.start_fetches()
            self.take_fetched(time.monotonic())
            answers = self.backups.answers(time.monotonic())
            # What follows.
            self.report()
            self.replace_stranded()
            self.fill()
            self.backups.back_up(time.monotonic(), answers)
        self.output.flush()
        self.say_faults()
        # Copies that lost, and their spool files, end with the run. They
        # were stopped as they lost, so every worker is asked without
        # waiting long for one slow to answer.
        try:
            concurrent.futures.wait(
                [self.client.run_in_background(worker.stop_run, self.run_id)], timeout=END_WAIT)
        except Exception:
            pass

    def tell(self, _):
        self.news.set()

    def in_flight(self, *states):
        return [(batch, copy) for batch in list(self.out.values())
                for copy in list(batch.copies.values()) if copy["state"] in states]

    def count(self, *states):
        return len(self.in_flight(*states))

    def workers(self):
        return list(known_workers(self.client))

    def threads(self):
        return sum(info.get("nthreads", 1) for address, info in known_workers(self.client).items()
                   if not self.faults.unfit(address))

    # Submitting.

    def fill(self):
        if not self.batches:
            # All at once, before any batch runs: the client's stats are
            # cheap while no worker thread competes for the interpreter.
            cuts = batches.cut_all(self.names, self.threads(), self.args.batch)
            self.batches = [Batch(number, bounds) for number, bounds in enumerate(cuts)]
        room = WINDOW_PER_THREAD * max(self.threads(), 1) + WAITING \
            - self.count("running", "unfetched")
        todo = [self.retry.pop() for _ in range(min(room, len(self.retry)))]
        more = max(0, min(room - len(todo), len(self.batches) - self.next_submit))
        todo += self.batches[self.next_submit:self.next_submit + more]
        self.next_submit += more
        if todo:
            self.submit(todo)

    def submit(self, records, only=None):
        """Hands batches RECORDS to the engine: those that never failed in
        one call, the others, and copies for the workers ONLY, one by one.
        An explicit key and pure=False: the engine hashes neither the
        arguments nor the function, which it serialises once."""
        plain = [batch for batch in records if batch.plan is None and only is None]
        for batch in records:
            if batch.plan is not None or only is not None:
                payload, files = self.payload(batch)
                where = self.placement(batch, only)
                self.track(batch, self.client.submit(worker.run_batch, payload, self.job,
                                                     key=payload["task"], pure=False, **where),
                           files, where)
        if plain:
            payloads = [self.payload(batch) for batch in plain]
            where = self.placement(None, None)
            futures = self.client.map(worker.run_batch, [payload for payload, _ in payloads],
                                      job=self.job, pure=False, **where,
                                      key=[payload["task"] for payload, _ in payloads])
            for batch, future, (_, files) in zip(plain, futures, payloads):
                self.track(batch, future, files, where)

    def placement(self, batch, only):
        """Where a copy of BATCH (None: of any that never failed) may run."""
        workers = self.workers()
        untried = self.faults.untried(batch.number, workers) if batch is not None else []
        return faults.placement(workers, self.faults.fit(workers), untried, only)

    def payload(self, batch):
        self.serial += 1
        key = "sift-dask-%s-%d-%d" % (self.run_id, batch.number, self.serial)
        return batches.payload(self.names, self.out_names, batch.start, batch.end,
                               batch.plan or {"own": {}, "by_file": False}, key)

    def track(self, batch, future, files, where):
        strict = where.get("allow_other_workers") is False
        batch.copies[future.key] = {
            "key": future.key, "future": future, "files": files, "state": "running",
            "allowed": set(where["workers"]) if strict else None,
            "handle": None, "since": None, "progress": None}
        self.out[batch.number] = batch
        future.add_done_callback(self.tell)

    def drop(self, batch, copy):
        batch.copies.pop(copy["key"], None)
        if not batch.copies:
            self.out.pop(batch.number, None)

    def replace_stranded(self):
        """Copies bound to workers that have all gone would wait for them
        for ever: each is given up and its batch submitted again."""
        present = set(self.workers())
        for batch, copy in self.in_flight("running"):
            if copy["allowed"] is not None and not copy["allowed"] & present:
                self.drop(batch, copy)
                quietly(copy["future"].cancel)
                self.lost(batch, "its workers were lost")

    # Taking results.

    def take_ended(self):
        """Copies ended on their workers: a result to fetch, or an error."""
        ended = [(batch, copy) for batch, copy in self.in_flight("running")
                 if copy["future"].done()]
        if not ended and not self.count("fetching"):
            self.watch.check()
        for batch, copy in ended:
            if copy["future"].status == "finished":
                copy["state"] = "unfetched"
            elif copy["key"] in batch.copies:
                self.take(batch, copy)
            self.watch.news()

    def start_fetches(self):
        """Fetches results done on their workers, up to FETCHES at once,
        the earliest batches first: those the output waits for."""
        room = max(0, FETCHES - self.count("fetching"))
        for _, copy in sorted(self.in_flight("unfetched"), key=lambda pair: pair[0].number)[:room]:
            progress = {"at": time.monotonic()}
            local = os.path.join(self.spill_dir, "spool-%s" % copy["key"])
            copy.update(state="fetching", since=progress["at"], progress=progress,
                        handle=self.client.fetch(copy["future"], local, progress))
            copy["handle"].add_done_callback(self.tell)

    def take_fetched(self, now):
        """Takes the results that have come, and gives up on those that
        took longer than FETCH_TIMEOUT."""
        for batch, copy in self.in_flight("fetching"):
            handle = copy["handle"]
            if copy["key"] not in batch.copies or \
                    (not handle.done() and now - copy["progress"]["at"] < FETCH_TIMEOUT):
                # Coming, or stopped as a copy of a batch just taken.
                continue
            value, reason = None, "its result did not come in %d s" % FETCH_TIMEOUT
            if handle.done():
                reason = "its result could not be fetched"
                try:
                    values = handle.result()
                    value = values[0] if len(values) == 1 else None
                    if value is not None:
                        self.stragglers.fetched(now - copy["since"])
                except Exception as error:
                    reason = "%s: %s" % (type(error).__name__, error)
            else:
                handle.cancel()
            self.take(batch, copy, value, reason)
            self.watch.news()

    def take(self, batch, copy, value=None, reason=None):
        """The result VALUE of COPY of BATCH, or, without it, what went
        wrong: REASON, or the future's error."""
        self.drop(batch, copy)
        started = time.monotonic()
        if value is None and reason is None:
            reason = error_of(copy["future"])
        quietly(copy["future"].release)
        if value is None:
            seen = {"lost": reason, "gone": True}
        else:
            seen = results.verdict(value, copy["files"]) or self.files_fault(batch, value, copy)
            if not seen and not batch.done:
                seen = results.finished(value, copy["files"], batch.start, batch.end, batch.plan)
        if "fatal" in seen:
            raise Fatal(seen["fatal"])
        if "batch" in seen:
            self.reorder.put(batch.number, seen["batch"])
            batch.done = True
            self.stragglers.done(value.get("seconds", 0.0))
            self.faults.done(batch.number, value["worker"], self.workers())
            self.backups.stop_copies(batch)
            return self.say_faults()
        if value is not None:
            self.drop_spool(value.get("spool"))
        if "fault" in seen:
            self.fault(batch, value["worker"], seen["fault"])
        elif "lost" in seen:
            if seen.get("gone"):
                # Its worker may be gone with the scheduler.
                self.watch.ask(watch.PROBE_TIMEOUT, started)
            self.lost(batch, seen["lost"])

    def files_fault(self, batch, value, copy):
        """{"fault"} when result VALUE of COPY of BATCH shows a failure of
        its files that may be the worker's, else {}: a file the worker
        cannot open and the client can (the worker lacks the files), or a
        failure the client cannot see for itself, until a second witness
        fails the file the same way (then it is the file's)."""
        where, files = value["worker"], copy["files"]
        for index, why in value["unseen"].items():
            if readable(self.path(batch.start + files[index])):
                return {"fault": {"certain": True, "reason": why, "file": None,
                                  "same": why.replace(" on " + where, "")}}
        for index, message in value["messages"].items():
            path = self.path(batch.start + files[index])
            if index in value["unseen"] or not readable(path) or os.path.isdir(path):
                # It fails for the client too.
                continue
            if not self.faults.seen_elsewhere(batch.number, where, files[index], message,
                                              self.workers()) \
                    and self.faults.untried(batch.number, self.workers(), where):
                return {"fault": {"same": message, "file": files[index]}}
        return {}

    def path(self, index):
        return os.path.join(os.fsencode(self.job["cwd"]), self.names.name(index))

    def lost(self, batch, reason):
        """A copy of BATCH ended without a result: run it again, unless
        another copy is still out."""
        if not batch.copies:
            self.again(batch, reason)

    def fault(self, batch, where, failure):
        """BATCH failed on worker WHERE for what may be a reason of that
        worker or its host: it is done again elsewhere, or with a file's
        failure taken as the file's own (see faults.py)."""
        failure.setdefault("reason", "%s on %s" % (failure["same"], where))
        workers = self.workers()
        decision = self.faults.failed(batch.number, where, failure, workers)
        batch.plan, another_way = faults.settle(batch.plan, decision)
        if another_way:
            batch.attempts = 0
        line = faults.hopeless(failure, where, self.faults.fit(workers), self.faults.reason(where))
        if line is not None:
            raise Fatal(line)
        if not batch.done:
            self.lost(batch, failure["reason"])

    def again(self, batch, reason):
        batch.attempts += 1
        if batch.attempts < ATTEMPTS:
            self.retry.append(batch)
            return
        first = worker.quoted(self.names.text(batch.start))
        count = batch.end - batch.start
        line = ("%s and %d more files: not done: %s" % (first, count - 1, reason)
                if count > 1 else "%s: not done: %s" % (first, reason))
        if self.one_machine:
            # Nowhere else to run it: the run stops, with what was done
            # counted and the rest listed.
            raise Stopped(line)
        self.messages.say(line)
        self.failed += count
        self.reorder.skip(batch.number)

    def drop_spool(self, spool):
        """Removes a result's spool file: the copy beside the client when it
        came, or the worker's, in the background."""
        if spool is not None and "local" not in spool and "failure" not in spool:
            quietly(lambda: self.client.run_in_background(
                worker.remove_spool, spool["path"], workers=[spool["worker"]]))
        elif spool is not None and spool.get("local"):
            worker.remove_spool(spool["local"])

    def say_faults(self):
        for line in self.faults.take_lines():
            self.messages.say(line)

    # Reporting, in input order.

    def report(self):
        for batch in self.reorder.ready():
            if batch is None:
                continue
            self.output.write_batch(batch, lambda index, message, start=batch["start"]:
                                    self.say_failure(start + index, message))
            for segment in batch["segments"]:
                if not isinstance(segment, bytes):
                    worker.remove_spool(segment["path"])
            count = batch["end"] - batch["start"]
            self.done += count
            self.messages.advance(count)
        self.output.flush()

    def say_failure(self, index, message):
        self.messages.say("%s: %s" % (worker.quoted(self.names.text(index)), message))
        self.failed += 1

    def undone(self):
        """The numbers of the files without a result, in input order."""
        # With --out, a batch held for its turn has its outputs in place.
        held = {number for number, (batch, _) in self.reorder.held.items()
                if batch is not None and self.job["out_dir"] is not None}
        return ordering.undone(self.batches, len(self.names), self.reorder.next, held)

    def stop_workers(self):
        """Ends the programs this run started, on every worker."""
        try:
            self.client.run(worker.stop_run, self.run_id, timeout=CLEANUP_TIMEOUT,
                            on_error="ignore")
        except BaseException:
            pass


def error_of(future):
    """What ended FUTURE without a result, as a line."""
    try:
        error = future.exception(timeout=FETCH_TIMEOUT)
    except (KeyboardInterrupt, Terminated):
        raise
    except BaseException as caught:
        error = caught
    return "%s: %s" % (type(error).__name__, error)


def readable(path):
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
        return True
    except OSError:
        return False
