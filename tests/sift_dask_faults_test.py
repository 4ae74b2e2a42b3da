"""cluster/sift-dask on a cluster with one sick worker among healthy ones:
its program crashes, its output directory is read-only, its spool directory
is full, or it is ten times slower than the others. Scheduler and workers
are processes on 127.0.0.1 that the test starts, each sick worker with a
PATH or a mount namespace of its own.

    python3 sift_dask_faults_test.py SIFT_DASK LINKSIFT
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

SIFT_DASK = LINKSIFT = None

os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
import distributed  # noqa: E402
from sift_dask_fixtures import Cluster, tree, wait_for, without_sent  # noqa: E402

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
        slow_dir = os.path.join(root, "slow")
        os.makedirs(slow_dir)
        script(os.path.join(slow_dir, "linksift"), 'sleep 100\nexec "%s" "$@"\n' % LINKSIFT)
        cls.slow_path = slow_dir + ":/usr/bin:/bin"
        cls.plain = {}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def output(self, name):
        if name not in self.plain:
            self.plain[name] = subprocess.run([LINKSIFT, name], cwd=self.root, check=True,
                                              stdout=subprocess.PIPE).stdout
        return self.plain[name]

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
        spool = os.path.join(self.root, "full-spool")
        cases = [
            ("program crashes", {"env": {"PATH": self.crash_path}}, "stdout", self.names,
             "signal 11"),
            ("batch program crashes", {"env": {"PATH": self.batch_crash_path}}, "stdout",
             self.names, "sift-batch ended by signal 11"),
            ("output directory read-only",
             {"env": {"PATH": self.path}, "setup": 'mount --bind -o ro "%s" "%s"'
              % (out_dir, out_dir)}, out_dir, self.names, "Read-only file system"),
            ("spool directory full",
             {"env": {"PATH": self.path}, "spool": spool,
              "setup": 'mount -t tmpfs -o size=128k tmpfs "%s"' % spool},
             "stdout", [self.large] * 12, "No space left on device"),
        ]
        os.makedirs(out_dir)
        os.makedirs(spool)
        for label, sick, mode, names, reason in cases:
            with self.subTest(label):
                if "setup" in sick and not ROOT:
                    self.skipTest("a mount namespace of its own needs root")
                cluster = self.cluster(sick)
                arguments = ["--batch", "1" if names[0] == self.large else "4", *names]
                if mode != "stdout":
                    arguments[:0] = ["--out", mode]
                run = self.sift(cluster, *arguments)
                self.assert_left_out(run.stderr, cluster.workers[0], reason)
                self.assertEqual(run.returncode, 0)
                if mode == "stdout":
                    self.assertEqual(run.stdout, b"".join(self.output(name) for name in names))
                else:
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(tree(mode), {name + ".links": self.output(name)
                                                  for name in names})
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
        # slow worker would outlast the time the test gives it.
        names = self.names[:48]
        out_dir = os.path.join(self.root, "straggler")
        for mode in ("stdout", out_dir):
            with self.subTest(mode):
                cluster = self.cluster({"env": {"PATH": self.slow_path}})
                arguments = ["--batch", "4", *names]
                if mode != "stdout":
                    arguments[:0] = ["--out", mode]
                run = self.sift(cluster, *arguments)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                if mode == "stdout":
                    self.assertEqual(run.stdout, b"".join(self.output(name) for name in names))
                else:
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(tree(mode), {name + ".links": self.output(name)
                                                  for name in names})
                self.assert_nothing_left(cluster)
                cluster.close()


if __name__ == "__main__":
    SIFT_DASK, LINKSIFT = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
