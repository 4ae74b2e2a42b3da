"""Backup copies of the last batches. Once no batch is left to start and a
worker is idle, a batch out much longer than the batches done so far is
run again on an idle worker; whichever copy ends first is taken and the
other stopped, so one slow worker holds the run back by little more than
the time it takes to notice it."""

import statistics

# A batch is overdue when it has been out SLOWER times the median time of
# the batches done, and at least AT_LEAST seconds, so that the last batches
# of a short run are not copied for a moment's noise.
SLOWER = 3
AT_LEAST = 1.0
# Batches done before their median is trusted.
SAMPLE = 3


class Stragglers:
    def __init__(self):
        self.times = []          # seconds out of each batch done
        self.out = {}            # batch number: {"since": time, "copies": count}

    def submitted(self, number, now, copy=False):
        if copy:
            self.out[number]["copies"] += 1
        else:
            self.out[number] = {"since": now, "copies": 1}

    def ended(self, number):
        """A copy of batch NUMBER ended without its result."""
        entry = self.out.get(number)
        if entry is not None:
            entry["copies"] -= 1
            if entry["copies"] <= 0:
                del self.out[number]

    def done(self, number, now):
        entry = self.out.pop(number, None)
        if entry is not None:
            self.times.append(now - entry["since"])

    def overdue(self, now, room):
        """Up to ROOM batches out with one copy for longer than the limit,
        the longest first."""
        if len(self.times) < SAMPLE or room <= 0:
            return []
        limit = max(SLOWER * statistics.median(self.times), AT_LEAST)
        late = sorted((entry["since"], number) for number, entry in self.out.items()
                      if entry["copies"] == 1 and now - entry["since"] > limit)
        return [number for _, number in late[:room]]
