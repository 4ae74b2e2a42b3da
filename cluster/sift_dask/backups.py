"""Backup copies in a run: once no batch is left to start, a copy on an
idle worker of each batch overdue (see stragglers.py) or whose result is
slow to come; and, once one copy of a batch is taken, the others stopped."""

from . import stragglers, watch, worker
from .cluster import CLEANUP_TIMEOUT
from .report import Terminated


class Backups:
    """The backup copies of RUN (a run.Run), and what they wait on: when no
    batch was left to start, and the question to the workers of what runs."""

    def __init__(self, run):
        self.run = run
        self.tail_since = None   # when the last batch was submitted
        self.asked = 0.0         # when the workers were last asked what runs
        self.probe = None        # that question: a concurrent future

    def back_up(self, now, answers):
        """Once no batch is left to start, copies on idle workers of the
        batches running, waiting to since the last was submitted, or whose
        results are on their way, for longer than the limit (see
        stragglers.py). The workers are asked what runs in the background:
        one slow to answer holds up nothing."""
        run = self.run
        if run.retry or run.next_submit < len(run.batches) or not run.batches:
            self.tail_since = None
            return
        if self.tail_since is None:
            self.tail_since = now
        if run.stragglers.limit() is None or run.threads() <= run.count("running"):
            return
        self.copy_slow_fetches(now)
        if answers is not None:
            self.copy_stragglers(answers, now)
        elif self.probe is None and now - self.asked >= 1:
            self.asked = now
            self.probe = run.client.run_in_background(worker.running_times, run.run_id)
            self.probe.add_done_callback(run.tell)

    def answers(self, now):
        """The workers' answers to what runs (address: {key: seconds}), once
        they come, or None; given up after PROBE_TIMEOUT."""
        if self.probe is None or not self.probe.done() and now - self.asked <= watch.PROBE_TIMEOUT:
            return None
        probe, self.probe = self.probe, None
        if not probe.done():
            probe.cancel()
            return None
        try:
            return probe.result()
        except Exception:
            return {}

    def copy_stragglers(self, answers, now):
        """Copies of the batches that run, or wait to, longer than the
        limit, on the workers that ANSWERS (address: what runs there) show
        idle."""
        running, idle = stragglers.read_answers(answers)
        idle = [address for address in idle if not self.run.faults.unfit(address)]
        ages = {}
        for batch in self.run.out.values():
            copies = list(batch.copies.values())
            if len(copies) == 1 and copies[0]["state"] == "running" and not batch.done:
                ages[batch.number] = running.get(copies[0]["key"], now - self.tail_since)
        self.copy_on(idle, ages, self.run.stragglers.limit(last=len(idle) >= len(ages)))

    def copy_slow_fetches(self, now):
        """Copies of the batches whose results have been on their way much
        longer than the others took to come (a worker behind a slow link),
        on workers the scheduler shows idle and holding no such result."""
        run = self.run
        limit = run.stragglers.fetch_limit()
        fetching = run.in_flight("fetching")
        late = {batch.number: now - copy["since"] for batch, copy in fetching
                if limit is not None and now - copy["since"] > limit
                and not batch.done and len(batch.copies) == 1}
        if not late:
            return
        try:
            processing = run.client.processing()
            holders = run.client.who_has([copy["future"] for _, copy in fetching])
        except (KeyboardInterrupt, Terminated):
            raise
        except BaseException:
            return
        held = {address for addresses in holders.values() for address in addresses}
        self.copy_on([address for address, keys in processing.items()
                      if not keys and address not in held and not run.faults.unfit(address)],
                     late, limit)

    def copy_on(self, idle, ages, limit):
        """A copy of each batch of AGES past LIMIT, on a worker of IDLE each."""
        run = self.run
        room = min(run.threads() - run.count("running"), len(idle))
        for number in stragglers.overdue(ages, limit, room):
            run.submit([run.batches[number]], only=[idle.pop()])

    def stop_copies(self, batch):
        """Stops the other copies of BATCH, done by this one: the engine
        forgets them, and their programs on the workers are ended before
        they put anything more in place."""
        run = self.run
        running = []
        for copy in list(batch.copies.values()):
            run.drop(batch, copy)
            if copy["state"] == "fetching":
                # Done on its worker: nothing to stop there.
                copy["handle"].cancel()
            elif copy["state"] == "running":
                running.append(copy["key"])
            quietly(copy["future"].cancel)
        if not running:
            return
        # Every worker is told, in the background, for a copy the scheduler
        # hands out as it is cancelled; those that run one are waited for,
        # so that it renames nothing once this returns, and a worker slow to
        # answer (a slow link) holds up nothing else.
        try:
            run.client.run_in_background(worker.stop_tasks, run.run_id, sorted(running))
            where = [address for address, held in run.client.processing().items()
                     if any(key in held for key in running)]
            if where:
                run.client.run(worker.stop_tasks, run.run_id, sorted(running), workers=where,
                               timeout=CLEANUP_TIMEOUT, on_error="ignore")
        except (KeyboardInterrupt, Terminated):
            raise
        except BaseException:
            pass


def quietly(call):
    try:
        call()
    except Exception:
        pass
