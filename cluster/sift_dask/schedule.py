"""The run's batches: a bounded window of them in flight as the engine's
futures; each result fetched once its future is done, and the first whole
result of a batch taken, its other copies released (the worker plugin ends
them); batches lost or failed run again, the earliest first, away from the
workers and hosts that cannot do them; copies of late batches, and of those
on workers gone silent, on other workers; and a deadline on the scheduler's
answers."""

import os
import threading
import time

from . import ordering, policy
from .report import Fatal, Stopped, quoted

# Batches in flight for each worker thread: one running and two ready, and
# WAITING more; or as many as make QUEUED seconds of expected work a thread
# (a batch counted at least SHORTEST, what the engine assumes of a task it
# has not timed), so that an adaptive cluster, which asks for a worker for
# each 5 s of work waiting, doubles while the work lasts. Finished batches
# waiting for their turn do not count.
WINDOW_PER_THREAD = 3
WAITING = 16
QUEUED = 10
SHORTEST = 0.5
# Results on their way to the client or waiting to be taken, at most: 16
# gave 173 MiB and 11.7 s over a million names on 12 workers, 48 200 MiB
# and 8.1 s, no bound 387 MiB and 5.6 s (fe2f0ef: 198 to 207 MiB).
FETCHING = 48
# Runs of a batch that failed or that the engine gave up on before it is
# reported as failed.
ATTEMPTS = 5
# Seconds for a result to come, once fetches are timed: DEADLINE_SLOWER
# times the late fetch and at least DEADLINE. The engine merges the fetches
# under way, so that one from a worker stopped (SIGSTOP) holds all of them
# until its deadline: 15 s held a run of 5 s for 45 s.
DEADLINE_SLOWER = 4
DEADLINE = 1.0
# Seconds between looks when nothing happens.
TICK = 0.25


class Batch:
    """Names START to END: the PLAN once it failed (policy.settle), COPIES
    by key: {"future", "files" (those given), "allowed" (the workers it is
    bound to), "fetch" (its result on its way), "since", "on" (its worker)
    and "seen" (since when)}."""

    def __init__(self, number, bounds):
        self.number, self.start, self.end = number, bounds["start"], bounds["end"]
        self.plan = None
        self.copies = {}
        self.attempts = 0
        self.done = False


def job(args, run_id):
    """What every batch of run RUN_ID shares, as the workers see it."""
    program = os.path.abspath(args.program) if "/" in args.program else args.program
    return {"program": program, "argv0": os.path.basename(program), "cwd": os.getcwd(),
            "out_dir": os.path.abspath(args.out) if args.out is not None else None,
            "decompress": args.decompress, "warc": args.warc, "run": run_id,
            "with_filename": args.with_filename, "null": args.null}


class Run:
    def __init__(self, engine, args, names, out_names, messages, output, spill_dir):
        self.engine = engine
        self.names, self.out_names = names, out_names
        self.messages, self.output = messages, output
        self.spill_dir = spill_dir
        self.address = args.scheduler or getattr(engine, "address", "")
        self.wait_workers = args.wait_workers
        self.run_id = os.urandom(6).hex()
        self.job = engine.job(job(args, self.run_id))
        self.faults = policy.Faults()
        self.late = policy.Stragglers()
        self.reorder = ordering.Reorder(spill_dir)
        self.batches = []
        self.next_submit = 0
        self.out = {}            # batch number: its record, while a copy is in flight
        self.retry = []
        self.serial = 0
        self.news = threading.Event()
        self.workerless = None
        # An archive a batch: even one takes its worker longer than a batch.
        self.fixed = args.batch or (1 if args.warc else None)
        self.tail_since = None
        self.last = {}           # worker: when a result of it last came
        self.silent = set()      # workers with work and nothing heard of for long
        self.failed = self.done = 0
        self.failures = []       # the numbers of the files failed

    def go(self):
        self.fill()
        while self.out or self.retry:
            self.news.wait(TICK)
            self.news.clear()
            now = time.monotonic()
            # The holders of results waiting to be fetched: none is fetched
            # from a worker gone silent.
            self.engine.refresh([copy["future"] for _, copy in self.copies(False)
                                 if copy["future"].done()])
            self.watch(now)
            self.take_done(now)
            self.report()
            self.replace_stranded()
            self.fill()
            self.back_up(now)
        self.output.flush()
        self.say_faults()

    def copies(self, fetching=None):
        return [(batch, copy) for batch in list(self.out.values())
                for copy in list(batch.copies.values())
                if fetching is None or (copy["fetch"] is not None) == fetching]

    def workers(self):
        return list(self.engine.known)

    def threads(self):
        return sum(count for address, count in self.engine.known.items()
                   if not self.faults.unfit(address))

    def watch(self, now):
        """Raises Stopped when the scheduler is gone or silent, or has had no
        worker for --wait-workers seconds."""
        # Only the scheduler's answers count: results already done come
        # from the workers for a while after it stopped.
        lost = self.engine.lost()
        if lost is not None:
            raise lost
        if self.engine.known:
            self.workerless = None
        elif self.workerless is None:
            self.workerless = now
        elif now - self.workerless <= self.wait_workers:
            self.messages.waiting(self.address, 0, self.workerless)
        else:
            raise Stopped("no worker left on scheduler %s for %g s"
                          % (self.address, self.wait_workers))

    # Submitting.

    def fill(self):
        if not self.batches:
            cuts = policy.cut_all(self.names, self.threads(), self.fixed)
            self.batches = [Batch(number, bounds) for number, bounds in enumerate(cuts)]
        threads = max(self.threads(), 1)
        expected = max(self.late.expected() or 0, SHORTEST)
        room = max(WINDOW_PER_THREAD * threads + WAITING, int(QUEUED * threads / expected)) \
            - len(self.copies(False))
        self.retry.sort(key=lambda batch: -batch.number)
        todo = [self.retry.pop() for _ in range(max(0, min(room, len(self.retry))))]
        more = max(0, min(room - len(todo), len(self.batches) - self.next_submit))
        plain = self.batches[self.next_submit:self.next_submit + more]
        self.next_submit += more
        for batch in todo:
            self.submit([batch])
        if plain:
            self.submit(plain)

    def submit(self, batches, only=None, strict=False):
        """Hands BATCHES to the engine in one call, placed alike: a batch that
        failed on its own, anywhere else; copies of a late one on ONLY (STRICT:
        nowhere else)."""
        workers = self.workers()
        untried = self.faults.untried(batches[0].number, workers) \
            if batches[0].plan is not None else []
        # None on a worker gone silent while others answer: the engine,
        # seeing its copies released, would hand it new batches one by one.
        fit = self.faults.fit(workers)
        awake = [address for address in fit if address not in self.silent] or fit
        untried = [address for address in untried if address in awake] or untried
        where = policy.placement(workers, awake, untried, only, strict)
        payloads = []
        for batch in batches:
            self.serial += 1
            payload, files = policy.payload(
                self.names, self.out_names, batch.start, batch.end,
                batch.plan or {"own": {}, "by_file": False},
                "sift-dask-%s-%d-%d" % (self.run_id, batch.number, self.serial))
            payloads.append((batch, payload, files))
        try:
            futures = self.engine.submit([payload for _, payload, _ in payloads], self.job, where)
        except Exception as error:
            if not self.engine.local and self.engine.client.status != "running":
                raise Stopped("lost scheduler %s: connection closed" % self.address)
            raise Fatal("cannot submit to %s: %s" % (self.address, error))
        now = time.monotonic()
        strict = set(where["workers"]) if where.get("allow_other_workers") is False else None
        for (batch, payload, files), future in zip(payloads, futures):
            batch.copies[payload["task"]] = {
                "key": payload["task"], "future": future, "files": files, "allowed": strict,
                "fetch": None, "since": now, "on": None, "seen": now}
            self.out[batch.number] = batch
            future.add_done_callback(lambda _: self.news.set())

    def drop(self, batch, copy):
        """Forgets COPY of BATCH and lets the engine release it."""
        batch.copies.pop(copy["key"], None)
        if not batch.copies:
            self.out.pop(batch.number, None)
        if copy["fetch"] is None:
            return self.engine.release(copy["key"], copy["future"])
        # Released once its fetch has ended: a gather that fails falls back
        # to the scheduler, which logs an error for a key it has forgotten.
        copy["fetch"].add_done_callback(lambda fetch, key=copy["key"], future=copy["future"]: (
            self.engine.release(key, future), remove_copied_spool(fetch)))

    def replace_stranded(self):
        """A copy bound to workers that have all gone would wait for ever: it
        is given up and its batch run again."""
        present = set(self.workers())
        for batch, copy in self.copies(False):
            if copy["allowed"] is not None and not copy["allowed"] & present:
                self.drop(batch, copy)
                self.lost(batch, "its workers were lost")

    # Taking results.

    def take_done(self, now):
        """Copies done on their workers: taken once their results came, and
        the results of the earliest fetched, FETCHING at most on their way or
        waiting to be taken, so that the client holds a bounded part of them."""
        fetching = 0
        ready = []
        for batch, copy in self.copies():
            done = copy["fetch"] or copy["future"]
            if not done.done():
                fetching += copy["fetch"] is not None
                continue
            # An engine's future that finished has no error to ask for: its
            # exception() is a round trip through the client's event loop.
            error = None if getattr(done, "status", None) == "finished" else \
                "cancelled" if done.cancelled() else done.exception()
            if error is not None:
                self.take(batch, copy, reason=error if isinstance(error, str) else "%s%s: %s" % (
                    "its result could not be fetched: " if copy["fetch"] else "",
                    type(error).__name__, error))
            elif copy["fetch"] is None:
                ready.append((batch.number, batch, copy))
            else:
                self.late.fetches.append(now - copy["since"])
                self.take(batch, copy, copy["fetch"].result())
        # None from a worker gone silent: the engine's gather from it would
        # hang, holding others up; its batch is copied elsewhere instead.
        ready = [entry for entry in ready if entry[2]["on"] not in self.silent]
        for _, batch, copy in sorted(ready, key=lambda entry: entry[0])[:FETCHING - fetching]:
            limit = self.late.fetch_limit()
            copy.update(since=now, fetch=self.engine.fetch(copy["future"], os.path.join(
                self.spill_dir, "spool-%s" % copy["key"]), max(
                    DEADLINE, DEADLINE_SLOWER * limit) if limit is not None else None))
            copy["fetch"].add_done_callback(lambda _: self.news.set())

    def take(self, batch, copy, value=None, reason=None):
        """The result VALUE of COPY of BATCH or, without it, REASON."""
        fetch, copy["fetch"] = copy["fetch"], None
        self.drop(batch, copy)
        if value is None:
            return self.lost(batch, reason)
        self.last[value["worker"]] = time.monotonic()
        seen = policy.verdict(value, copy["files"]) or self.files_fault(batch, value, copy)
        if not seen and not batch.done:
            seen = policy.finished(value, copy["files"], batch.start, batch.end, batch.plan)
        if "fatal" in seen:
            raise Fatal(seen["fatal"])
        if "batch" in seen:
            self.reorder.put(batch.number, seen["batch"])
            batch.done = True
            self.late.times.append(value.get("seconds", 0.0))
            self.faults.done(batch.number, value["worker"], self.workers())
            for other in list(batch.copies.values()):
                self.drop(batch, other)
            return self.say_faults()
        remove_copied_spool(fetch, value)
        if "fault" in seen:
            self.fault(batch, value["worker"], seen["fault"])
        elif "lost" in seen:
            self.lost(batch, seen["lost"])

    def files_fault(self, batch, value, copy):
        """{"fault"} when VALUE shows a failure of its files that may be the
        worker's: a file the worker cannot open and the client can (the
        worker lacks the files), or one the client cannot see for itself,
        until a second witness fails it the same way; else {}."""
        where, files = value["worker"], copy["files"]
        for index, why in value["unseen"].items():
            if readable(self.path(batch.start + files[index])):
                return {"fault": {"certain": True, "reason": why, "file": None,
                                  "same": why.replace(" on " + where, "")}}
        for index, message in value["messages"].items():
            path = self.path(batch.start + files[index])
            if index in value["unseen"] or index in value.get("content", ()) or \
                    not readable(path) or os.path.isdir(path):
                continue
            if not self.faults.seen_elsewhere(batch.number, where, files[index], message,
                                              self.workers()) \
                    and self.faults.untried(batch.number, self.workers(), where):
                return {"fault": {"same": message, "file": files[index]}}
        return {}

    def path(self, index):
        return os.path.join(os.fsencode(self.job["cwd"]), self.names.name(index))

    def lost(self, batch, reason):
        """A copy of BATCH ended without a result: the batch runs again
        unless another copy is out or it is done, up to ATTEMPTS times."""
        if batch.copies or batch.done:
            return
        batch.attempts += 1
        if batch.attempts < ATTEMPTS:
            return self.retry.append(batch)
        count = batch.end - batch.start
        first = quoted(self.names.text(batch.start))
        line = ("%s and %d more files: not done: %s" % (first, count - 1, reason)
                if count > 1 else "%s: not done: %s" % (first, reason))
        if self.engine.local:
            # Nowhere else to run it: the run stops, the rest listed.
            raise Stopped(line)
        self.messages.say(line)
        self.failed += count
        self.failures.extend(range(batch.start, batch.end))
        self.reorder.skip(batch.number)

    def fault(self, batch, where, failure):
        failure.setdefault("reason", "%s on %s" % (failure["same"], where))
        workers = self.workers()
        decision = self.faults.failed(batch.number, where, failure, workers)
        batch.plan, another_way = policy.settle(batch.plan, decision)
        if another_way:
            batch.attempts = 0
        line = policy.hopeless(failure, where, self.faults.fit(workers),
                               self.faults.reason(where))
        if line is not None:
            raise Fatal(line)
        self.lost(batch, failure["reason"])

    def say_faults(self):
        for line in self.faults.take_lines():
            self.messages.say(line)

    # Copies of late batches.

    def back_up(self, now):
        """Copies of the batches on workers gone silent for longer than a
        batch takes, on other workers (other hosts first); once no batch is
        left to start, of the batches late to end or whose results come
        late, on idle workers. The first whole result is taken."""
        engine = self.engine
        if engine.local:
            return
        where = {key: address for address, keys in engine.assigned.items() for key in keys}
        where.update((key, holders[0]) for key, holders in engine.holders.items() if holders)
        for batch, copy in self.copies():
            on = where.get(copy["key"])
            if on is not None and on != copy["on"]:
                copy.update(on=on, seen=now)
                self.last.setdefault(on, now)
        limit = self.late.limit()
        if limit is None:
            return
        fit = self.faults.fit(self.workers())
        silent = self.silent = policy.silent(
            {address: engine.assigned.get(address) for address in fit}, self.last, now, limit)
        # A batch whose copies are all on workers gone silent (running or
        # held there: the engine's gather from a stopped worker waits for
        # ever), at the tail too, gets one on a worker that answers (another
        # host first), bound there: the engine's stealing moves a loose copy
        # to a worker it sees idle, and a stopped one whose copies were
        # released looks idle to it (two copies of a batch seen there).
        for number in policy.stranded({batch.number: [copy["on"] for copy in
                                                      batch.copies.values()]
                                       for batch in self.out.values() if not batch.done},
                                      silent):
            on = {copy["on"] for copy in self.out[number].copies.values()}
            away = [address for address in fit if address not in silent]
            others = [address for address in away if policy.host_of(address) not in
                      {policy.host_of(where) for where in on}] or away
            if others:
                self.submit([self.batches[number]], only=others, strict=True)
        single = [(batch, copy) for batch, copy in self.copies()
                  if len(batch.copies) == 1 and not batch.done]
        if self.retry or self.next_submit < len(self.batches):
            self.tail_since = None
            return
        self.tail_since = self.tail_since or now
        fetch_limit = self.late.fetch_limit()
        # A copy done on its worker, its result not yet asked for, is not late.
        ages = {batch.number: now - max(copy["seen"], self.tail_since) for batch, copy in single
                if copy["fetch"] is None and not copy["future"].done()}
        late = {batch.number: now - copy["since"] for batch, copy in single
                if copy["fetch"] is not None and fetch_limit is not None}
        busy = silent | {copy["on"] for _, copy in single if copy["fetch"] is not None}
        idle = [address for address in fit if not engine.assigned.get(address)
                and address not in busy]
        limit = self.late.limit(last=len(idle) >= len(ages) + len(late))
        for ages, limit in ((ages, limit), (late, fetch_limit)):
            for number in policy.overdue(ages, limit, len(idle)) if limit is not None else []:
                self.submit([self.batches[number]], only=[idle.pop()])

    # Output, in input order.

    def report(self):
        for batch in self.reorder.ready():
            if batch is None:
                continue
            # Counted as its values go out, which clear a progress line drawn
            # where the output was quiet.
            self.messages.advance(batch["end"] - batch["start"])
            self.output.write_batch(batch, lambda index, message, start=batch["start"]:
                                    self.say_failure(start + index, message))
            for segment in batch["segments"]:
                if not isinstance(segment, bytes):
                    remove(segment["path"])
            self.done += batch["end"] - batch["start"]
        self.output.flush()

    def say_failure(self, index, message):
        for line in message.split("\n"):
            self.messages.say("%s: %s" % (quoted(self.names.text(index)), line))
        self.failed += 1
        self.failures.append(index)

    def undone(self):
        """The numbers of the files failed or without a result, in input
        order; with --out, a batch held for its turn has its outputs in place."""
        held = {number for number, (batch, _) in self.reorder.held.items()
                if batch is not None and self.job["out_dir"] is not None}
        return sorted(set(self.failures).union(
            ordering.undone(self.batches, len(self.names), self.reorder.next, held)))


def remove_copied_spool(fetch, value=None):
    """Removes the copy beside the client of a result's spool file, once
    the result is not taken (VALUE, or what FETCH brought)."""
    if value is None:
        try:
            value = fetch.result()
        except BaseException:
            return
    spool = value.get("spool") if isinstance(value, dict) else None
    if spool is not None:
        remove(spool.get("local") or (spool["path"] if "local" not in spool else None))


def remove(path):
    if path:
        try:
            os.unlink(path)
        except OSError:
            pass


def readable(path):
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
        return True
    except OSError:
        return False
