"""The scheduler watched by the run: asked when nothing was heard for a
while or a result did not come, lost when it does not answer in time."""

import time

from .cluster import known_workers
from .report import Stopped

# With nothing heard for QUIET_BEFORE_ASKING seconds, the client asks the
# scheduler, which has SCHEDULER_SILENCE seconds to answer before it is taken
# as lost.
QUIET_BEFORE_ASKING = 5
SCHEDULER_SILENCE = 20
# Seconds the scheduler has to show it is there when a result did not
# come, or the workers did not say what runs.
PROBE_TIMEOUT = 5


class Watch:
    def __init__(self, client, address, wait_workers):
        self.client = client
        self.address = address
        self.wait_workers = wait_workers
        self.heard = time.monotonic()
        self.workerless_since = None

    def news(self):
        self.heard = time.monotonic()

    def ask(self, seconds, since):
        """Raises Stopped unless the scheduler answers before SECONDS have
        passed since SINCE, when it was last heard from, and at least
        PROBE_TIMEOUT from now. A question that fails at once (a network
        going down fails a new connection in no time) is asked again until
        then."""
        deadline = max(since + seconds, time.monotonic() + PROBE_TIMEOUT)
        while True:
            self.connected()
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

    def connected(self):
        if self.client.status != "running":
            raise Stopped("lost scheduler %s: connection closed" % self.address)

    def check(self):
        """With nothing heard for a while, whether the scheduler answers and
        has had workers in the last --wait-workers seconds."""
        self.connected()
        now = time.monotonic()
        if now - self.heard < QUIET_BEFORE_ASKING:
            return
        self.ask(SCHEDULER_SILENCE, self.heard)
        self.news()
        if known_workers(self.client):
            self.workerless_since = None
        elif self.workerless_since is None:
            self.workerless_since = now
        elif now - self.workerless_since > self.wait_workers:
            raise Stopped("no worker left on scheduler %s for %g s"
                          % (self.address, self.wait_workers))
