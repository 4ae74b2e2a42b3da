"""cluster/sift-dask on a cluster with one sick worker among healthy ones:
its program crashes, its output directory is read-only, its spool directory
is full, or it is ten times slower than the others. Scheduler and workers
are processes on 127.0.0.1 that the test starts, each sick worker with a
PATH or a mount namespace of its own.

    python3 sift_dask_faults_test.py SIFT_DASK LINKSIFT
"""

import gzip
import logging
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import warnings

SIFT_DASK = LINKSIFT = SIFT_BATCH = None

os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
import distributed  # noqa: E402
from sift_dask_fixtures import Cluster, Gate, tree, unsent, wait_for, without_sent  # noqa: E402

# A mount namespace of its own needs root (and a system that allows it).
ROOT = os.geteuid() == 0


def children(pid):
    """The processes whose parent is PID, zombies included: (pid, name, state)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stream:
                stat = stream.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append((int(entry), name, fields[0]))
    return found


def spool_files(pid, folder):
    """Files sift-dask left in FOLDER as the process PID sees it (through
    its own mount namespace)."""
    seen = os.path.join("/proc/%d/root" % pid, folder.lstrip("/"))
    return [name for _, _, files in os.walk(seen) for name in files
            if name.startswith("sift-dask-")]


def script(path, text):
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


class SickWorker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-faults.")
        cls.root = root = cls.scratch.name
        rng = random.Random(19)
        cls.names = []
        os.makedirs(os.path.join(root, "site", "a"))
        for number in range(160):
            name = os.path.join("site", "a" if number % 3 else "", "p%03d.html" % number)
            values = [bytes(rng.randrange(33, 127) for _ in range(rng.randrange(30)))
                      .replace(b'"', b"") for _ in range(rng.randrange(12))]
            with open(os.path.join(root, name), "wb") as out:
                out.write(b"".join(b'<a href="%s"> <img src="x">\n' % value for value in values))
            cls.names.append(name)
        # One value of 4.5 MiB: a batch of it spools half a MiB on its
        # worker, beyond what a full spool directory holds.
        cls.large = os.path.join("site", "large.html")
        with open(os.path.join(root, cls.large), "wb") as out:
            out.write(b'<a href="' + b"v" * (9 << 19) + b'">')
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        os.symlink(LINKSIFT, os.path.join(bin_dir, "linksift"))
        cls.path = bin_dir + ":/usr/bin:/bin"
        crash_dir = os.path.join(root, "crash")
        os.makedirs(crash_dir)
        script(os.path.join(crash_dir, "linksift"), "kill -SEGV $$\n")
        cls.crash_path = crash_dir + ":/usr/bin:/bin"
        # The program itself, with a batch program beside it that crashes.
        batch_crash_dir = os.path.join(root, "batch-crash")
        os.makedirs(batch_crash_dir)
        shutil.copy(LINKSIFT, os.path.join(batch_crash_dir, "linksift"))
        script(os.path.join(batch_crash_dir, "sift-batch"), "kill -SEGV $$\n")
        cls.batch_crash_path = batch_crash_dir + ":/usr/bin:/bin"
        # A host whose batch program crashes by an illegal instruction, or
        # is of another build that refuses the arguments.
        cls.sigill_path = cls.beside_linksift("sigill", "kill -ILL $$\n")
        cls.other_build_path = cls.beside_linksift(
            "other-build", 'echo "usage: sift-batch PROGRAM [--index-fd FD]" >&2\nexit 2\n')
        slow_dir = os.path.join(root, "slow")
        os.makedirs(slow_dir)
        script(os.path.join(slow_dir, "linksift"), 'sleep 100\nexec "%s" "$@"\n' % LINKSIFT)
        cls.slow_path = slow_dir + ":/usr/bin:/bin"
        # A batch program as slow a file.
        cls.slow_batch_path = cls.beside_linksift("slow-batch-program",
                                                  'sleep 100\nexec "%s" "$@"\n' % SIFT_BATCH)
        # Files read decompressed, each through a batch program of its own.
        cls.packed = []
        for name in cls.names[:24]:
            packed = os.path.join("packed", name + ".gz")
            os.makedirs(os.path.join(root, os.path.dirname(packed)), exist_ok=True)
            with open(os.path.join(root, name), "rb") as stream, \
                    gzip.open(os.path.join(root, packed), "wb") as out:
                out.write(stream.read())
            cls.packed.append(packed)
        cls.plain = {}

    @classmethod
    def beside_linksift(cls, label, batch_program):
        """A PATH whose linksift has the shell script BATCH_PROGRAM beside
        it as its batch program."""
        folder = os.path.join(cls.root, label)
        os.makedirs(folder)
        shutil.copy(LINKSIFT, os.path.join(folder, "linksift"))
        script(os.path.join(folder, "sift-batch"), batch_program)
        return folder + ":/usr/bin:/bin"

    @classmethod
    def holding(cls, label, sources):
        """A batch program that holds each batch until a file appears (see
        HOLDING), and copies of SOURCES, named for LABEL, for it to hold:
        {"go", the file to make; "lists", where it keeps the names it is
        given; "path", a PATH holding it; "names", the copies}."""
        go = os.path.join(cls.root, "go-" + label)
        lists = tempfile.mkdtemp(prefix="lists.", dir=cls.root)
        path = cls.beside_linksift("holding-" + label, HOLDING % {"go": go, "real": SIFT_BATCH,
                                                                  "lists": lists})
        names = []
        for number, source in enumerate(sources):
            name = "wait-%s-%d.html" % (label, number)
            shutil.copy(os.path.join(cls.root, source), os.path.join(cls.root, name))
            names.append(name)
        return {"go": go, "lists": lists, "path": path, "names": names}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def output(self, name):
        if name not in self.plain:
            if name.endswith(".gz"):
                with gzip.open(os.path.join(self.root, name), "rb") as stream:
                    self.plain[name] = subprocess.run([LINKSIFT], input=stream.read(),
                                                      check=True, stdout=subprocess.PIPE).stdout
            else:
                self.plain[name] = subprocess.run([LINKSIFT, name], cwd=self.root, check=True,
                                                  stdout=subprocess.PIPE).stdout
        return self.plain[name]

    def outputs(self, names):
        """The output tree of NAMES: each output's name and what it holds
        (a file read decompressed named without its ending)."""
        return {(name[:-len(".gz")] if name.endswith(".gz") else name) + ".links":
                self.output(name) for name in names}

    def arguments(self, mode, names, batch):
        """The arguments of a run of NAMES in batches of BATCH files, with
        MODE an output directory or "stdout"."""
        arguments = ["--batch", batch, *names]
        if any(name.endswith(".gz") for name in names):
            arguments[:0] = ["--decompress"]
        if mode != "stdout":
            arguments[:0] = ["--out", mode]
        return arguments

    def cluster(self, sick, healthy=2):
        cluster = Cluster(self.root, [sick] + [{"env": {"PATH": self.path}}] * healthy)
        self.addCleanup(cluster.close)
        return cluster

    def sift(self, cluster, *arguments):
        return without_sent(subprocess.run(
            [sys.executable, SIFT_DASK, "--scheduler", cluster.address, *arguments],
            cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True, timeout=240))

    def assert_nothing_left(self, cluster):
        # Every program the run started is reaped and every spool file
        # removed, on every worker.
        for worker in cluster.workers:
            pid = worker["process"].pid
            wait_for(lambda: not children(pid), 60, "end of the programs of " + worker["address"])
            self.assertEqual(spool_files(pid, worker["spool"]), [], worker["address"])
        self.assertEqual([name for _, _, files in os.walk(self.root) for name in files
                          if name.startswith(".sift-dask-")], [])

    def assert_left_out(self, stderr, worker, reason):
        lines = stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("sift-dask: ") and worker["address"] in lines[0]
                        and reason in lines[0], lines)

    def test_a_sick_worker_is_left_out_and_its_batches_done_elsewhere(self):
        # Each case fails every batch on one worker of three; the run does
        # every file exactly as a run of the program a file, says which
        # worker was left out and why, in one line, and ends with status 0.
        out_dir = os.path.join(self.root, "read-only")
        packed_dir = os.path.join(self.root, "read-only-packed")
        spool = os.path.join(self.root, "full-spool")
        cases = [
            ("program crashes", {"env": {"PATH": self.crash_path}}, "stdout", self.names,
             "signal 11"),
            ("batch program crashes", {"env": {"PATH": self.batch_crash_path}}, "stdout",
             self.names, "sift-batch ended by signal 11"),
            ("output directory read-only",
             {"env": {"PATH": self.path}, "setup": 'mount --bind -o ro "%s" "%s"'
              % (out_dir, out_dir)}, out_dir, self.names, "Read-only file system"),
            ("output directory read-only, files read decompressed",
             {"env": {"PATH": self.path}, "setup": 'mount --bind -o ro "%s" "%s"'
              % (packed_dir, packed_dir)}, packed_dir, self.packed, "Read-only file system"),
            ("spool directory full",
             {"env": {"PATH": self.path}, "spool": spool,
              "setup": 'mount -t tmpfs -o size=128k tmpfs "%s"' % spool},
             "stdout", [self.large] * 12, "No space left on device"),
        ]
        os.makedirs(out_dir)
        os.makedirs(packed_dir)
        os.makedirs(spool)
        for label, sick, mode, names, reason in cases:
            with self.subTest(label):
                if "setup" in sick and not ROOT:
                    self.skipTest("a mount namespace of its own needs root")
                cluster = self.cluster(sick)
                run = self.sift(cluster, *self.arguments(
                    mode, names, "1" if names[0] == self.large else "4"))
                self.assert_left_out(run.stderr, cluster.workers[0], reason)
                self.assertEqual(run.returncode, 0)
                if mode == "stdout":
                    self.assertEqual(run.stdout, b"".join(self.output(name) for name in names))
                else:
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(tree(mode), self.outputs(names))
                self.assert_nothing_left(cluster)
                cluster.close()

    def test_the_same_failure_everywhere_leaves_no_worker_out(self):
        # The same failure on every worker leaves no worker out: the
        # program crashing on one file everywhere is that file's failure,
        # reported once; the batch program crashing everywhere leaves the
        # program run once a file, and every file is done.
        names = self.names[:30]
        bad = names[10]
        wrapper = os.path.join(self.root, "crash-on-one")
        os.makedirs(wrapper)
        script(os.path.join(wrapper, "linksift"),
               'case "$1" in %s) kill -SEGV $$;; esac\nexec "%s" "$@"\n' % (bad, LINKSIFT))
        cases = [
            ("program crashes on one file", wrapper + ":/usr/bin:/bin",
             ["sift-dask: %s: linksift ended by signal 11" % bad,
              "sift-dask: 1 of 30 files failed"], 2, [name for name in names if name != bad]),
            ("batch program crashes", self.batch_crash_path, [], 0, names),
        ]
        for label, path, lines, status, done in cases:
            with self.subTest(label):
                cluster = Cluster(self.root, [{"env": {"PATH": path}}] * 3)
                self.addCleanup(cluster.close)
                run = self.sift(cluster, "--batch", "4", *names)
                self.assertEqual(run.stderr.decode().splitlines(), lines)
                self.assertEqual(run.returncode, status)
                self.assertEqual(run.stdout, b"".join(self.output(name) for name in done))
                self.assert_nothing_left(cluster)
                cluster.close()

    def test_a_straggler_is_overtaken(self):
        # One worker takes 100 seconds a file, the others milliseconds: its
        # batches are done again on idle workers, whichever copy ends first
        # is taken, and the slow copy is stopped. A run that waited for the
        # slow worker would outlast the time the test gives it. The last
        # case's slow worker is slow in its batch program, each file read
        # decompressed a process of it.
        names = self.names[:48]
        out_dir = os.path.join(self.root, "straggler")
        cases = [("stdout", self.slow_path, names), (out_dir, self.slow_path, names),
                 (os.path.join(self.root, "straggler-packed"), self.slow_batch_path,
                  self.packed)]
        for mode, path, names in cases:
            with self.subTest(mode):
                cluster = self.cluster({"env": {"PATH": path}})
                run = self.sift(cluster, *self.arguments(mode, names, "4"))
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                if mode == "stdout":
                    self.assertEqual(run.stdout, b"".join(self.output(name) for name in names))
                else:
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(tree(mode), self.outputs(names))
                self.assert_nothing_left(cluster)
                cluster.close()


    def hosts(self, bad):
        """Four workers on the host 127.0.0.2 as BAD gives them, and two
        good ones on each of 127.0.0.3 and 127.0.0.4."""
        good = {"env": {"PATH": self.path}, "processes": 2}
        cluster = Cluster(self.root, [dict(bad, host="127.0.0.2", processes=4),
                                      dict(good, host="127.0.0.3"), dict(good, host="127.0.0.4")])
        self.addCleanup(cluster.close)
        return cluster

    def test_a_bad_host_is_left_out_and_its_batches_done_on_others(self):
        # Every batch fails on the four workers of one host, which are one
        # witness: the host is left out in one line, its batches are done
        # on the other hosts (the engine's stealing hands none back to
        # it), every file exactly once, status 0.
        out_dir = os.path.join(self.root, "host-read-only")
        os.makedirs(out_dir)
        cases = [
            ("programs crash", {"env": {"PATH": self.sigill_path}}, "stdout",
             "sift-batch ended by signal 4"),
            ("output directory read-only",
             {"env": {"PATH": self.path}, "setup": 'mount --bind -o ro "%s" "%s"'
              % (out_dir, out_dir)}, out_dir, "cannot write outputs in "),
            ("batch program of another build", {"env": {"PATH": self.other_build_path}},
             os.path.join(self.root, "host-other-build"),
             "sift-batch exited with status 2: usage: sift-batch PROGRAM [--index-fd FD]"),
        ]
        for label, bad, mode, reason in cases:
            with self.subTest(label):
                if "setup" in bad and not ROOT:
                    self.skipTest("a mount namespace of its own needs root")
                cluster = self.hosts(bad)
                arguments = ["--batch", "4", *self.names]
                if mode != "stdout":
                    arguments[:0] = ["--out", mode]
                run = self.sift(cluster, *arguments)
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(
                    "sift-dask: host 127.0.0.2 left out (4 workers): " + reason), lines)
                self.assertEqual(run.returncode, 0)
                if mode == "stdout":
                    self.assertEqual(run.stdout, b"".join(self.output(name)
                                                          for name in self.names))
                else:
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(tree(mode), {name + ".links": self.output(name)
                                                  for name in self.names})
                self.assert_nothing_left(cluster)
                cluster.close()

    def test_a_batch_program_of_another_build_on_the_only_host(self):
        # No other host to do the work: said once, with the program's line.
        cluster = self.cluster({"env": {"PATH": self.other_build_path}}, healthy=0)
        run = self.sift(cluster, "--batch", "4", *self.names[:40])
        self.assertEqual(run.stderr.decode().splitlines(),
                         ["sift-dask: sift-batch exited with status 2: usage: sift-batch "
                          "PROGRAM [--index-fd FD] on " + cluster.workers[0]["address"]])
        self.assertEqual(run.returncode, 2)
        self.assert_nothing_left(cluster)

    def test_nothing_goes_on_after_the_client(self):
        # The client is stopped once it has handed out its batches, so that
        # the results of three large files wait on the workers (spooled)
        # or are written, while the other batches wait in a batch program
        # that holds until the test lets it go (with an output directory,
        # holding a temporary file there, as the batch program's own). The
        # client is then killed: the workers end its scans within 10 s
        # by themselves, and once the scheduler holds nothing of it, no
        # output was renamed after, and no spool or temporary file is left.
        held = self.holding("client", [self.names[1]] * 8)
        go, holding, waits = held["go"], held["path"], held["names"]
        larges = []
        for number in range(3):
            name = "large-%d.html" % number
            shutil.copy(os.path.join(self.root, self.large), os.path.join(self.root, name))
            larges.append(name)
        for mode in ("stdout", os.path.join(self.root, "after-client")):
            with self.subTest(mode):
                if os.path.exists(go):
                    os.unlink(go)
                cluster = Cluster(self.root, [{"env": {"PATH": holding}, "host": host,
                                               "processes": 2}
                                              for host in ("127.0.0.2", "127.0.0.3")])
                self.addCleanup(cluster.close)
                arguments = ["--scheduler", cluster.address, "--batch", "1", *larges, *waits]
                if mode != "stdout":
                    arguments[:0] = ["--out", mode]
                spill = tempfile.mkdtemp(prefix="tmp.", dir=self.root)
                environment = dict(os.environ, TMPDIR=spill, PATH=self.path)
                with open(os.devnull, "wb") as null:
                    client = subprocess.Popen([sys.executable, SIFT_DASK, *arguments],
                                              cwd=self.root, stdin=subprocess.DEVNULL,
                                              stdout=null, stderr=null, env=environment)
                self.addCleanup(client.kill)
                pids = [worker["process"].pid for worker in cluster.workers]
                wait_for(lambda: any(children(pid) for pid in pids), 60, "first batch")
                client.send_signal(signal.SIGSTOP)
                waiting = len(cluster.workers)

                def held():
                    # Each batch held writes into a spool file of its own
                    # too, on standard output.
                    running = sum(len(children(pid)) for pid in pids)
                    if mode == "stdout":
                        made = sum(len(spool_files(pid, worker["spool"]))
                                   for pid, worker in zip(pids, cluster.workers)) - running
                    else:
                        made = len([name for name in os.listdir(mode) if name.endswith(".links")])
                    return running == waiting and made == len(larges)
                wait_for(held, 60, "results waiting and batches held")
                written = ({name: data for name, data in tree(mode).items()
                            if name.endswith(".links")} if mode != "stdout" else {})
                client.kill()
                client.wait()
                wait_for(lambda: not any(children(pid) for pid in pids), 10,
                         "end of the scans after the client")
                with open(go, "w"):
                    pass
                wait_for(lambda: scheduler_tasks(cluster.address) == 0, 30,
                         "scheduler without the client's tasks")
                for pid, worker in zip(pids, cluster.workers):
                    wait_for(lambda: not spool_files(pid, worker["spool"]), 10,
                             "removal of the spool files of " + worker["address"])
                    self.assertEqual(children(pid), [])
                self.assertEqual([name for _, _, files in os.walk(self.root) for name in files
                                  if name.startswith(".sift-dask-")], [])
                if mode != "stdout":
                    self.assertEqual(written, {name + ".links": self.output(name)
                                               for name in larges})
                    self.assertEqual(tree(mode), written)
                # The killed client's own directory stays; the next run
                # removes it.
                self.assertEqual([name[:10] for name in os.listdir(spill)], ["sift-dask-"])
                later = subprocess.run([sys.executable, SIFT_DASK, self.names[0]], cwd=self.root,
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       env=environment, timeout=120)
                self.assertEqual((later.returncode, later.stdout), (0, self.output(self.names[0])))
                self.assertEqual(os.listdir(spill), [])
                cluster.close()

    def test_an_adaptive_cluster_grows_while_work_waits(self):
        # A long run on a cluster that starts with one worker and may grow
        # to six: the batches waiting are seen by the scheduler, which asks
        # for more workers; the run is exact.
        slow = self.beside_linksift("slow-batch", 'sleep 2\nexec "%s" "$@"\n' % SIFT_BATCH)
        names = self.names[:80]
        environment = dict(os.environ, PATH=slow)
        with unittest.mock.patch.dict(os.environ, PATH=slow), \
                distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                         host="127.0.0.1", dashboard_address=None,
                                         silence_logs=logging.CRITICAL) as local:
            local.adapt(minimum=1, maximum=6, interval="200ms")
            sift = subprocess.Popen([sys.executable, SIFT_DASK, "--scheduler",
                                     local.scheduler_address, "--batch", "2", *names],
                                    cwd=self.root, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=environment)
            self.addCleanup(sift.kill)
            grown = [1]

            def larger():
                grown[0] = max(grown[0], len(local.scheduler_info.get("workers", {})))
                return grown[0] > 2 or sift.poll() is not None
            wait_for(larger, 240, "more than two workers")
            stdout, stderr = sift.communicate(timeout=240)
        self.assertGreater(grown[0], 2)
        self.assertEqual((sift.returncode, unsent(stderr)), (0, b""))
        self.assertEqual(stdout, b"".join(self.output(name) for name in names))


    def test_an_adaptive_cluster_grows_to_its_maximum_and_shrinks_after(self):
        # Batches of half a second: the work waiting makes the scheduler ask
        # for all eight workers, and once the run is done it lets them go.
        slow = self.beside_linksift("half-second-batch",
                                    'sleep 0.5\nexec "%s" "$@"\n' % SIFT_BATCH)
        names = self.names[:150]
        with unittest.mock.patch.dict(os.environ, PATH=slow), \
                distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                         host="127.0.0.1", dashboard_address=None,
                                         silence_logs=logging.CRITICAL) as local:
            local.adapt(minimum=1, maximum=8, interval="200ms", wait_count=3)
            grown = [1]

            def count():
                grown[0] = max(grown[0], len(local.scheduler_info.get("workers", {})))
                return grown[0]
            sift = subprocess.Popen([sys.executable, SIFT_DASK, "--scheduler",
                                     local.scheduler_address, "--batch", "1", *names],
                                    cwd=self.root, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=dict(os.environ, PATH=slow))
            self.addCleanup(sift.kill)
            wait_for(lambda: count() == 8 or sift.poll() is not None, 240, "eight workers")
            stdout, stderr = sift.communicate(timeout=240)
            self.assertEqual(grown[0], 8, stderr)
            wait_for(lambda: len(local.scheduler_info.get("workers", {})) == 1, 120,
                     "the cluster back to one worker")
        self.assertEqual((sift.returncode, unsent(stderr)), (0, b""))
        self.assertEqual(stdout, b"".join(self.output(name) for name in names))

    def test_one_machine_redoes_a_killed_scan_and_stops_with_the_rest_listed(self):
        # Without a scheduler there is nowhere else to go. Two scans killed
        # by a signal are done again and the run is exact; a batch that
        # never gives a whole result stops the run, with how many files were
        # done, and the others (those whose outputs are not on disk) listed;
        # the run from that list removes it.
        held = self.holding("one", self.names[:8])
        go, lists, holding, waits = held["go"], held["lists"], held["path"], held["names"]
        sift = subprocess.Popen([sys.executable, SIFT_DASK, "--workers", "2", "--batch", "2",
                                 *waits], cwd=self.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, PATH=holding))
        self.addCleanup(sift.kill)
        wait_for(lambda: len(children(sift.pid)) == 2, 60, "two scans held")
        killed = [pid for pid, _, _ in children(sift.pid)]
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not {pid for pid, _, _ in children(sift.pid)} & set(killed), 60,
                 "end of the scans killed")
        with open(go, "w"):
            pass
        stdout, stderr = sift.communicate(timeout=120)
        self.assertEqual((sift.returncode, stderr), (0, b""))
        self.assertEqual(stdout, b"".join(self.output(name) for name in waits))

        lossy = self.beside_linksift("lossy", LOSSY % {"real": SIFT_BATCH, "lists": lists})
        doomed = os.path.join("site", "doomed.html")
        shutil.copy(os.path.join(self.root, self.names[0]), os.path.join(self.root, doomed))
        names = self.names[:60] + [doomed] + self.names[60:120]
        out_dir = os.path.join(self.root, "one-machine-stopped")
        run = subprocess.run([sys.executable, SIFT_DASK, "--workers", "2", "--batch", "1",
                              "--out", out_dir, *names], cwd=self.root, stdin=subprocess.DEVNULL,
                             capture_output=True, env=dict(os.environ, PATH=lossy), timeout=240)
        lines = run.stderr.decode().splitlines()
        listed = os.path.join(out_dir, "sift-dask.undone")
        self.assertEqual(run.returncode, 2)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("sift-dask: %s: not done: " % doomed), lines)
        done = int(lines[1].split()[1])
        self.assertEqual(lines[1], "sift-dask: %d of %d files done; the others are listed in %s"
                         % (done, len(names), listed))
        with open(listed) as stream:
            undone = stream.read().splitlines()
        self.assertIn(doomed, undone)
        self.assertEqual(undone, [name for name in names if name in undone])
        self.assertEqual(len(undone), len(names) - done)
        self.assertEqual(tree(out_dir), dict({name + ".links": self.output(name)
                                              for name in names if name not in undone},
                                             **{"sift-dask.undone": tree(out_dir)[
                                                 "sift-dask.undone"]}))
        again = subprocess.run([sys.executable, SIFT_DASK, "--out", out_dir, "--from-file",
                                listed], cwd=self.root, stdin=subprocess.DEVNULL,
                               capture_output=True, env=dict(os.environ, PATH=self.path),
                               timeout=240)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual(tree(out_dir), {name + ".links": self.output(name) for name in names})

    def test_a_batch_whose_workers_have_all_gone_runs_on_one_that_joins(self):
        # A batch that crashed on the host 127.0.0.2 is done again only on
        # the other host's worker, where batches are held. That worker is
        # killed: a batch bound to it has nowhere to run, and is submitted
        # again, to a worker that joins afterwards.
        held = self.holding("bound", self.names[:4])
        go, lists, holding, names = held["go"], held["lists"], held["path"], held["names"]
        crashing = self.beside_linksift("crash-on-wait", CRASH_ON_WAIT % {"real": SIFT_BATCH,
                                                                          "lists": lists})
        cluster = Cluster(self.root, [{"env": {"PATH": crashing}, "host": "127.0.0.2"},
                                      {"env": {"PATH": holding}, "host": "127.0.0.3"}])
        self.addCleanup(cluster.close)
        self.addCleanup(lambda: open(go, "w").close())
        sift = subprocess.Popen([sys.executable, SIFT_DASK, "--scheduler", cluster.address,
                                 "--batch", "1", *names], cwd=self.root,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(sift.kill)
        wait_for(lambda: bound_tasks(cluster.address) and children(
            cluster.workers[1]["process"].pid), 60, "a batch bound to the holding worker")
        cluster.workers[1]["process"].kill()
        cluster.add([{"env": {"PATH": self.path}, "host": "127.0.0.4"}])
        stdout, stderr = sift.communicate(timeout=120)
        self.assertEqual(sift.returncode, 0, stderr)
        self.assertEqual(stdout, b"".join(self.output(name) for name in names))

def log_lines(cluster, *labels):
    """The lines of the logs of the cluster's processes LABELS (scheduler,
    worker-0...)."""
    lines = []
    for label in labels:
        with open(os.path.join(cluster.folder, label + ".log"), errors="replace") as stream:
            lines += ["%s: %s" % (label, line.rstrip("\n")) for line in stream]
    return lines


def state(pid):
    with open("/proc/%d/stat" % pid) as stream:
        return stream.read().rsplit(")", 1)[1].split()[0]


def stopped(process):
    """Stops PROCESS with SIGSTOP; the cluster's close lets it go."""
    os.kill(process.pid, signal.SIGSTOP)


class Silence(unittest.TestCase):
    """A worker or the scheduler stopped with SIGSTOP (a paused virtual
    machine, a host in a swap storm) at each phase of a run. A silent worker
    costs the run about a batch's time: its batches are done elsewhere, and
    the run ends exact while it is still stopped. A silent scheduler ends the
    run with the "lost scheduler" line and the count, well within 30 s. A
    healthy first run leaves the operators' logs clean."""

    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-silence.")
        cls.root = cls.scratch.name
        rng = random.Random(31)
        cls.names = []
        for number in range(48):
            name = "page-%02d.html" % number
            with open(os.path.join(cls.root, name), "wb") as out:
                out.write(b"".join(b'<a href="v%d-%d"> <img src="i">\n' % (number, rng.randrange(99))
                                   for _ in range(rng.randrange(1, 40))))
            cls.names.append(name)
        # One value of 24 MiB: its batch's output comes in pieces.
        cls.large = "large.html"
        with open(os.path.join(cls.root, cls.large), "wb") as out:
            out.write(b'<a href="' + b"w" * (24 << 20) + b'">')
        cls.expected = {name: subprocess.run([LINKSIFT, name], cwd=cls.root, check=True,
                                             stdout=subprocess.PIPE).stdout
                        for name in cls.names + [cls.large]}
        # The program once a file, held on the files the test names.
        cls.gate = Gate(os.path.join(cls.root, "gate"), LINKSIFT)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def start(self, cluster, names, *options):
        self.addCleanup(self.gate.release)
        spill = tempfile.mkdtemp(prefix="tmp.", dir=self.root)
        process = subprocess.Popen(
            [sys.executable, SIFT_DASK, "--scheduler", cluster.address, "--program",
             self.gate.path, "--batch", "2", *options, *names], cwd=self.root,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, TMPDIR=spill))
        self.addCleanup(process.kill)
        return process, spill

    def holder(self, cluster, name):
        """The worker whose program holds NAME, once there is one."""
        found = []

        def holding():
            for worker in cluster.workers:
                for pid, _, _ in children(worker.pid):
                    try:
                        with open("/proc/%d/cmdline" % pid, "rb") as stream:
                            if os.fsencode(name) in stream.read().split(b"\0"):
                                found.append(worker)
                                return True
                    except OSError:
                        pass
            return False
        wait_for(holding, 60, "a program held on " + name)
        return found[0]

    # A worker stopped at start (before the run, as the package is sent),
    # in the middle or at the tail (holding the middle or the last batch):
    # the run ends exact while it is still stopped, and the other workers'
    # loops were never held up.
    def test_a_worker_stopped_at_start(self):
        self.stopped_worker("start")

    def test_a_worker_stopped_in_the_middle(self):
        self.stopped_worker("middle")

    def test_a_worker_stopped_at_the_tail(self):
        self.stopped_worker("tail")

    def stopped_worker(self, phase):
        names = self.names
        # A worker's loop held up for a second is logged.
        quiet = {"env": {"DASK_LOGGING__DISTRIBUTED": "warning",
                         "DASK_DISTRIBUTED__ADMIN__TICK__LIMIT": "1s"}}
        cluster = Cluster(self.root, [quiet] * 4)
        self.addCleanup(cluster.close)
        if phase == "start":
            stopped(cluster.workers[0])
            sift, _ = self.start(cluster, names)
        else:
            held = names[len(names) // 2] if phase == "middle" else names[-1]
            self.gate.hold([held])
            sift, _ = self.start(cluster, names)
            worker = self.holder(cluster, held)
            stopped(worker)
            self.gate.release()
        stdout, stderr = sift.communicate(timeout=120)
        self.assertEqual((sift.returncode, unsent(stderr)), (0, b""))
        self.assertEqual(stdout, b"".join(self.expected[name] for name in names))
        sick = [worker for worker in cluster.workers if state(worker.pid) == "T"]
        self.assertEqual(len(sick), 1, "the worker let go before the run ended")
        healthy = ["worker-%d" % number for number, worker in enumerate(cluster.workers)
                   if worker is not sick[0]]
        self.assertEqual([line for line in log_lines(cluster, *healthy)
                          if "unresponsive" in line], [])
        # Nor did the run leave errors in the operators' logs, but the
        # engine's own about the worker that does not answer, and its two
        # lines when its gather from that worker, cut short, falls back to
        # the scheduler for a key let go (1 run in 10 or so, Dask 2022.12).
        engine_own = (sick[0].address, "Couldn't gather keys", "don't have promised key")
        self.assertEqual([line for line in log_lines(cluster, "scheduler", *healthy)
                          if ("ERROR" in line or "Traceback" in line)
                          and not any(text in line for text in engine_own)], [])
        cluster.close()

    # The scheduler stopped at start (once the client has connected), in the
    # middle, at the tail (the last batch held, copies of it due) and while
    # the last result, a large one, comes in pieces: the line and the count.
    def test_the_scheduler_stopped_at_start(self):
        self.stopped_scheduler("start")

    def test_the_scheduler_stopped_in_the_middle(self):
        self.stopped_scheduler("middle")

    def test_the_scheduler_stopped_at_the_tail(self):
        self.stopped_scheduler("tail")

    def test_the_scheduler_stopped_during_the_last_result(self):
        self.stopped_scheduler("last result")

    def stopped_scheduler(self, phase):
        cluster = Cluster(self.root, 3)
        self.addCleanup(cluster.close)
        names = self.names + ([self.large] if phase == "last result" else [])
        if phase in ("middle", "tail"):
            self.gate.hold([names[len(names) // 2] if phase == "middle" else names[-1]])
        sift, spill = self.start(cluster, names, *(["--batch", "49"]
                                                   if phase == "last result" else []))
        if phase == "start":
            with cluster.client() as watcher:
                wait_for(lambda: watcher.run_on_scheduler(
                    lambda dask_scheduler: len(dask_scheduler.clients)) > 2, 60,
                    "the client connected")
        elif phase == "last result":
            def coming():
                return any(name.startswith("spool-") for _, _, files in os.walk(spill)
                           for name in files)
            wait_for(coming, 120, "the last result coming")
        else:
            self.holder(cluster, names[len(names) // 2] if phase == "middle"
                        else names[-1])
        stopped(cluster.scheduler)
        since = time.monotonic()
        self.gate.release()
        stdout, stderr = sift.communicate(timeout=60)
        # The line and the count within 30 s, whatever the phase.
        self.assertLess(time.monotonic() - since, 30)
        lines = unsent(stderr).decode().splitlines()
        self.assertEqual(sift.returncode, 2, lines)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("sift-dask: lost scheduler %s: "
                                            % cluster.address), lines)
        done = int(lines[1].split()[1])
        self.assertEqual(lines[1], "sift-dask: %d of %d files done" % (done, len(names)))
        self.assertEqual(stdout, b"".join(self.expected[name] for name in names[:done]))
        cluster.close()

    def test_a_first_run_leaves_the_logs_clean(self):
        # A cluster that cannot import the package, its processes logging
        # at the engine's usual level: the run sends it, and no process logs
        # an error or a traceback, nor does one that joins afterwards.
        usual = {"DASK_LOGGING__DISTRIBUTED": "info"}
        cluster = Cluster(self.root, [{"env": usual}] * 2)
        self.addCleanup(cluster.close)
        for _ in range(2):
            run = subprocess.run([sys.executable, SIFT_DASK, "--scheduler", cluster.address,
                                  "--program", LINKSIFT, "--batch", "4", *self.names],
                                 cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=240)
            self.assertEqual((run.returncode, unsent(run.stderr)), (0, b""))
            self.assertEqual(run.stdout, b"".join(self.expected[name] for name in self.names))
        cluster.add([{"env": usual}])
        run = subprocess.run([sys.executable, SIFT_DASK, "--scheduler", cluster.address,
                              "--program", LINKSIFT, *self.names], cwd=self.root,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        logs = log_lines(cluster, "scheduler", "worker-0", "worker-1", "worker-2")
        self.assertEqual([line for line in logs if "ERROR" in line or "Traceback" in line], [])


# A batch program standing in for the real one: a batch holding a name
# with "wait" in it holds until the file GO exists (with an output
# directory, holding a temporary file in it as the real one would) or
# until its worker is gone, any other a second, then the real one runs.
HOLDING = """names=$(mktemp -p "%(lists)s")
cat > "$names"
out= prefix= previous=
for argument; do
    case $previous in --out-dir) out=$argument;; --temporary) prefix=$argument;; esac
    previous=$argument
done
if grep -q wait "$names"; then
    if [ -n "$out" ]; then : > "$out/${prefix}b$$-1.tmp"; fi
    while [ ! -e "%(go)s" ] && kill -0 $PPID 2>/dev/null; do sleep 0.05; done
else
    sleep 1
fi
exec < "$names"
rm -f "$names"
exec "%(real)s" "$@"
"""

# A batch program that gives nothing for a batch holding a name with
# "doomed" in it, and is the real one for the others.
LOSSY = """names=$(mktemp -p "%(lists)s")
cat > "$names"
exec < "$names"
rm -f "$names"
if grep -q doomed "/proc/$$/fd/0"; then exit 0; fi
exec "%(real)s" "$@"
"""

# A batch program that crashes on a batch holding a name with "wait" in
# it, and is the real one for the others.
CRASH_ON_WAIT = """names=$(mktemp -p "%(lists)s")
cat > "$names"
exec < "$names"
rm -f "$names"
if grep -q wait "/proc/$$/fd/0"; then kill -ILL $$; fi
exec "%(real)s" "$@"
"""


def bound_tasks(address):
    """How many tasks the scheduler at ADDRESS holds bound to workers."""
    with distributed.Client(address, timeout=30, set_as_default=False) as client:
        return client.run_on_scheduler(lambda dask_scheduler: sum(
            1 for task in dask_scheduler.tasks.values() if task.worker_restrictions))


def scheduler_tasks(address):
    """How many tasks the scheduler at ADDRESS holds."""
    with distributed.Client(address, timeout=30, set_as_default=False) as client:
        return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))

if __name__ == "__main__":
    SIFT_DASK, LINKSIFT = (os.path.abspath(path) for path in sys.argv[1:3])
    SIFT_BATCH = os.path.join(os.path.dirname(LINKSIFT), "sift-batch")
    del sys.argv[1:3]
    unittest.main(verbosity=2)
