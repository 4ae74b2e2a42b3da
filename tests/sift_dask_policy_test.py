"""The runner's decisions, each a function of what it is given: which
worker or host is sick, which batch is late, how names are cut into
batches, output names, where a copy may run, whether a result is complete
and a batch's own failures put back. A table of cases each, a row a case.

    python3 sift_dask_policy_test.py SIFT_DASK
"""

import array
import os
import sys
import types
import unittest

SIFT_DASK = None
ordering = outputs = policy = None


def setUpModule():
    global ordering, outputs, policy
    sys.path.insert(0, os.path.dirname(os.path.realpath(SIFT_DASK)))
    from sift_dask import ordering, outputs, policy


class Names:
    """The names' calls the policies make, over a list of str."""

    def __init__(self, names=()):
        self.names = list(names)

    def __len__(self):
        return len(self.names)

    def add(self, name):
        self.names.append(os.fsdecode(name))

    def name(self, index):
        return os.fsencode(self.names[index])

    def text(self, index):
        return self.names[index]

    def block(self, start, end):
        return b"".join(self.name(index) + b"\0" for index in range(start, end))


A1, A2, B1, C1 = "tcp://10.0.0.1:4001", "tcp://10.0.0.1:4002", "tcp://10.0.0.2:4001", \
    "tcp://10.0.0.3:4001"


def failure(same, file=None, **more):
    return dict({"same": same, "file": file, "reason": same + " on a worker"}, **more)


class Sickness(unittest.TestCase):
    def test_host_of_an_address(self):
        for address, host in [("tcp://10.0.0.2:4011", "10.0.0.2"), ("tls://[::1]:4011", "::1"),
                              ("tcp://[fe80::1]", "fe80::1"), ("vm", "vm"),
                              ("tcp://somehost", "somehost")]:
            with self.subTest(address=address):
                self.assertEqual(policy.host_of(address), host)

    def test_what_a_failure_decides_and_who_is_left_out(self):
        # A row: the workers, the steps ("failed", batch, worker, failure,
        # the decision) or ("done", batch, worker), then the workers left
        # out and the lines said.
        cases = {
            "a second host failing a file the same way: the file's own": (
                [A1, B1], [("failed", 0, A1, failure("signal 11", 3), {"again": True}),
                           ("failed", 0, B1, failure("signal 11", 3), {"own": (3, "signal 11")})],
                [], []),
            "the same without a file: one program a file": (
                [A1, B1], [("failed", 0, A1, failure("signal 9"), {"again": True}),
                           ("failed", 0, B1, failure("signal 9"), {"by_file": True})],
                [], []),
            "another worker of the same host is no second witness": (
                [A1, A2, B1], [("failed", 0, A1, failure("x", 1), {"again": True}),
                               ("failed", 0, A2, failure("x", 1), {"again": True})],
                [], []),
            "on one host its other worker is": (
                [A1, A2], [("failed", 0, A1, failure("x", 1), {"again": True}),
                           ("failed", 0, A2, failure("x", 1), {"own": (1, "x")})],
                [], []),
            "the only worker is its own second witness": (
                [A1], [("failed", 0, A1, failure("x", 1), {"again": True}),
                       ("failed", 0, A1, failure("x", 1), {"own": (1, "x")})],
                [], []),
            "a host whose failures others then did is left out with its workers": (
                [A1, A2, B1], [("failed", 0, A1, failure("disk full"), {"again": True}),
                               ("done", 0, B1),
                               ("failed", 1, A2, failure("disk full"), {"again": True}),
                               ("done", 1, B1)],
                [A1, A2], ["host 10.0.0.1 left out (2 workers): disk full"]),
            "one strike is not enough": (
                [A1, B1], [("failed", 0, A1, failure("disk full"), {"again": True}),
                           ("done", 0, B1)],
                [], []),
            "on one host, the worker whose failure its neighbour did not repeat": (
                [A1, A2], [("failed", 0, A1, failure("y"), {"again": True}), ("done", 0, A2),
                           ("failed", 1, A1, failure("y"), {"again": True}), ("done", 1, A2)],
                [A1], ["worker %s left out: y" % A1]),
            "a worker's own failure it later passed does not count": (
                [A1, B1], [("failed", 0, A1, failure("y"), {"again": True}), ("done", 0, A1),
                           ("failed", 1, A1, failure("y"), {"again": True}), ("done", 1, A1)],
                [], []),
            "a worker that cannot run the program, even the last": (
                [A1], [("failed", 0, A1, failure("cannot run", certain=True), {"again": True}),
                       ("failed", 0, A1, failure("cannot run", certain=True), {"again": True})],
                [A1], ["worker %s left out: cannot run" % A1]),
            "a host whose build refuses the work, not while it is the last": (
                [A1, B1], [("failed", 0, A1, failure("usage", certain=True, host=True),
                            {"again": True}),
                           ("failed", 1, A1, failure("usage", certain=True, host=True),
                            {"again": True}),
                           ("failed", 2, B1, failure("usage", certain=True, host=True),
                            {"again": True}),
                           ("failed", 3, B1, failure("usage", certain=True, host=True),
                            {"again": True})],
                [A1], ["host 10.0.0.1 left out (1 worker): usage"]),
        }
        for name, (workers, steps, unfit, lines) in cases.items():
            with self.subTest(name):
                sick = policy.Faults()
                for step in steps:
                    if step[0] == "done":
                        sick.done(step[1], step[2], workers)
                    else:
                        _, number, where, failed, decision = step
                        self.assertEqual(sick.failed(number, where, dict(failed), workers),
                                         decision)
                self.assertEqual([address for address in workers if sick.unfit(address)],
                                 unfit)
                self.assertEqual(sick.take_lines(), lines)

    def test_where_a_batch_goes_next(self):
        # The workers, those that failed batch 0, and where it may go next.
        cases = [
            ([A1, A2, B1, C1], [A1], [B1, C1]),
            ([A1, A2, B1], [A1, B1], [A2]),
            ([A1, A2], [A1], [A2]),
            ([A1], [A1], []),
        ]
        for workers, failed, untried in cases:
            with self.subTest(failed=failed, workers=workers):
                sick = policy.Faults()
                for where in failed:
                    sick.failed(0, where, failure("z%s" % where), workers)
                self.assertEqual(sick.untried(0, workers), untried)

    def test_a_batchs_plan_after_a_decision(self):
        cases = [
            # the plan, the decision: the plan after it, done another way
            (None, {"again": True}, {"own": {}, "by_file": False}, False),
            (None, {"own": (2, "m")}, {"own": {2: "m"}, "by_file": False}, True),
            ({"own": {2: "m"}, "by_file": False}, {"own": (0, "n")},
             {"own": {0: "n", 2: "m"}, "by_file": False}, True),
            ({"own": {}, "by_file": False}, {"by_file": True}, {"own": {}, "by_file": True}, True),
        ]
        for plan, decision, after, another_way in cases:
            with self.subTest(plan=plan, decision=decision):
                self.assertEqual(policy.settle(plan, decision), (after, another_way))

    def test_what_ends_the_run(self):
        host = failure("usage", certain=True, host=True)
        cases = [
            # the failure, on A1, the workers fit, why A1 is left out: the line
            (failure("x"), [A2, B1], None, None),
            (host, [A1, A2], None, host["reason"]),
            (host, [], None, host["reason"]),
            (host, [A1, B1], None, None),
            (failure("cannot run"), [], "cannot run on A1", "cannot run on A1"),
            (failure("cannot run"), [B1], "cannot run on A1", None),
        ]
        for failed, fit, reason, line in cases:
            with self.subTest(failed=failed, fit=fit, reason=reason):
                self.assertEqual(policy.hopeless(failed, A1, fit, reason), line)

    def test_where_a_copy_may_run(self):
        strict = {"workers": [A1, B1], "allow_other_workers": False}
        cases = [
            # workers, fit, untried, only, only strictly: the engine's placement
            ([A1, B1], [A1, B1], [], None, False, {}),
            ([A1, B1, C1], [A1, B1], [], None, False, strict),
            ([A1, B1, C1], [A1, B1, C1], [A1, B1], None, False, strict),
            ([A1, B1], [], [], None, False, {}),
            ([A1, B1], [A1, B1], [], [B1], False, {"workers": [B1], "allow_other_workers": True}),
            ([A1, B1], [A1, B1], [], [B1], True, {"workers": [B1], "allow_other_workers": False}),
            ([A1, B1], [A1], [], [B1], False, {}),
        ]
        for workers, fit, untried, only, only_strictly, where in cases:
            with self.subTest(fit=fit, untried=untried, only=only, strict=only_strictly):
                self.assertEqual(policy.placement(workers, fit, untried, only, only_strictly),
                                 where)


class Lateness(unittest.TestCase):
    def test_which_batches_are_overdue(self):
        ages = {0: 5.0, 1: 1.0, 2: 9.0, 3: 2.5}
        for limit, room, overdue in [(2, 1, [2]), (2, 2, [2, 0]), (2, 9, [2, 0, 3]),
                                     (2, 0, []), (10, 3, [])]:
            with self.subTest(limit=limit, room=room):
                self.assertEqual(policy.overdue(ages, limit, room), overdue)

    def test_the_limits_from_the_times_seen(self):
        # Times of batches done (or results come), whether every batch out
        # could have a copy: the limit, or None.
        cases = [
            ("limit", [], False, None),
            ("limit", [1.0, 1.0], False, None),
            ("limit", [1.0, 2.0, 9.0], False, 6.0),
            ("limit", [0.1, 0.1, 0.1], False, policy.AT_LEAST),
            ("limit", [2.0, 2.0, 2.0], True, 2.0),
            ("fetch_limit", [0.01, 0.01, 0.01], False, policy.FETCH_AT_LEAST),
            ("fetch_limit", [1.0, 2.0, 3.0], False, 6.0),
        ]
        for which, times, last, limit in cases:
            with self.subTest(which=which, times=times, last=last):
                late = policy.Stragglers()
                (late.times if which == "limit" else late.fetches).extend(times)
                self.assertEqual(late.limit(last) if which == "limit" else late.fetch_limit(),
                                 limit)

    def test_which_workers_are_silent(self):
        # What the scheduler says each worker runs, when a result of each
        # last came (or it was first seen with work), at 10 s: the workers
        # with work and nothing heard of past the limit.
        assigned = {A1: {"k1"}, A2: set(), B1: {"k2"}, C1: {"k3"}}
        last = {A1: 1.0, A2: 1.0, B1: 8.0, C1: 5.5}
        for limit, silent in [(4, {A1, C1}), (8.5, {A1}), (9.5, set())]:
            with self.subTest(limit=limit):
                self.assertEqual(policy.silent(assigned, last, 10.0, limit), silent)

    def test_which_batches_are_left_only_on_silent_workers(self):
        # The workers of each batch's copies (None: not known yet), with A1
        # and A2 silent: the batches none of whose copies can come.
        copies = {0: [A1], 1: [A1, A1], 2: [A1, A2], 3: [A1, B1], 4: [A1, None], 5: [None],
                  6: [], 7: [B1]}
        self.assertEqual(policy.stranded(copies, {A1, A2}), [0, 1, 2])


class Cutting(unittest.TestCase):
    def test_names_cut_into_batches(self):
        mib = 1 << 20
        cases = [
            # names, threads, --batch, bytes of every name: the batches' ends
            (0, 4, None, 0, []),
            (10, 4, 4, 0, [4, 8, 10]),
            (100, 8, None, 0, [64, 100]),
            # 250 a thread twice, then the last round's 500 names at 125.
            (1000, 2, None, 0, [250, 500, 625, 750, 875, 1000]),
            (5000, 1, None, 0, [1024, 2048, 3072, 4096, 4608, 5000]),
            (40, 1, 100, mib, [16, 32, 40]),
        ]
        for count, threads, fixed, size, ends in cases:
            with self.subTest(count=count, threads=threads, fixed=fixed, size=size):
                names = Names(["f%d" % index for index in range(count)])
                cuts = policy.cut_all(names, threads, fixed, lambda name: size)
                self.assertEqual([cut["end"] for cut in cuts], ends)
                self.assertEqual([cut["start"] for cut in cuts], ([0] + ends)[:len(ends)])

    def test_what_a_copy_is_given(self):
        names = Names(["a", "b", "c"])
        out_names = Names(["a.x", "b.x", "c.x"])
        cases = [
            # output names, the plan: names, outputs, by file, the files given
            (None, {"own": {}, "by_file": False}, b"a\0b\0c\0", None, False, [0, 1, 2]),
            (out_names, {"own": {}, "by_file": True}, b"a\0b\0c\0", b"a.x\0b.x\0c.x\0", True,
             [0, 1, 2]),
            (out_names, {"own": {1: "m"}, "by_file": False}, b"a\0c\0", b"a.x\0c.x\0", False,
             [0, 2]),
            (None, {"own": {0: "m", 1: "m", 2: "m"}, "by_file": False}, b"", None, False, []),
        ]
        for listed, plan, given, outputs_given, by_file, files in cases:
            with self.subTest(plan=plan, outputs=listed is not None):
                payload, sent = policy.payload(names, listed, 0, 3, plan, "k")
                self.assertEqual((payload, list(sent)), (
                    {"names": given, "outputs": outputs_given, "task": "k", "by_file": by_file},
                    files))

    def test_the_files_left_undone(self):
        cut = [types.SimpleNamespace(start=start, end=end) for start, end in
               [(0, 2), (2, 5), (5, 6)]]
        cases = [
            # the batches, the first not reported, those done: the files undone
            ([], 0, set(), [0, 1, 2, 3, 4, 5]),
            (cut, 0, set(), [0, 1, 2, 3, 4, 5]),
            (cut, 1, set(), [2, 3, 4, 5]),
            (cut, 1, {2}, [2, 3, 4]),
            (cut, 0, {1, 2}, [0, 1]),
            (cut, 3, set(), []),
        ]
        for listed, first, done, undone in cases:
            with self.subTest(batches=len(listed), first=first, done=done):
                self.assertEqual(ordering.undone(listed, 6, first, done), undone)

    def test_output_names(self):
        cases = [
            ("a/b.html", False, "a/b.html.x"),
            ("/abs/b.html", False, "abs/b.html.x"),
            ("./a//b.html", False, "a/b.html.x"),
            ("a/b.html.gz", True, "a/b.html.x"),
            ("a/b.html.gz", False, "a/b.html.gz.x"),
            (".gz", True, ".gz.x"),
            ("../b.html", False, None),
            ("a/../../b.html", False, None),
            (".", False, None),
            ("/", False, None),
        ]
        for name, decompress, out_name in cases:
            with self.subTest(name=name, decompress=decompress):
                self.assertEqual(outputs.output_name(name, ".x", decompress), out_name)

    def test_names_sharing_an_output_or_leading_out(self):
        names = Names(["a.html", "../b.html", "./a.html", "c.html", "c.html.gz"])
        kept, out_names, refused = outputs.plan(names, ".x", True, Names)
        self.assertEqual((kept.names, out_names.names, refused), (
            ["a.html", "c.html"], ["a.html.x", "c.html.x"],
            [(1, "../b.html: leads out of the output directory"),
             (2, "./a.html: same output as a.html"), (4, "c.html.gz: same output as c.html")]))


def result(count, inline=b"", spool=None, **more):
    value = {"worker": A1, "fault": None, "unfit": None, "lengths": [0] * count,
             "inline": inline, "spool": spool, "messages": {},
             "unseen": {}}
    value.update(more)
    return value


class Results(unittest.TestCase):
    def test_whether_a_result_is_complete(self):
        cases = [
            (result(2, b"abc", lengths=[1, 2]), 2, True),
            (result(2, b"a", {"length": 2}, lengths=[1, 2]), 2, True),
            (result(2, b"a", {"length": 1}, lengths=[1, 2]), 2, False),
            (result(2, b"abc", lengths=[3]), 2, False),
            (result(2, b"abc", lengths=[1, 2], messages={-1: "x"}), 2, False),
            (result(2, messages={2: "x"}), 2, False),
            (result(2, messages={1: "x"}), 2, True),
            ({"lengths": [0]}, 1, False),
            (result(1, lengths=None), 1, False),
        ]
        for value, count, complete in cases:
            with self.subTest(value=value, count=count):
                self.assertEqual(policy.complete(value, count), complete)

    def test_what_a_result_says_at_first_sight(self):
        fault = {"same": "signal 11", "file": 1, "reason": "signal 11 on " + A1}
        cases = [
            (result(2), [0, 2], {}),
            (result(1), [0, 2], {"lost": "an incomplete result from %s" % A1}),
            # The file's place among those given is its number in the batch.
            (result(2, fault=fault), [0, 2], {"fault": dict(fault, file=2)}),
            (result(2, fault=dict(fault, file=None)), [0, 2], {"fault": dict(fault, file=None)}),
            (result(2, unfit="cannot run linksift on %s: not found" % A1), [0, 1],
             {"fault": {"certain": True, "file": None, "same": "cannot run linksift: not found",
                        "reason": "cannot run linksift on %s: not found" % A1}}),
        ]
        for value, files, verdict in cases:
            with self.subTest(value=value):
                self.assertEqual(policy.verdict(value, files), verdict)

    def test_what_a_result_gives_the_output(self):
        own = {"own": {1: "own"}, "by_file": False}
        spooled = {"length": 4, "path": "/w/spool", "worker": A1}
        cases = [
            # the result, the files given, the plan: what the output gets
            (result(2, b"ab", lengths=[1, 1]), [0, 1], None,
             {"batch": {"start": 10, "end": 12, "lengths": [1, 1], "messages": {},
                        "segments": [b"ab"]}}),
            (result(1, b"a", lengths=[1], messages={0: "m"}), [0], own,
             {"batch": {"start": 10, "end": 12, "lengths": [1, 0], "messages": {0: "m", 1: "own"},
                        "segments": [b"a"]}}),
            # Fetched beside the client, or left there by one machine's pool.
            (result(2, b"", dict(spooled, local="/c/spool"), lengths=[2, 2]), [0, 1], None,
             {"batch": {"start": 10, "end": 12, "lengths": [2, 2], "messages": {},
                        "segments": [b"", {"path": "/c/spool", "offset": 0, "length": 4}]}}),
            (result(2, b"", spooled, lengths=[2, 2]), [0, 1], None,
             {"batch": {"start": 10, "end": 12, "lengths": [2, 2], "messages": {},
                        "segments": [b"", {"path": "/w/spool", "offset": 0, "length": 4}]}}),
            (result(2, b"", dict(spooled, local=None), lengths=[2, 2]), [0, 1], None,
             {"lost": "output lost with its worker", "gone": True}),
            (result(2, b"", dict(spooled, local=None, failure="/c/spool: No space left"),
                    lengths=[2, 2]), [0, 1], None, {"fatal": "/c/spool: No space left"}),
        ]
        for value, files, plan, gives in cases:
            with self.subTest(value=value, plan=plan):
                self.assertEqual(policy.finished(value, files, 10, 12, plan), gives)

    def test_a_batchs_own_failures_put_back(self):
        cases = [
            # lengths and messages of the files given, those given, the
            # own failures, the count: all the batch's lengths and messages
            ([3, 4], {}, [0, 1], {}, 2, [3, 4], {}),
            ([3, 4], {1: "m"}, [0, 2], {1: "own"}, 3, [3, 0, 4], {1: "own", 2: "m"}),
            ([], {}, [], {0: "a", 1: "b"}, 2, [0, 0], {0: "a", 1: "b"}),
            ([5], {0: "m"}, [1], {0: "own"}, 2, [0, 5], {0: "own", 1: "m"}),
        ]
        for lengths, messages, files, own, count, full, merged in cases:
            with self.subTest(files=files, own=own):
                self.assertEqual(policy.with_own_failures(lengths, messages, files, own, count),
                                 (full, merged))
        lengths, _ = policy.with_own_failures(array.array("Q", [7]), {}, [1], {0: "a"}, 2)
        self.assertEqual(lengths, array.array("Q", [0, 7]))


if __name__ == "__main__":
    SIFT_DASK = os.path.abspath(sys.argv[1])
    del sys.argv[1]
    unittest.main(verbosity=2)
