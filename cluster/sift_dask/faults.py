"""Workers and hosts that fail where others do not.

A batch that fails on a worker for a reason that may be the worker's (its
program ended by a signal, an output or spool file it could not write) is
done again elsewhere. Workers that share a host (the host part of their
addresses) share its programs, disks and mounts, so they are one witness:
the batch is done again on another host, and when that host does it, the
failure counts against the first host; a host with STRIKES such failures
is left out, with all its workers. On a cluster of one host the batch is
done again on another worker of it, and a failure that worker does not
repeat counts against the one worker. A failure seen the same way by a
second witness (another host, or on a cluster of one host another worker,
or the same worker again when it is the only one) is not theirs: a
file's, when it is tied to one file, else the batch is done again one
program a file so that each file answers for itself.

Some failures are certain. Those of a worker's own set-up (the program
could not be started, files the client sees and the worker does not)
count against the worker at once; a batch program that exits with an
error of its own (a usage line: another build) counts against its host
at once.

A failure, as a worker reports it: {"reason": the line naming the worker,
"same": the reason without the worker, to compare, "file": the file's
number in the batch or None, "certain": True when the failure cannot be
the file's, "host": True when a certain failure is the host's}.
"""

# Failures of a host's (or on a cluster of one host, a worker's) own,
# each on a batch another then did, before it is left out.
STRIKES = 2


def host_of(address):
    """The host part of a worker's address: "tcp://10.0.0.2:4011" and
    "tls://[::1]:4011" give "10.0.0.2" and "::1"; a bare name is itself."""
    rest = address.split("://", 1)[-1]
    if rest.startswith("["):
        return rest[1:rest.find("]")] if "]" in rest else rest[1:]
    return rest.rsplit(":", 1)[0] if rest.count(":") == 1 else rest


def placement(workers, fit, untried, only=None):
    """Where a copy may run, as the engine's submit takes it ({}: any
    worker): ONLY, the idle workers of a copy of a late batch, loose (the
    engine may move it); else the workers of WORKERS UNTRIED by its batch
    (see Faults.untried), or any FIT, strict, so that the engine's
    stealing, which honours that, hands no batch to a host left out."""
    if only is not None:
        chosen = [address for address in only if address in fit]
        return {"workers": chosen, "allow_other_workers": True} if chosen else {}
    chosen = untried or fit
    if not chosen or len(chosen) == len(workers):
        return {}
    return {"workers": chosen, "allow_other_workers": False}


def settle(plan, decision):
    """A batch's PLAN ({"own": the files' own failures by number in the
    batch, "by_file": one program a file}, or None before it failed) after
    DECISION (see Faults.failed), and whether it is done another way from
    now on (its runs so far do not count)."""
    another_way = "own" in decision or bool(decision.get("by_file"))
    plan = {"own": dict(plan["own"]) if plan else {},
            "by_file": bool(plan and plan["by_file"] or decision.get("by_file"))}
    if "own" in decision:
        plan["own"][decision["own"][0]] = decision["own"][1]
    return plan, another_way


def hopeless(failure, where, fit, reason):
    """The line that ends the run after FAILURE on worker WHERE, FIT being
    the workers left and REASON why WHERE is left out (or None), or None:
    the host's own programs refuse the work and no other host is there to
    do it, or the worker left out was the last."""
    if failure.get("host") and all(host_of(address) == host_of(where) for address in fit):
        return failure["reason"]
    return reason if reason is not None and not fit else None


class Faults:
    def __init__(self):
        self.strikes = {}        # ("host", host) or ("worker", address): failures
        self.hosts_out = {}      # host: the reason, in the line said
        self.workers_out = {}    # worker address: the reason
        self.unsaid = []         # lines not said yet (see take_lines)
        self.pending = {}        # batch number: failures not counted yet
        self.seen = {}           # batch number: the workers that failed it

    def unfit(self, address):
        return address in self.workers_out or host_of(address) in self.hosts_out

    def fit(self, workers):
        return [address for address in workers if not self.unfit(address)]

    def reason(self, address):
        return self.workers_out.get(address) or self.hosts_out.get(host_of(address))

    def untried(self, number, workers, where=None):
        """The fit workers of WORKERS a batch NUMBER may go to next (WHERE
        having just failed it): those of hosts that have not failed it, or,
        when there are none, those that have not failed it. Empty when no
        witness is left."""
        tried_workers = self.seen.get(number, set()) | ({where} if where is not None else set())
        tried_hosts = {host_of(address) for address in tried_workers}
        fit = self.fit(workers)
        other_hosts = [address for address in fit if host_of(address) not in tried_hosts]
        if other_hosts:
            return other_hosts
        return [address for address in fit if address not in tried_workers]

    def failed(self, number, worker, failure, workers):
        """Takes a failure of batch NUMBER on WORKER, WORKERS being the
        workers known. Returns what to do: {"again": True}, or {"own": (file,
        message)} when a second witness fails a file the same way, or
        {"by_file": True} when it fails the batch so without naming a file."""
        host = host_of(worker)
        alone = not self.untried(number, workers, worker)
        self.seen.setdefault(number, set()).add(worker)
        if failure.get("certain"):
            if failure.get("host"):
                self._strike(("host", host), failure, workers, certain=True)
            else:
                self._strike(("worker", worker), failure, workers, certain=True)
            return {"again": True}
        pending = self.pending.setdefault(number, [])
        same = [entry for entry in pending
                if entry["same"] == failure["same"] and entry["file"] == failure["file"]
                and (entry["host"] != host or alone)]
        if same:
            pending[:] = [entry for entry in pending if entry not in same]
            if failure["file"] is None:
                return {"by_file": True}
            return {"own": (failure["file"], failure.get("message") or failure["same"])}
        pending.append({"worker": worker, "host": host, "same": failure["same"],
                        "file": failure["file"], "reason": failure["reason"]})
        return {"again": True}

    def seen_elsewhere(self, number, worker, file, same, workers):
        """Whether a second witness failed file FILE of batch NUMBER the
        same way (then it is the file's failure, and neither's)."""
        host = host_of(worker)
        alone = not self.untried(number, workers, worker)
        pending = self.pending.get(number, [])
        match = [entry for entry in pending if entry["file"] == file and entry["same"] == same
                 and (entry["host"] != host or (alone and entry["worker"] != worker))]
        pending[:] = [entry for entry in pending if entry not in match]
        return bool(match)

    def done(self, number, worker, workers):
        """Batch NUMBER was done by WORKER: the failures others had on it
        were theirs, another host's counting against that host, another
        worker's of this host against that worker. The worker's own earlier
        failure of it passed."""
        host = host_of(worker)
        self.seen.pop(number, None)
        for entry in self.pending.pop(number, ()):
            if entry["host"] != host:
                self._strike(("host", entry["host"]), entry, workers)
            elif entry["worker"] != worker:
                self._strike(("worker", entry["worker"]), entry, workers)

    def _strike(self, what, failure, workers, certain=False):
        """Counts a failure against WHAT; at STRIKES it is left out, when
        others are left to do the work (a worker that cannot run the work
        at all is left out even when it is the last, and the run stops)."""
        kind, name = what
        members = [address for address in workers
                   if (host_of(address) if kind == "host" else address) == name]
        if (kind == "host" and name in self.hosts_out) or \
                (kind == "worker" and self.unfit(name)):
            return
        self.strikes[what] = self.strikes.get(what, 0) + 1
        if self.strikes[what] < STRIKES:
            return
        others = [address for address in self.fit(workers) if address not in members]
        if not others and not (certain and kind == "worker"):
            return
        same = failure.get("same", failure["reason"])
        if kind == "host":
            self.hosts_out[name] = failure["reason"]
            self.unsaid.append("host %s left out (%d worker%s): %s"
                               % (name, len(members), "" if len(members) == 1 else "s", same))
        else:
            self.workers_out[name] = failure["reason"]
            self.unsaid.append("worker %s left out: %s" % (name, same))

    def take_lines(self):
        """The lines saying which hosts and workers were left out, said
        once the run goes on without them (when none is left, the run's
        last line says why instead)."""
        lines, self.unsaid = self.unsaid, []
        return lines
