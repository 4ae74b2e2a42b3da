"""Workers that fail where others do not.

A batch that fails on a worker for a reason of that worker (its program
ended by a signal or not started, an output or spool it could not write,
files it cannot see) is done again on other workers. The failure counts
against the worker once another worker has done the batch; a worker with
STRIKES such failures is left out for the rest of the run. A failure seen
the same way on two workers is not theirs: a file's, when it is tied to
one file, else the batch is done again one program a file so that each
file answers for itself.

A failure, as a worker reports it: {"reason": the line naming the worker,
"same": the reason without the worker, to compare, "file": the file's
number in the batch or None, "certain": True when the failure cannot be
the file's (the program could not be started, files the client sees and
the worker does not), so it counts at once}.
"""

# Failures of a worker's own, each on a batch another worker then did,
# before the worker is left out.
STRIKES = 2


class Faults:
    def __init__(self):
        self.strikes = {}        # worker: failures counted against it
        self.left_out = {}       # worker: the reason, in the line said
        self.unsaid = []         # lines not said yet (see take_lines)
        self.pending = {}        # batch number: failures not counted yet

    def fit(self, workers):
        return [worker for worker in workers if worker not in self.left_out]

    def failed(self, number, worker, failure):
        """Takes a failure of batch NUMBER on WORKER. Returns what to do:
        {"again": workers not to use for it}, or {"own": (file, message)}
        when a file fails the same way on a second worker, or {"by_file":
        True} when the batch does so without naming a file."""
        pending = self.pending.setdefault(number, [])
        if failure.get("certain"):
            self._strike(worker, failure)
        else:
            same = [entry for entry in pending if entry["worker"] != worker
                    and entry["same"] == failure["same"] and entry["file"] == failure["file"]]
            if same:
                pending[:] = [entry for entry in pending if entry not in same]
                if failure["file"] is None:
                    return {"by_file": True}
                return {"own": (failure["file"], failure.get("message") or failure["same"])}
            pending.append({"worker": worker, "same": failure["same"], "file": failure["file"],
                            "reason": failure["reason"]})
        return {"again": {entry["worker"] for entry in pending} | {worker}}

    def tried(self, number):
        """The workers whose failures of batch NUMBER are not counted yet."""
        return {entry["worker"] for entry in self.pending.get(number, ())}

    def seen_elsewhere(self, number, worker, file, same):
        """Whether another worker failed file FILE of batch NUMBER the same
        way (then it is the file's failure, and neither worker's)."""
        pending = self.pending.get(number, [])
        match = [entry for entry in pending if entry["worker"] != worker
                 and entry["file"] == file and entry["same"] == same]
        pending[:] = [entry for entry in pending if entry not in match]
        return bool(match)

    def done(self, number):
        """Batch NUMBER was done: the failures other workers had on it were
        theirs."""
        for entry in self.pending.pop(number, ()):
            self._strike(entry["worker"], entry)

    def _strike(self, worker, failure):
        if worker in self.left_out:
            return
        self.strikes[worker] = self.strikes.get(worker, 0) + 1
        if self.strikes[worker] >= STRIKES:
            self.left_out[worker] = failure["reason"]
            self.unsaid.append("worker %s left out: %s" % (worker, failure["same"]))

    def take_lines(self):
        """The lines saying which workers were left out, said once the run
        goes on without them (when none is left, the run's last line says
        why instead)."""
        lines, self.unsaid = self.unsaid, []
        return lines
