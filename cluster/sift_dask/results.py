"""A batch's result (see worker.run_batch) as the client reads it: what it
says at first sight, whether it is complete, and what it gives the output,
the files it was not given put back."""


def verdict(value, files):
    """What result VALUE of a copy given FILES (their numbers in the batch)
    says at first sight: {"fault": a failure, see faults.py}, {"lost":
    reason} when it is not a result for every file, else {}."""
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
    """What complete result VALUE of the batch of names START to END (a
    copy given FILES, under PLAN or None) gives the order of output:
    {"batch": its values, see ordering.Reorder}; or {"lost": reason,
    "gone": True} when its spooled output went with its worker, or
    {"fatal": line} when it could not be written beside the client."""
    spool = value.get("spool")
    segments = [value["inline"]]
    if spool is not None:
        # A spool fetched through the engine came with the result; one
        # machine's pool without it left its spool beside the client.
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
