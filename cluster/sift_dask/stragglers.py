"""Backup copies of the last batches. Once no batch is left to start and a
worker is idle, a batch that has run much longer than the batches done so
far is run again on an idle worker; whichever copy ends first is taken and
the other stopped, so one slow worker holds the run back by little more
than the time it takes to notice it."""

import statistics

# A batch is overdue when it has run SLOWER times the median time the
# batches done took on their workers, and at least AT_LEAST seconds, so
# that the last batches of a short run are not copied for a moment's noise.
# One worker of 12 ten times slower then costs 1.12 to 1.36 times a healthy
# run, against 1.53 to 2.02 without copies (bench/straggler.sh).
SLOWER = 3
AT_LEAST = 1.0
# At the very end, when every batch still out can have a copy on an idle
# worker, one that has run longer than LAST_SLOWER times the median is
# copied: the idle workers cost nothing, and with batches of seconds a wait
# for three times the median was most of the slow runs' extra time.
LAST_SLOWER = 1
# A result is late once on its way SLOWER times as long as the median result
# took to come, and at least FETCH_AT_LEAST seconds: one of a few MiB comes
# in tens of milliseconds over a healthy link, in seconds over a slow one,
# and all come slowly alike when the client is what holds them up.
FETCH_AT_LEAST = 0.25
# Batches done before their median is trusted.
SAMPLE = 3


class Stragglers:
    def __init__(self):
        self.times = []          # seconds each batch done took on its worker
        self.fetches = []        # seconds each result took to come

    def done(self, seconds):
        self.times.append(seconds)

    def fetched(self, seconds):
        self.fetches.append(seconds)

    def fetch_limit(self):
        """The time after which a result on its way is late, or None while
        too few have come to say."""
        if len(self.fetches) < SAMPLE:
            return None
        return max(SLOWER * statistics.median(self.fetches), FETCH_AT_LEAST)

    def limit(self, last=False):
        """The time after which a batch is overdue, or None while too few
        batches are done to say; LAST: every batch out could have a copy."""
        if len(self.times) < SAMPLE:
            return None
        return max((LAST_SLOWER if last else SLOWER) * statistics.median(self.times),
                   AT_LEAST)


def overdue(ages, limit, room):
    """Of AGES (batch number: seconds it has run, or waited to start since
    no batch was left to start), up to ROOM numbers past LIMIT, the
    longest first."""
    late = sorted(((age, number) for number, age in ages.items() if age > limit), reverse=True)
    return [number for _, number in late[:room]]


def read_answers(answers):
    """What the workers' ANSWERS (address: {task key: seconds it has run},
    or the error of one that could not say) show: the seconds each task
    has run, and the workers that run none."""
    running = {}
    idle = []
    for address, keys in answers.items():
        if isinstance(keys, dict):
            running.update(keys)
        if not (isinstance(keys, dict) and keys):
            idle.append(address)
    return running, idle
