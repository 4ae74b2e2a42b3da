"""The runner's decisions, each from what it is given: names cut into
batches; what a copy is given and what its result says; which worker or
host is sick and where a copy may run; which batches are late.

A failure that may be a worker's is tried on another host (a host's workers
are one witness); another witness doing it is a strike against the first,
and STRIKES leave it out. The same failure seen twice is the file's, or
without a file, the batch runs one program a file. Certain failures (a
program that cannot start, files the worker lacks) count at once."""

import os

# A batch costs the engine a few milliseconds and its worker one process:
# up to BATCH_FILES files and BATCH_BYTES, the last round cut finer; under
# SMALLEST files it costs more than its scan. A stat costs the client 4 us,
# as much as a small file's scan: bytes are estimated every SAMPLE-th file.
BATCH_FILES = 1024
BATCH_BYTES = 16 << 20
TASKS_PER_THREAD = 2
SMALLEST = 64
SAMPLE = 16
STRIKES = 2
# Late: past SLOWER times the median batch (LAST_SLOWER when every batch out
# can have a copy) and AT_LEAST s; a result past SLOWER times the median
# fetch and FETCH_AT_LEAST s. One worker of 12 ten times slower then costs
# 1.12 to 1.36 times a healthy run (bench/straggler.sh).
SLOWER = 3
LAST_SLOWER = 1
AT_LEAST = 1.0
FETCH_AT_LEAST = 0.25
SAMPLED = 3


def median(values):
    """As statistics.median, whose import costs a start on one machine 3 ms."""
    ordered = sorted(values)
    return (ordered[(len(ordered) - 1) // 2] + ordered[len(ordered) // 2]) / 2


def _limit(times, factor, least):
    return max(factor * median(times), least) if len(times) >= SAMPLED else None


def size_of(name):
    try:
        return os.stat(name).st_size
    except (OSError, ValueError):
        return 0


def cut_all(names, threads, fixed, size_of=size_of):
    """The batches of NAMES, {"start", "end"}: FIXED files each, or TASKS_PER_THREAD
    a thread within BATCH_FILES and BATCH_BYTES, the last round cut twice as fine."""
    threads = max(threads, 1)
    if fixed is not None:
        size = tail = fixed
    else:
        size = min(BATCH_FILES, max(SMALLEST, -(-len(names) // (threads * TASKS_PER_THREAD))))
        tail = max(SMALLEST, size // 2)
    cuts, start = [], 0
    while start < len(names):
        end = min(start + (size if len(names) - start > threads * size else tail), len(names))
        total = 0
        for index in range(start, end, SAMPLE):
            total += size_of(names.name(index)) * SAMPLE
            if total >= BATCH_BYTES:
                end = min(index + SAMPLE, end)
                break
        cuts.append({"start": start, "end": end})
        start = end
    return cuts


def payload(names, out_names, start, end, plan, key):
    """Copy KEY's payload of batch START to END under PLAN, and the files given."""
    files = [index for index in range(end - start) if index not in plan["own"]] \
        if plan["own"] else range(end - start)

    def joined(listed):
        if not plan["own"]:
            return listed.block(start, end)
        return b"".join(listed.name(start + index) + b"\0" for index in files)
    return {"names": joined(names), "outputs": joined(out_names) if out_names is not None
            else None, "task": key, "by_file": plan["by_file"]}, files


def complete(value, count):
    """Whether a result holds one entry a file and all of its output."""
    try:
        spooled = value["spool"]["length"] if value["spool"] is not None else 0
        return (len(value["lengths"]) == count
                and sum(value["lengths"]) == len(value["inline"]) + spooled
                and all(0 <= index < count for index in value["messages"]))
    except (KeyError, TypeError):
        return False


def verdict(value, files):
    """What VALUE of a copy given FILES says at first sight: {"fault"}, {"lost"}, {}."""
    where = value["worker"]
    if value.get("fault") is not None:
        fault = dict(value["fault"])
        if fault["file"] is not None:
            fault["file"] = files[fault["file"]]
        return {"fault": fault}
    if value["unfit"] is not None:
        return {"fault": {"certain": True, "reason": value["unfit"], "file": None,
                          "same": value["unfit"].replace(" on " + where, "")}}
    if not complete(value, len(files)):
        return {"lost": "an incomplete result from %s" % where}
    return {}


def finished(value, files, start, end, plan):
    """What whole VALUE of batch START to END gives: {"batch"} for the output;
    {"lost", "gone"} when its spool went with its worker; {"fatal"}."""
    spool = value.get("spool")
    segments = [value["inline"]]
    if spool is not None:
        if spool.get("failure"):
            return {"fatal": spool["failure"]}
        local = spool["local"] if "local" in spool else spool["path"]
        if local is None:
            return {"lost": "output lost with its worker", "gone": True}
        segments.append({"path": local, "offset": 0, "length": spool["length"]})
    lengths, messages = value["lengths"], value["messages"]
    if plan is not None and plan["own"]:
        lengths, messages = with_own_failures(lengths, messages, files, plan["own"], end - start)
    return {"batch": {"start": start, "end": end, "lengths": lengths, "messages": messages,
                      "segments": segments}}


def with_own_failures(lengths, messages, files, own, count):
    """LENGTHS and MESSAGES of FILES with those of OWN put back in their places."""
    given = {index: position for position, index in enumerate(files)}
    full = [0 if index in own else lengths[given[index]] for index in range(count)]
    merged = {index: messages[position] for index, position in given.items()
              if position in messages}
    merged.update(own)
    return (type(lengths)(lengths.typecode, full) if hasattr(lengths, "typecode") else full,
            merged)


def host_of(address):
    """"tcp://10.0.0.2:4011" and "tls://[::1]:4011" give "10.0.0.2", "::1"."""
    rest = address.split("://", 1)[-1]
    if rest.startswith("["):
        return rest[1:rest.find("]")] if "]" in rest else rest[1:]
    return rest.rsplit(":", 1)[0] if rest.count(":") == 1 else rest


def placement(workers, fit, untried, only=None, strict=False):
    """Where a copy may run, as submit takes it: ONLY, loose unless STRICT; else
    UNTRIED or FIT, strict, so that the engine's stealing hands no batch to a
    host left out."""
    if only is not None:
        chosen = [address for address in only if address in fit]
        return {"workers": chosen, "allow_other_workers": not strict} if chosen else {}
    chosen = untried or fit
    if not chosen or len(chosen) == len(workers):
        return {}
    return {"workers": chosen, "allow_other_workers": False}


def settle(plan, decision):
    """A batch's PLAN after DECISION, and whether it is now done another way."""
    another_way = "own" in decision or bool(decision.get("by_file"))
    plan = {"own": dict(plan["own"]) if plan else {},
            "by_file": bool(plan and plan["by_file"] or decision.get("by_file"))}
    if "own" in decision:
        plan["own"][decision["own"][0]] = decision["own"][1]
    return plan, another_way


def hopeless(failure, where, fit, reason):
    """The line that ends the run after FAILURE on WHERE, or None."""
    if failure.get("host") and all(host_of(address) == host_of(where) for address in fit):
        return failure["reason"]
    return reason if reason is not None and not fit else None


class Faults:
    def __init__(self):
        self.strikes = {}        # ("host", host) or ("worker", address): failures
        self.hosts_out = {}      # host: the reason
        self.workers_out = {}    # worker: the reason
        self.unsaid = []         # lines not said yet
        self.pending = {}        # batch number: failures not counted yet
        self.seen = {}           # batch number: the workers that failed it

    def unfit(self, address):
        return address in self.workers_out or host_of(address) in self.hosts_out

    def fit(self, workers):
        return [address for address in workers if not self.unfit(address)]

    def reason(self, address):
        return self.workers_out.get(address) or self.hosts_out.get(host_of(address))

    def untried(self, number, workers, where=None):
        """The fit workers of hosts (else workers) that have not failed batch NUMBER."""
        tried = self.seen.get(number, set()) | ({where} if where is not None else set())
        hosts = {host_of(address) for address in tried}
        fit = self.fit(workers)
        return [address for address in fit if host_of(address) not in hosts] or \
            [address for address in fit if address not in tried]

    def failed(self, number, worker, failure, workers):
        """A failure of batch NUMBER on WORKER: {"again": True}; {"own": (file,
        message)} or {"by_file": True} when a second witness fails it so."""
        host, alone = host_of(worker), not self.untried(number, workers, worker)
        self.seen.setdefault(number, set()).add(worker)
        if failure.get("certain"):
            self._strike(("host", host) if failure.get("host") else ("worker", worker), failure,
                         workers, certain=True)
            return {"again": True}
        pending = self.pending.setdefault(number, [])
        same = [entry for entry in pending if entry["same"] == failure["same"]
                and entry["file"] == failure["file"] and (entry["host"] != host or alone)]
        if same:
            pending[:] = [entry for entry in pending if entry not in same]
            if failure["file"] is None:
                return {"by_file": True}
            return {"own": (failure["file"], failure.get("message") or failure["same"])}
        pending.append({"worker": worker, "host": host, "same": failure["same"],
                        "file": failure["file"], "reason": failure["reason"]})
        return {"again": True}

    def seen_elsewhere(self, number, worker, file, same, workers):
        """Whether a second witness failed FILE of batch NUMBER the same way."""
        host, alone = host_of(worker), not self.untried(number, workers, worker)
        pending = self.pending.get(number, [])
        match = [entry for entry in pending if entry["file"] == file and entry["same"] == same
                 and (entry["host"] != host or (alone and entry["worker"] != worker))]
        pending[:] = [entry for entry in pending if entry not in match]
        return bool(match)

    def done(self, number, worker, workers):
        """Batch NUMBER done by WORKER: others' failures of it were theirs."""
        host = host_of(worker)
        self.seen.pop(number, None)
        for entry in self.pending.pop(number, ()):
            if entry["host"] != host:
                self._strike(("host", entry["host"]), entry, workers)
            elif entry["worker"] != worker:
                self._strike(("worker", entry["worker"]), entry, workers)

    def _strike(self, what, failure, workers, certain=False):
        """A failure against WHAT, left out at STRIKES while others are left
        (a worker that cannot run the work at all even when last)."""
        kind, name = what
        if (kind == "host" and name in self.hosts_out) or (kind == "worker" and self.unfit(name)):
            return
        self.strikes[what] = self.strikes.get(what, 0) + 1
        members = [address for address in workers
                   if (host_of(address) if kind == "host" else address) == name]
        others = [address for address in self.fit(workers) if address not in members]
        if self.strikes[what] < STRIKES or not others and not (certain and kind == "worker"):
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
        lines, self.unsaid = self.unsaid, []
        return lines


class Stragglers:
    def __init__(self):
        self.times = []          # seconds each batch done took on its worker
        self.fetches = []        # seconds each result took to come

    def limit(self, last=False):
        """Seconds after which a batch is overdue (LAST: all out can have a copy)."""
        return _limit(self.times, LAST_SLOWER if last else SLOWER, AT_LEAST)

    def fetch_limit(self):
        return _limit(self.fetches, SLOWER, FETCH_AT_LEAST)

    def expected(self):
        return median(self.times) if self.times else None


def silent(assigned, last, now, limit):
    """The workers with work in ASSIGNED unheard of (LAST) for over LIMIT s."""
    return {address for address, keys in assigned.items()
            if keys and now - last.get(address, now) > limit}


def stranded(copies, silent):
    """Of COPIES (batch number: the worker of each copy, None if not known),
    the batches whose copies are all on SILENT workers."""
    return sorted(number for number, where in copies.items()
                  if where and all(address in silent for address in where))


def overdue(ages, limit, room):
    """Of AGES (batch number: seconds), up to ROOM past LIMIT, oldest first."""
    late = sorted(((age, number) for number, age in ages.items() if age > limit), reverse=True)
    return [number for _, number in late[:room]]
