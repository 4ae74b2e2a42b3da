"""The window of batches in flight: submitting them, taking their results,
running again what was lost, leaving out workers that cannot do the work,
and handing what is done to the order of output."""

import concurrent.futures
import os
import secrets
import threading
import time

from . import batches, faults, ordering, stragglers, worker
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
# Seconds between looks when nothing is in flight to wake the run (batches
# waiting for a worker to take them).
IDLE_POLL = 0.01
# Seconds the end of a run waits for the workers to say they have ended
# what it left.
END_WAIT = 0.5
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
        self.client = client
        self.args = args
        self.names = names
        self.out_names = out_names
        self.messages = messages
        self.output = output
        self.address = args.scheduler or client.address
        self.run_id = secrets.token_hex(6)
        self.job = new_job(args, self.run_id)
        self.faults = faults.Faults()
        self.unfit = self.faults.unfit
        # One machine: nowhere else to run a batch, so one that keeps
        # failing stops the run, with the files not done listed.
        self.one_machine = args.scheduler is None
        self.stragglers = stragglers.Stragglers()
        self.plans = {}          # batch number: {"own", "by_file"}, once it failed
        self.restricted = {}     # key: the workers a copy was bound to
        self.copies = {}         # batch number: keys of its copies in flight
        self.sent = {}           # key: the batch's file numbers that copy was given
        self.taken = set()       # batch numbers done
        self.serial = 0
        self.tail_since = None   # when the last batch was submitted
        self.asked = 0.0         # when the workers were last asked what runs
        self.batches = []        # {"start", "end"}, cut when the first is submitted
        self.next_submit = 0
        self.spill_dir = spill_dir
        self.reorder = ordering.Reorder(spill_dir)
        self.running = {}        # key: (batch number, future)
        # key: {"number", "future", "since", "handle"}, a copy done on its
        # worker whose result is on its way, fetched in the background so
        # that one slow link holds up nothing else.
        self.fetching = {}
        # key: (batch number, future), done on its worker, not fetched yet.
        self.unfetched = {}
        self.fetch = client.fetch
        self.run_in_background = client.run_in_background
        self.probe = None        # the workers asked what runs: a concurrent future
        # Set as a batch ends, a result comes or the workers answer, so
        # that the run takes each at once rather than at its next look.
        self.news = threading.Event()
        self.attempts = {}       # batch number: runs lost or given up
        self.retry = []          # batch numbers to submit again
        self.failed = 0
        self.done = 0
        self.last_news = time.monotonic()
        self.workerless_since = None

    def threads(self):
        workers = known_workers(self.client)
        return sum(info.get("nthreads", 1) for address, info in workers.items()
                   if not self.unfit(address)) if workers else 0

    # Submitting.

    def cut_next(self):
        if not self.batches:
            # All at once, before any batch runs: the client's stats are
            # cheap while no worker thread competes for the interpreter.
            self.batches = batches.cut_all(self.names, self.threads(), self.args.batch)
        if self.next_submit >= len(self.batches):
            return None
        self.next_submit += 1
        return self.next_submit - 1

    def placement(self, number, only):
        """Where a copy of batch NUMBER may run: the workers ONLY (a copy of
        a late batch on an idle worker, loose: the engine may move it), or
        for a batch that failed, the workers of hosts that have not failed
        it (see faults.untried), and otherwise any not left out. Those are
        strict, so that the engine's stealing, which honours them, hands
        no batch to a host left out; a copy whose workers have all gone is
        submitted again (see replace_stranded)."""
        workers = list(known_workers(self.client))
        fit = self.faults.fit(workers)
        if only:
            chosen = [address for address in only if address in fit]
            return {"workers": chosen, "allow_other_workers": True} if chosen else {}
        chosen = (self.faults.untried(number, workers) if number in self.faults.seen else []) \
            or fit
        if not chosen or len(chosen) == len(workers):
            return {}
        return {"workers": chosen, "allow_other_workers": False}

    def submit(self, numbers, only=None):
        """Hands batches NUMBERS to the engine: those that have not failed
        before in one call, the others, and copies for the workers ONLY, one
        by one. An explicit key and pure=False: the engine hashes neither the
        arguments nor the function, which it serialises once."""
        plain = [number for number in numbers
                 if number not in self.plans and number not in self.faults.seen and only is None]
        for number in numbers:
            if number not in plain:
                key = self.new_key(number)
                payload, files = self.payload(number, key)
                where = self.placement(number, only)
                future = self.client.submit(worker.run_batch, payload, self.job, key=key,
                                            pure=False, **where)
                self.track(number, future, files, where)
        if plain:
            keys = [self.new_key(number) for number in plain]
            payloads = [self.payload(number, key) for number, key in zip(plain, keys)]
            where = self.placement(None, None)
            futures = self.client.map(worker.run_batch, [payload for payload, _ in payloads],
                                      job=self.job, key=keys, pure=False, **where)
            for number, future, (_, files) in zip(plain, futures, payloads):
                self.track(number, future, files, where)

    def new_key(self, number):
        self.serial += 1
        return "sift-dask-%s-%d-%d" % (self.run_id, number, self.serial)

    def payload(self, number, key):
        """What a copy KEY of batch NUMBER is given, and the numbers in the
        batch of the files it is given: all but those whose failure is
        settled as their own."""
        plan = self.plans.get(number, {})
        bounds = self.batches[number]
        own = plan.get("own", {})
        if own:
            files = [index for index in range(bounds["end"] - bounds["start"]) if index not in own]
            names = b"".join(self.names.name(bounds["start"] + index) + b"\0" for index in files)
            outputs = (b"".join(self.out_names.name(bounds["start"] + index) + b"\0"
                                for index in files) if self.out_names is not None else None)
        else:
            files = range(bounds["end"] - bounds["start"])
            names = self.names.block(bounds["start"], bounds["end"])
            outputs = (self.out_names.block(bounds["start"], bounds["end"])
                       if self.out_names is not None else None)
        return {"names": names, "outputs": outputs, "task": key,
                "by_file": plan.get("by_file", False)}, files

    def track(self, number, future, files, where):
        self.running[future.key] = (number, future)
        future.add_done_callback(self.tell)
        self.copies.setdefault(number, set()).add(future.key)
        self.sent[future.key] = files
        if where.get("allow_other_workers") is False:
            self.restricted[future.key] = set(where["workers"])

    def replace_stranded(self):
        """Copies bound to workers that have all gone would wait for them
        for ever: each is given up and its batch submitted again."""
        if not self.restricted:
            return
        present = set(known_workers(self.client))
        for key, allowed in list(self.restricted.items()):
            if key not in self.running:
                del self.restricted[key]
            elif not allowed & present:
                number, future = self.running.pop(key)
                del self.restricted[key]
                self.copies[number].discard(key)
                self.sent.pop(key, None)
                try:
                    future.cancel()
                except Exception:
                    pass
                self.lost(number, "its workers were lost")

    def fill(self):
        window = WINDOW_PER_THREAD * max(self.threads(), 1) + WAITING
        numbers = []
        while len(self.running) + len(self.unfetched) + len(numbers) < window:
            if self.retry:
                numbers.append(self.retry.pop())
                continue
            number = self.cut_next()
            if number is None:
                break
            numbers.append(number)
        if numbers:
            self.submit(numbers)

    def back_up(self):
        """Once no batch is left to start, copies of overdue batches on
        idle workers: a batch is overdue when it has run longer than the
        limit, or, not running anywhere, has waited that long since the last
        batch was submitted, or when its result has been on its way that
        long. The workers are asked what runs in the background, so that a
        worker slow to answer holds up nothing."""
        now = time.monotonic()
        if self.retry or not self.batches or self.next_submit < len(self.batches):
            self.tail_since = None
            return
        if self.tail_since is None:
            self.tail_since = now
        if self.stragglers.limit() is None or self.threads() - len(self.running) <= 0:
            return
        self.copy_slow_fetches(now)
        if self.probe is None:
            if now - self.asked >= 1:
                self.asked = now
                self.probe = self.run_in_background(worker.running_times, self.run_id)
                self.probe.add_done_callback(self.tell)
            return
        if not self.probe.done():
            if now - self.asked > PROBE_TIMEOUT:
                self.probe.cancel()
                self.probe = None
            return
        try:
            answers = self.probe.result()
        except Exception:
            answers = {}
        self.probe = None
        self.copy_stragglers(answers, now)

    def copy_stragglers(self, answers, now):
        """Copies of the batches that run, or wait to, longer than the
        limit, on the workers that ANSWERS (address: what runs there) show
        idle."""
        running = {}
        busy = set()
        for address, keys in answers.items():
            if isinstance(keys, dict):
                running.update(keys)
                if keys:
                    busy.add(address)
        idle = [address for address in answers
                if address not in busy and not self.unfit(address)]
        ages = {}
        for number, keys in self.copies.items():
            if len(keys) != 1 or number in self.taken:
                continue
            key = next(iter(keys))
            if key not in self.fetching and key not in self.unfetched:
                ages[number] = running[key] if key in running else now - self.tail_since
        limit = self.stragglers.limit(last=len(idle) >= len(ages))
        room = self.threads() - len(self.running)
        for number in stragglers.overdue(ages, limit, min(room, len(idle))):
            self.submit([number], only=[idle.pop()])

    def copy_slow_fetches(self, now):
        """Copies of the batches whose results have been on their way much
        longer than the others took to come (a worker behind a slow link),
        on workers the scheduler shows idle and holding no such result."""
        limit = self.stragglers.fetch_limit()
        if limit is None:
            return
        late = {fetching["number"]: now - fetching["since"]
                for fetching in self.fetching.values()
                if now - fetching["since"] > limit and fetching["number"] not in self.taken
                and len(self.copies.get(fetching["number"], ())) == 1}
        if not late:
            return
        try:
            processing = self.client.processing()
            holders = self.client.who_has([fetching["future"]
                                           for fetching in self.fetching.values()])
        except (KeyboardInterrupt, Terminated):
            raise
        except BaseException:
            return
        held = {address for addresses in holders.values() for address in addresses}
        idle = [address for address, keys in processing.items()
                if not keys and address not in held and not self.unfit(address)]
        room = self.threads() - len(self.running)
        for number in stragglers.overdue(late, limit, min(room, len(idle))):
            self.submit([number], only=[idle.pop()])

    # Watching.

    def ask_scheduler(self, seconds, since):
        """Raises Stopped unless the scheduler answers before SECONDS have
        passed since SINCE, when it was last heard from, and at least
        PROBE_TIMEOUT from now. A question that fails at once (a network
        going down fails a new connection in no time) is asked again until
        then."""
        deadline = max(since + seconds, time.monotonic() + PROBE_TIMEOUT)
        while True:
            if self.client.status != "running":
                raise Stopped("lost scheduler %s: connection closed" % self.address)
            left = deadline - time.monotonic()
            if left <= 0:
                raise Stopped("lost scheduler %s: no answer for %d s"
                              % (self.address, round(time.monotonic() - since)))
            asked = time.monotonic()
            try:
                self.client.answers(left)
                return
            except Exception:
                time.sleep(max(0.0, min(1.0, asked + 1.0 - time.monotonic())))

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
        while self.running or self.fetching or self.unfetched or self.retry:
            # At least once a second, to watch the scheduler and the
            # results slow to come.
            self.news.wait(1 if self.running or self.fetching else IDLE_POLL)
            self.news.clear()
            futures = [future for _, future in self.running.values()]
            finished = [future for future in futures if future.done()]
            if not finished and not self.fetching:
                self.check_scheduler()
            for future in finished:
                number, _ = self.running.pop(future.key)
                if future.status == "finished":
                    self.unfetched[future.key] = (number, future)
                else:
                    self.take(number, future)
                self.last_news = time.monotonic()
            self.start_fetches()
            self.take_fetched()
            self.report()
            self.replace_stranded()
            self.fill()
            self.back_up()
        self.output.flush()
        for line in self.faults.take_lines():
            self.messages.say(line)
        # Copies that lost, and their spool files, end with the run. They
        # were stopped as they lost, so this is asked of every worker
        # without waiting long for one slow to answer.
        try:
            concurrent.futures.wait([self.run_in_background(worker.stop_run, self.run_id)],
                                    timeout=END_WAIT)
        except Exception:
            pass

    def tell(self, _):
        self.news.set()

    # Taking results.

    def start_fetches(self):
        """Fetches results done on their workers, up to FETCHES at once,
        the earliest batches first: those the output waits for."""
        while self.unfetched and len(self.fetching) < FETCHES:
            key = min(self.unfetched, key=lambda key: self.unfetched[key][0])
            number, future = self.unfetched.pop(key)
            progress = {"at": time.monotonic()}
            local = os.path.join(self.spill_dir, "spool-%s" % future.key)
            handle = self.fetch(future, local, progress)
            self.fetching[future.key] = {"number": number, "future": future,
                                         "since": progress["at"], "progress": progress,
                                         "handle": handle}
            handle.add_done_callback(self.tell)

    def take_fetched(self):
        """Takes the results that have come, and gives up on those that
        took longer than FETCH_TIMEOUT."""
        now = time.monotonic()
        for key, fetching in list(self.fetching.items()):
            if key not in self.fetching:
                # Stopped as a copy of a batch just taken.
                continue
            handle = fetching["handle"]
            if not handle.done() and now - fetching["progress"]["at"] < FETCH_TIMEOUT:
                continue
            del self.fetching[key]
            value, reason = None, "its result did not come in %d s" % FETCH_TIMEOUT
            if handle.done():
                reason = "its result could not be fetched"
                try:
                    values = handle.result()
                    value = values[0] if len(values) == 1 else None
                    if value is not None:
                        self.stragglers.fetched(now - fetching["since"])
                except Exception as error:
                    reason = "%s: %s" % (type(error).__name__, error)
            else:
                handle.cancel()
            self.take(fetching["number"], fetching["future"], value, reason)
            self.last_news = time.monotonic()

    def take(self, number, future, value=None, reason=None):
        """The result VALUE of the copy FUTURE of batch NUMBER, or, without
        it, what went wrong: REASON, or the future's error."""
        self.copies[number].discard(future.key)
        files = self.sent.pop(future.key)
        started = time.monotonic()
        try:
            if value is None and reason is None:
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
            self.lost(number, reason)
            return
        where = value["worker"]
        if value.get("fault") is not None:
            fault = dict(value["fault"])
            if fault["file"] is not None:
                fault["file"] = files[fault["file"]]
            self.fault(number, where, fault)
            return
        if value["unfit"] is not None:
            self.fault(number, where, {"certain": True, "reason": value["unfit"],
                                       "same": value["unfit"].replace(" on " + where, ""),
                                       "file": None})
            return
        bounds = self.batches[number]
        spool = value["spool"]
        if not complete(value, len(files)):
            # Only a result for every file of the batch counts it done.
            self.drop_spool(spool)
            self.lost(number, "an incomplete result from %s" % where)
            return
        for index, why in value["unseen"].items():
            # The worker cannot open a file it failed on: if the client can,
            # the worker lacks the files.
            name = self.names.name(bounds["start"] + files[index])
            if readable(os.path.join(os.fsencode(self.job["cwd"]), name)):
                self.drop_spool(spool)
                self.fault(number, where, {"certain": True, "reason": why, "file": None,
                                           "same": why.replace(" on " + where, "")})
                return
        for index, message in value["messages"].items():
            # A failure the client cannot see for itself counts as the
            # file's only once a second worker fails the same way.
            if index in value["unseen"] or self.own_error(bounds["start"] + files[index]):
                continue
            if not self.faults.seen_elsewhere(number, where, files[index], message,
                                              list(known_workers(self.client))) \
                    and self.others(number, where):
                self.drop_spool(spool)
                self.fault(number, where, {"same": message, "file": files[index]})
                return
        if number in self.taken:
            self.drop_spool(spool)
            return
        segments = [value["inline"]]
        if spool is not None:
            # A spool fetched through the engine came with the result; one
            # machine's pool without it left its spool beside the client.
            if spool.get("failure"):
                raise Fatal(spool["failure"])
            local = spool["local"] if "local" in spool else spool["path"]
            if local is None:
                self.ask_scheduler(PROBE_TIMEOUT, started)
                self.lost(number, "output lost with its worker")
                return
            segments.append({"path": local, "offset": 0, "length": spool["length"]})
        lengths, messages = value["lengths"], value["messages"]
        own = self.plans.get(number, {}).get("own")
        if own:
            lengths, messages = with_own_failures(lengths, messages, files, own,
                                                  bounds["end"] - bounds["start"])
        self.reorder.put(number, {"start": bounds["start"], "end": bounds["end"],
                                  "lengths": lengths, "messages": messages,
                                  "segments": segments})
        self.taken.add(number)
        self.stragglers.done(value.get("seconds", 0.0))
        self.faults.done(number, where, list(known_workers(self.client)))
        self.stop_copies(number)
        for line in self.faults.take_lines():
            self.messages.say(line)

    def stop_copies(self, number):
        """Stops the other copies of batch NUMBER, done by this one: the
        engine forgets them, and their programs on the workers are ended
        before they put anything more in place."""
        keys = self.copies.pop(number, set())
        running = []
        for key in keys:
            if key in self.fetching:
                # Done on its worker: nothing to stop there.
                fetching = self.fetching.pop(key)
                fetching["handle"].cancel()
                future = fetching["future"]
            elif key in self.unfetched:
                _, future = self.unfetched.pop(key)
            else:
                _, future = self.running.pop(key)
                running.append(key)
            self.sent.pop(key, None)
            try:
                future.cancel()
            except Exception:
                pass
        if running:
            # Every worker is told, in the background, for a copy the
            # scheduler hands out as it is cancelled; those that run one are
            # waited for, so that it renames nothing once this returns, and
            # a worker slow to answer (a slow link) holds up nothing else.
            try:
                self.run_in_background(worker.stop_tasks, self.run_id, sorted(running))
                processing = self.client.processing()
                where = [address for address, held in processing.items()
                         if any(key in held for key in running)]
                if where:
                    self.client.run(worker.stop_tasks, self.run_id, sorted(running), workers=where,
                                    timeout=CLEANUP_TIMEOUT, on_error="ignore")
            except (KeyboardInterrupt, Terminated):
                raise
            except BaseException:
                pass

    def others(self, number, where):
        """Whether a witness is left to try batch NUMBER that has not failed
        it already: a worker of another host, or on a cluster of one host
        another worker."""
        return bool(self.faults.untried(number, list(known_workers(self.client)), where))

    def own_error(self, index):
        """Whether file INDEX fails for the client too: it cannot be opened
        here either, or it is a directory."""
        path = os.path.join(os.fsencode(self.job["cwd"]), self.names.name(index))
        return not readable(path) or os.path.isdir(path)

    def lost(self, number, reason):
        """A copy of batch NUMBER ended without a result: run it again,
        unless another copy is still out."""
        if self.copies.get(number):
            return
        self.again(number, reason)

    def fault(self, number, where, failure):
        """Batch NUMBER failed on worker WHERE for what may be a reason of
        that worker or its host: it is done again elsewhere, or with a
        file's failure taken as the file's own."""
        failure.setdefault("reason", "%s on %s" % (failure["same"], where))
        workers = list(known_workers(self.client))
        decision = self.faults.failed(number, where, failure, workers)
        plan = self.plans.setdefault(number, {"own": {}, "by_file": False})
        if "own" in decision or decision.get("by_file"):
            if "own" in decision:
                index, message = decision["own"]
                plan["own"][index] = message
            else:
                plan["by_file"] = True
            # Done again another way: the runs so far do not count.
            self.attempts.pop(number, None)
        fit = self.faults.fit(workers)
        if failure.get("host") and not [address for address in fit
                                        if faults.host_of(address) != faults.host_of(where)]:
            # The host's own programs refuse the work, and no other host
            # is there to do it.
            raise Fatal(failure["reason"])
        if self.unfit(where) and not fit:
            raise Fatal(self.faults.reason(where))
        if number not in self.taken:
            self.lost(number, failure["reason"])

    def again(self, number, reason):
        self.attempts[number] = self.attempts.get(number, 0) + 1
        if self.attempts[number] >= ATTEMPTS:
            bounds = self.batches[number]
            first = worker.quoted(self.names.text(bounds["start"]))
            count = bounds["end"] - bounds["start"]
            line = ("%s and %d more files: not done: %s" % (first, count - 1, reason)
                    if count > 1 else "%s: not done: %s" % (first, reason))
            if self.one_machine:
                # Nowhere else to run it: the run stops, with what was
                # done counted and the rest listed.
                raise Stopped(line)
            self.messages.say(line)
            self.failed += count
            self.reorder.skip(number)
            return
        self.retry.append(number)

    def drop_spool(self, spool):
        """Removes a result's spool file: the copy beside the client when it
        came, or the worker's, in the background."""
        if spool is None:
            return
        if "local" in spool or "failure" in spool:
            if spool.get("local"):
                try:
                    os.unlink(spool["local"])
                except OSError:
                    pass
            return
        try:
            self.run_in_background(worker.remove_spool, spool["path"], workers=[spool["worker"]])
        except Exception:
            pass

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
            name = worker.quoted(self.names.text(batch["start"] + index))
            self.messages.say("%s: %s" % (name, batch["messages"][index]))
            self.failed += 1
        self.output.segments(segments, position, sum(lengths[written:]))

    def undone(self):
        """The numbers of the files without a result, in input order."""
        held = {number for number, (batch, _) in self.reorder.held.items()
                if batch is not None}
        names = []
        for number, bounds in enumerate(self.batches):
            if number < self.reorder.next:
                continue
            if number in held and self.job["out_dir"] is not None:
                continue
            names.extend(range(bounds["start"], bounds["end"]))
        if not self.batches:
            names.extend(range(len(self.names)))
        return names

    def stop_workers(self):
        """Ends the programs this run started, on every worker."""
        try:
            self.client.run(worker.stop_run, self.run_id, timeout=CLEANUP_TIMEOUT,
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


def with_own_failures(lengths, messages, files, own, count):
    """A batch's LENGTHS and MESSAGES, of the files FILES it was given, with
    the files it was not given (those in OWN, by number: their failures)
    put back in their places."""
    full = type(lengths)(lengths.typecode) if hasattr(lengths, "typecode") else []
    merged = {}
    given = {index: position for position, index in enumerate(files)}
    for index in range(count):
        if index in own:
            full.append(0)
            merged[index] = own[index]
        else:
            position = given[index]
            full.append(lengths[position])
            if position in messages:
                merged[index] = messages[position]
    return full, merged


def readable(path):
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
        return True
    except OSError:
        return False
