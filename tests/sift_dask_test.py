"""cluster/sift-dask against plain runs of the programs, over a generated
tree of pages, on its own local cluster and on schedulers and workers that
the test starts as processes on 127.0.0.1, from another directory and
without the package on their path, so that it can kill them.

    python3 sift_dask_test.py SIFT_DASK LINKSIFT ASSETSIFT
"""

import bz2
import fcntl
import gzip
import logging
import lzma
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import warnings
import zipfile

# Set from the command line; the worker processes, which load this file
# again under another name, do not need them.
SIFT_DASK = LINKSIFT = ASSETSIFT = None

# Engine logs would hide what the script itself says on standard error.
os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
import distributed  # noqa: E402
from sift_dask_fixtures import (  # noqa: E402
    Cluster, Gate, SharedCluster, tree, unsent, wait_for, without_sent)


def page(rng, size):
    """Markup with href and src values, near misses and bytes of every kind."""
    parts = []
    length = 0
    while length < size:
        value = rng.choice([b"a/b.html", b"", b"x y\tz", b"\xc3\xa9\x00\r", b"../up#frag",
                            bytes(rng.randrange(32, 127) for _ in range(rng.randrange(40)))])
        value = value.replace(b'"', b"")
        part = rng.choice([b'<a href="%s">t</a>', b'<img src="%s">', b'<img srcset="%s" src="x">',
                           b"<span data-href='%s'>", b'hhref="%s" hhhref="%s"', b"text %s\n"])
        part = part.replace(b"%s", value)
        parts.append(part)
        length += len(part)
    return b"".join(parts)


def scan_processes(parents):
    """The batch programs that the processes PARENTS started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as stream:
                argv = stream.read().split(b"\0")
            # By its arguments, not /proc/PID/exe: under an emulator the
            # executable is the emulator's.
            if int(fields[1]) in parents and \
                    b"sift-batch" in (os.path.basename(arg) for arg in argv[:2]):
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return found


def alive(pid):
    """Whether process PID runs (neither gone nor a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def listening(pid):
    """The TCP sockets process PID listens on."""
    sockets = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as stream:
            for line in stream.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in sockets:
                    found.append(fields[1])
    return found


def read_all(master, into=None, bound=240):
    """What a pseudo-terminal's other end shows until its last writer has
    gone (EIO) or BOUND seconds pass, appended to INTO when one is given."""
    import select
    chunks = [] if into is None else into
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def temporaries(folder):
    return [os.path.join(where, name) for where, _, files in os.walk(folder)
            for name in files if name.startswith(".sift-dask-")]


class SiftDask(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-test.")
        cls.root = cls.scratch.name
        rng = random.Random(8)
        names = []
        for number in range(300):
            depth = [f"d{number % 5}", f"e{number % 3}", f"f{number % 2}"][: 1 + number % 3]
            name = os.path.join("site", *depth, f"page-{number:03d}.html")
            os.makedirs(os.path.join(cls.root, os.path.dirname(name)), exist_ok=True)
            size = 300_000 if number == 7 else rng.randrange(0, 3000)
            content = page(rng, size)
            if number == 11:
                content += b'<a href="left open'
            with open(os.path.join(cls.root, name), "wb") as out:
                out.write(content)
            names.append(name)
        os.makedirs(os.path.join(cls.root, "site", "dir.html"))
        with open(os.path.join(cls.root, "site", "dir.html", "inner.html"), "wb") as out:
            out.write(b'<a href="inner"><img src="inner.png">')
        names += [os.path.join("site", "dir.html"), os.path.join("site", "dir.html", "inner.html"),
                  os.path.join("site", "d1", "missing.html")]
        rng.shuffle(names)
        cls.names = names
        cls.good = [name for name in names if os.path.isfile(os.path.join(cls.root, name))
                    and not name.endswith("page-011.html")]
        # The program held on the files a test names, so that a run lasts
        # until the test has lost a worker or the scheduler in the middle of it.
        cls.gate = Gate(os.path.join(cls.root, "slow"), LINKSIFT)
        cls.slow = cls.gate.path
        cls.clusters = []

    # Started by the first test that asks.
    address = SharedCluster(2)
    empty_address = SharedCluster(0)

    @classmethod
    def cluster(cls, workers, environs=(), nanny=False):
        cluster = Cluster(cls.root, workers, environs, nanny)
        cls.clusters.append(cluster)
        return cluster

    @classmethod
    def tearDownClass(cls):
        for cluster in cls.clusters:
            cluster.close()
        cls.scratch.cleanup()

    def plain(self, program, name):
        """What one run of PROGRAM on NAME prints, and its failure line."""
        run = subprocess.run([program, name], cwd=self.root, capture_output=True)
        if run.returncode == 0:
            return run.stdout, None
        message = run.stderr.decode().rstrip("\n")
        prefix = program + ": " + name + ": "
        self.assertTrue(message.startswith(prefix), message)
        return run.stdout, "sift-dask: %s: %s" % (name, message[len(prefix):])

    def sift(self, *arguments, stdin=b"", stdout=subprocess.PIPE, closed_stdout=False):
        command = [sys.executable, SIFT_DASK, *arguments]
        if closed_stdout:
            command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
        return without_sent(subprocess.run(command, cwd=self.root, input=stdin, stdout=stdout,
                                           stderr=subprocess.PIPE, timeout=240))

    def start(self, *arguments, out=None, environment=None):
        """sift-dask running in the background, its standard output and
        error going to files."""
        out = out or tempfile.TemporaryFile(dir=self.root)
        err = tempfile.TemporaryFile(dir=self.root)
        process = subprocess.Popen([sys.executable, SIFT_DASK, *arguments], cwd=self.root,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   env=environment)
        return process, out, err

    def finish(self, process, out, err, seconds=120):
        status = process.wait(timeout=seconds)
        with out, err:
            out.seek(0)
            err.seek(0)
            return status, out.read(), unsent(err.read().decode())

    def expected(self, names, separator=None):
        """What runs of linksift a file print; with SEPARATOR (b":" or
        b"\0"), each line after its file's name and that separator, and a
        value open at the end of its file ended too."""
        outputs = []
        for name in names:
            output = self.plain(LINKSIFT, name)[0]
            if separator is not None and output:
                label = os.fsencode(name) + separator
                lines = output.split(b"\n")
                if lines[-1] == b"":
                    lines.pop()
                output = b"".join(label + line + b"\n" for line in lines)
            outputs.append(output)
        return b"".join(outputs)

    def start_under_way(self, cluster, names, mode, prefix, held=None):
        # A run on CLUSTER, to standard output or to output files, returned
        # once its first values are out; the files HELD (the second half of
        # NAMES unless given) wait until the test calls self.gate.release().
        self.gate.hold(names[len(names) // 2:] if held is None else held)
        self.addCleanup(self.gate.release)
        out_dir = tempfile.mkdtemp(prefix=prefix, dir=self.root)
        arguments = ["--scheduler", cluster.address, "--program", self.slow,
                     "--batch", "4", *names]
        if mode == "output files":
            arguments[:0] = ["--out", out_dir]
        process, out, err = self.start(*arguments)
        if mode == "output files":
            wait_for(lambda: tree(out_dir), 120, "output file")
        else:
            wait_for(lambda: os.fstat(out.fileno()).st_size, 120, "output")
        return out_dir, process, out, err

    def check_every_file_once(self, names, mode, out_dir, status, stdout, stderr):
        # Every file's values once, in order, status 0, nothing said, no
        # temporary left behind.
        self.assertEqual((status, stderr), (0, ""))
        if mode == "output files":
            self.assertEqual(stdout, b"")
            written = tree(out_dir)
            self.assertEqual(sorted(written), sorted(name + ".links" for name in names))
            for name in names:
                self.assertEqual(written[name + ".links"], self.plain(LINKSIFT, name)[0])
        else:
            self.assertEqual(stdout, self.expected(names))
        self.assertEqual(temporaries(self.root), [])

    def test_workers_lost_or_retired_cost_nothing(self):
        # A worker killed in the middle of a run, or two retired gracefully
        # by another client as a scaling cluster does.
        names = self.good[:200]
        for way in ("killed", "retired"):
            for mode in ("standard output", "output files"):
                with self.subTest(way=way, mode=mode):
                    cluster = (self.cluster(4, nanny=True) if way == "retired"
                               else self.cluster(3))
                    out_dir, process, out, err = self.start_under_way(cluster, names, mode,
                                                                      "lost-worker.")
                    if way == "killed":
                        cluster.workers[0].kill()
                    else:
                        with distributed.Client(cluster.address, timeout=30,
                                                set_as_default=False) as other:
                            workers = sorted(other.scheduler_info()["workers"])[:2]
                            other.retire_workers(workers=workers)
                    self.gate.release()
                    status, stdout, stderr = self.finish(process, out, err)
                    self.check_every_file_once(names, mode, out_dir, status, stdout, stderr)
                    cluster.close()

    def test_an_adaptive_cluster_scaling_down_costs_nothing(self):
        # A local cluster under adapt(), its work queue short enough that
        # it retires workers while the run goes on.
        names = self.good[:200]
        for mode in ("standard output", "output files"):
            with self.subTest(mode):
                with distributed.LocalCluster(n_workers=4, threads_per_worker=1,
                                              host="127.0.0.1", dashboard_address=None,
                                              processes=True,
                                              silence_logs=logging.CRITICAL) as local:
                    local.adapt(minimum=1, maximum=4, interval="100ms", wait_count=2)
                    cluster = type("Scheduler", (), {"address": local.scheduler_address})
                    out_dir, process, out, err = self.start_under_way(cluster, names, mode,
                                                                      "adaptive.",
                                                                      held=names[-4:])
                    wait_for(lambda: len(local.workers) < 4, 120, "worker retired")
                    self.gate.release()
                    status, stdout, stderr = self.finish(process, out, err)
                    retired = len(local.workers)
                self.check_every_file_once(names, mode, out_dir, status, stdout, stderr)
                self.assertLess(retired, 4)

    def test_a_lost_scheduler_stops_the_run_with_a_summary(self):
        # The scheduler killed in the middle of a run: the reason and how
        # many files were done, status 2, and what was written is right: in
        # order, with the files not done listed in the output directory.
        names = self.good[:200]
        for mode in ("standard output", "output files"):
            with self.subTest(mode):
                cluster = self.cluster(2)
                out_dir, process, out, err = self.start_under_way(cluster, names, mode,
                                                                  "lost-scheduler.")
                cluster.scheduler.kill()
                status, stdout, stderr = self.finish(process, out, err, 60)
                self.gate.release()
                # The workers close as they lose the scheduler, once they
                # have put what they are writing in place.
                for process in cluster.workers:
                    process.wait(timeout=60)
                lines = stderr.splitlines()
                self.assertEqual(status, 2)
                self.assertEqual(len(lines), 2, stderr)
                self.assertTrue(lines[0].startswith("sift-dask: lost scheduler " + cluster.address),
                                lines)
                done = int(lines[1].split()[1])
                self.assertTrue(lines[1].startswith("sift-dask: %d of %d files done"
                                                    % (done, len(names))), lines)
                self.assertLess(done, len(names))
                if mode == "output files":
                    listed = os.path.join(out_dir, "sift-dask.undone")
                    self.assertTrue(lines[1].endswith("listed in " + listed), lines)
                    with open(listed) as stream:
                        undone = stream.read().splitlines()
                    self.assertEqual(len(undone), len(names) - done)
                    self.assertEqual(undone, [name for name in names if name in undone])
                    written = tree(out_dir)
                    for name in names:
                        if name not in undone:
                            self.assertEqual(written[name + ".links"],
                                             self.plain(LINKSIFT, name)[0])
                else:
                    self.assertEqual(stdout, self.expected(names[:done]))
                self.assertEqual(temporaries(self.root), [])
                cluster.close()

    def test_a_worker_that_cannot_run_the_program_is_left_out(self):
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder, exist_ok=True)
        if not os.path.exists(os.path.join(folder, "linksift")):
            os.symlink(LINKSIFT, os.path.join(folder, "linksift"))
        bare = "/usr/bin:/bin"
        cluster = self.cluster(2, [{"PATH": bare}, {"PATH": folder + ":" + bare}])
        names = self.good[:40]
        run = self.sift("--scheduler", cluster.address, "--batch", "2", *names)
        # The worker without the program is named, once, and the run is
        # still a success.
        lines = run.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^sift-dask: worker tcp://127\.0\.0\.1:\d+ left out: "
                                   r"cannot run linksift: not found on its PATH$")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, self.expected(names))
        cluster.close()

    def test_output_directory_is_kept_safe(self):
        # Two names of one output, a symbolic link inside the directory to
        # a directory outside it, and an output name of 255 bytes.
        root = self.root
        outside = os.path.join(root, "outside")
        os.makedirs(outside, exist_ok=True)
        os.makedirs(os.path.join(root, "safe", "linked"), exist_ok=True)
        os.makedirs(os.path.join(root, "safe", "out", "safe"), exist_ok=True)
        os.symlink(outside, os.path.join(root, "safe", "out", "safe", "linked"))
        long_name = os.path.join("safe", "l" * 244 + ".html")
        for name in (long_name, os.path.join("safe", "linked", "s.html"),
                     os.path.join("safe", "twice.html")):
            with open(os.path.join(root, name), "wb") as out:
                out.write(b'<a href="%s">' % os.fsencode(name))
        twice = os.path.join("safe", "twice.html")
        names = [twice, long_name, os.path.join("safe", "linked", "s.html"),
                 os.path.join("safe", ".", "twice.html")]
        run = self.sift("--scheduler", self.address, "--program", LINKSIFT,
                        "--out", os.path.join("safe", "out"), *names)
        out_dir = os.path.join(root, "safe", "out")
        self.assertEqual(run.stderr.decode().splitlines(), [
            "sift-dask: %s: same output as %s" % (names[3], twice),
            "sift-dask: %s: cannot write %s/%s.links: %s/safe/linked: a symbolic link; "
            "not written through" % (names[2], out_dir, names[2], out_dir),
            "sift-dask: 2 of 4 files failed; they are listed in %s/sift-dask.undone" % out_dir])
        self.assertEqual(run.returncode, 2)
        self.assertEqual(os.listdir(outside), [])
        written = tree(os.path.join(out_dir, "safe"))
        self.assertEqual(sorted(written), sorted([os.path.basename(long_name) + ".links",
                                                  "twice.html.links"]))
        self.assertEqual(written["twice.html.links"], twice.encode() + b"\n")
        self.assertEqual(temporaries(self.root), [])

    def test_the_files_not_done_are_listed_for_a_rerun(self):
        # With --out, a file that failed (missing, then made) and one the
        # output directory refuses are listed, as their names came (-0 or
        # lines); a rerun from the list does the first, and the list goes
        # once a rerun leaves nothing undone.
        for nul in (False, True):
            with self.subTest(nul=nul):
                later = os.path.join("site", "later-%d.html" % nul)
                out_dir = tempfile.mkdtemp(prefix="undone.", dir=self.root)
                listed = os.path.join(out_dir, "sift-dask.undone")
                names = self.good[:6] + [later, "../outside.html"]
                end = b"\0" if nul else b"\n"
                run = self.sift("--scheduler", self.address, "--program", LINKSIFT, "--out",
                                out_dir, "--from-file", "-", *["-0"] * nul,
                                stdin=b"".join(os.fsencode(name) + end for name in names))
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr.decode().splitlines()[-1], "sift-dask: 2 of 8 files "
                                 "failed; they are listed in %s" % listed)
                with open(listed, "rb") as stream:
                    self.assertEqual(sorted(stream.read().split(end)),
                                     sorted([b"", b"../outside.html", os.fsencode(later)]))
                with open(os.path.join(self.root, later), "wb") as out:
                    out.write(b'<a href="later">')
                rerun = ["--scheduler", self.address, "--program", LINKSIFT, "--out", out_dir,
                         "--from-file", listed, *["-0"] * nul]
                run = self.sift(*rerun)
                self.assertEqual(run.stderr.decode().splitlines()[-1], "sift-dask: 1 of 2 files "
                                 "failed; they are listed in %s" % listed)
                self.assertEqual(tree(out_dir)[later + ".links"], b"later\n")
                with open(listed, "wb") as stream:
                    stream.write(os.fsencode(later) + end)
                run = self.sift(*rerun)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assertFalse(os.path.exists(listed))

    def test_resume_skips_what_is_done(self):
        names = self.good[:20]
        out_dir = os.path.join(self.root, "resumed")
        first = self.sift("--scheduler", self.address, "--program", LINKSIFT, "--out", out_dir,
                          *names)
        self.assertEqual((first.returncode, first.stderr), (0, b""))
        # Every output a little in the future, so that what is written
        # again shows by its time; one output removed, one input newer.
        soon = time.time() + 50
        for name in names:
            os.utime(os.path.join(out_dir, name + ".links"), (soon, soon))
        made = lambda name: os.stat(os.path.join(out_dir, name + ".links")).st_mtime
        before = {name: made(name) for name in names}
        os.unlink(os.path.join(out_dir, names[0] + ".links"))
        later = soon + 50
        os.utime(os.path.join(self.root, names[1]), (later, later))
        run = self.sift("--scheduler", self.address, "--program", LINKSIFT, "--out", out_dir,
                        "--resume", *names)
        os.utime(os.path.join(self.root, names[1]))
        self.assertEqual(run.stderr.decode().splitlines(),
                         ["sift-dask: 18 of 20 files skipped: output up to date"])
        self.assertEqual(run.returncode, 0)
        self.assertEqual([name for name in names if made(name) != before[name]], names[:2])
        for name in names[:2]:
            with open(os.path.join(out_dir, name + ".links"), "rb") as stream:
                self.assertEqual(stream.read(), self.plain(LINKSIFT, name)[0])
        # --quiet: a run that went well says nothing.
        run = self.sift("--scheduler", self.address, "--program", LINKSIFT, "--out", out_dir,
                        "--resume", "--quiet", *names)
        self.assertEqual((run.returncode, run.stderr), (0, b""))

    def test_decompress(self):
        source = self.good[0]
        with open(os.path.join(self.root, source), "rb") as stream:
            content = stream.read()
        folder = os.path.join(self.root, "packed")
        os.makedirs(folder, exist_ok=True)
        names = []
        for ending, opener in ((".gz", gzip.open), (".bz2", bz2.open), (".xz", lzma.open)):
            name = os.path.join("packed", "page%s.html%s" % (ending, ending))
            with opener(os.path.join(self.root, name), "wb") as out:
                out.write(content)
            names.append(name)
        corrupt = os.path.join("packed", "corrupt.html.gz")
        with open(os.path.join(self.root, corrupt), "wb") as out:
            out.write(gzip.compress(content)[:-12] + b"garbage!")
        names.append(corrupt)
        expected = self.plain(LINKSIFT, source)[0]
        self.assertTrue(expected)
        run = self.sift("--scheduler", self.address, "--program", LINKSIFT, "--decompress",
                        *names)
        lines = run.stderr.decode().splitlines()
        self.assertEqual(run.returncode, 2)
        self.assertEqual(len(lines), 2, lines)
        # Read by the batch program: where it broke, and why.
        self.assertTrue(re.match(r"sift-dask: %s: byte 0: \w" % re.escape(corrupt), lines[0]),
                        lines)
        self.assertEqual(lines[1], "sift-dask: 1 of 4 files failed")
        self.assertTrue(run.stdout.startswith(expected * 3))
        out_dir = os.path.join(self.root, "unpacked")
        run = self.sift("--scheduler", self.address, "--program", LINKSIFT, "--decompress",
                        "--out", out_dir, *names)
        self.assertEqual(run.returncode, 2)
        written = tree(out_dir)
        self.assertEqual(written.pop("sift-dask.undone"), os.fsencode(corrupt) + b"\n")
        self.assertEqual(sorted(written), sorted(name[:name.rindex(".")] + ".links"
                                                 for name in names[:3]))
        self.assertEqual(set(written.values()), {expected})

    def odd_files(self):
        """Names with a colon, spaces and a line feed, a value open at the
        end of its file, an empty file, a missing file and a directory."""
        folder = os.path.join(self.root, "odd")
        os.makedirs(os.path.join(folder, "a directory"), exist_ok=True)
        contents = {"co:lon.html": b'<a href="one"><a href="two:2">',
                    "two spaces .html": b'<a href="s p a c e">x',
                    "line\nfeed.html": b'<a href="lf">\n<a href="">',
                    "open.html": b'<a href="done"> <a href="still open',
                    "empty.html": b""}
        for name, content in contents.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(content)
        names = [os.path.join("odd", name) for name in contents]
        return names + [os.path.join("odd", "missing.html"), os.path.join("odd", "a directory")]

    def per_file_program(self):
        """linksift under another name, which sift-dask runs once a file."""
        copy = os.path.join(self.root, "bin-other", "scan-links")
        if not os.path.exists(copy):
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy(LINKSIFT, copy)
        return copy

    def test_values_with_their_file(self):
        # -H and -H -Z, by the batch program and by the program a file,
        # against runs of linksift a file; the failures said as it says them.
        # A directory among them fails only in a list: an operand is walked.
        names = self.odd_files()[:-1] + self.good[:30]
        failures = [failure for failure in (self.plain(LINKSIFT, name)[1] for name in names)
                    if failure]
        self.assertEqual(len(failures), 1)
        for options, separator in ((["-H"], b":"), (["-H", "-Z"], b"\0"),
                                   (["--with-filename", "--null"], b"\0"), ([], None)):
            for program in (LINKSIFT, self.per_file_program()):
                with self.subTest(options=options, program=program):
                    run = self.sift("--scheduler", self.address, "--program", program,
                                    "--batch", "9", *options, *names)
                    self.assertEqual(run.stdout, self.expected(names, separator))
                    self.assertEqual(run.stderr.decode().splitlines(),
                                     failures + ["sift-dask: 1 of %d files failed" % len(names)])
                    self.assertEqual(run.returncode, 2)

    def test_batch_program_and_program_a_file_agree(self):
        # The same list by the batch program and by linksift run once a
        # file, to standard output and to output files, byte for byte.
        names = [name for name in self.names + self.odd_files()
                 if not os.path.isdir(os.path.join(self.root, name))]
        results = {}
        for program in (LINKSIFT, self.per_file_program()):
            out_dir = tempfile.mkdtemp(prefix="agree.", dir=self.root)
            to_stdout = self.sift("--scheduler", self.address, "--program", program, *names)
            to_files = self.sift("--scheduler", self.address, "--program", program,
                                 "--out", out_dir, *names)
            results[program] = (to_stdout.returncode, to_stdout.stdout, to_stdout.stderr,
                                to_files.returncode, to_files.stdout,
                                to_files.stderr.replace(os.fsencode(out_dir), b"OUT"),
                                {name.replace(".scan-links", ".links"): value
                                 for name, value in tree(out_dir).items()})
        batch, per_file = results.values()
        self.assertEqual(batch, per_file)
        self.assertEqual(batch[1], self.expected(names))
        failed = [name for name in names if self.plain(LINKSIFT, name)[1] is not None]
        self.assertEqual(batch[6].pop("sift-dask.undone"),
                         b"".join(os.fsencode(name) + b"\n" for name in failed))
        self.assertEqual(len(batch[6]), len(names) - len(failed))
        self.assertEqual(temporaries(self.root), [])

    def test_a_scan_process_killed_mid_batch_is_done_again(self):
        # The batch program held on a named pipe among the files, killed
        # there, past the values of its batch's first files: its batch is
        # done again, every value once, status 0, on a cluster and on one
        # machine.
        cluster = self.cluster(2)
        fifo = os.path.join(self.root, "site", "pipe.html")
        os.mkfifo(fifo)
        content = b'<a href="through the pipe">'
        names = self.good[:44] + [os.path.join("site", "pipe.html")] + self.good[44:80]
        for where in ("cluster", "one machine"):
            for mode in ("standard output", "output files"):
                with self.subTest(where=where, mode=mode):
                    self.kill_a_scan(cluster if where == "cluster" else None, mode, names,
                                     fifo, content)
        os.unlink(fifo)
        cluster.close()

    def kill_a_scan(self, cluster, mode, names, fifo, content):
        out_dir = tempfile.mkdtemp(prefix="killed-scan.", dir=self.root)
        arguments = ["--program", LINKSIFT, "--batch", "8", *names]
        if cluster is not None:
            arguments[:0] = ["--scheduler", cluster.address]
        if mode == "output files":
            arguments[:0] = ["--out", out_dir]
        process, out, err = self.start(*arguments)
        workers = ({worker.pid for worker in cluster.workers} if cluster is not None
                   else {process.pid})
        seen = [set(), set()]

        def held():
            # A batch program there on two looks a little apart
            # is the one waiting at the pipe.
            now = set(scan_processes(workers))
            seen[:] = [now, now & seen[0]]
            time.sleep(0.2)
            return seen[1]
        wait_for(held, 120, "batch program at the pipe")
        scan = min(seen[1])
        os.kill(scan, signal.SIGKILL)
        # Gone, so that what is written next goes to the batch run
        # again, not to the one killed.
        wait_for(lambda: not alive(scan), 60, "end of the batch program")

        def feed():
            # The batch done again opens the pipe as a reader.
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return False
            os.write(writer, content)
            os.close(writer)
            return True
        wait_for(feed, 120, "batch done again")
        status, stdout, stderr = self.finish(process, out, err)
        self.assertEqual((status, stderr), (0, ""))
        expected = {name: self.plain(LINKSIFT, name)[0] for name in names
                    if name != os.path.join("site", "pipe.html")}
        expected[os.path.join("site", "pipe.html")] = b"through the pipe\n"
        if mode == "output files":
            self.assertEqual(tree(out_dir),
                             {name + ".links": value for name, value in expected.items()})
        else:
            self.assertEqual(stdout, b"".join(expected[name] for name in names))
        self.assertEqual(temporaries(self.root), [])

    def test_local_cluster_listens_nowhere_and_an_interrupt_stops_its_scans(self):
        # The local cluster of a run held on a named pipe: no listening
        # socket; an interrupt (a signal, or Ctrl-C on its terminal),
        # SIGTERM or SIGHUP ends the run and its batch program, leaves
        # nothing behind, and ends sift-dask by that signal, as a shell's
        # loop or xargs expects.
        for number, said, terminal in ((signal.SIGINT, "interrupted", False),
                                       (signal.SIGINT, "interrupted", True),
                                       (signal.SIGTERM, "terminated", False),
                                       (signal.SIGHUP, "terminated", False)):
            with self.subTest(said, number=number, terminal=terminal):
                self.held_run_ends_by(number, said, terminal)

    def held_run_ends_by(self, number, said, terminal=False):
        import pty
        fifo = os.path.join(self.root, "site", "held.html")
        os.mkfifo(fifo)
        master, slave = pty.openpty() if terminal else (None, None)
        try:
            temporary = tempfile.mkdtemp(prefix="tmp.", dir=self.root)
            environment = dict(os.environ, TMPDIR=temporary)
            arguments = ["--program", LINKSIFT, self.good[0], os.path.join("site", "held.html")]
            if terminal:
                # The terminal its controlling one, as a shell's job has it.
                process = subprocess.Popen(
                    [sys.executable, SIFT_DASK, *arguments], cwd=self.root, env=environment,
                    stdin=slave, stdout=subprocess.DEVNULL, stderr=slave,
                    start_new_session=True,
                    preexec_fn=lambda: fcntl.ioctl(2, termios.TIOCSCTTY, 0))
                os.close(slave)
                out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
            else:
                process, out, err = self.start(*arguments, environment=environment)
            seen = [set(), set()]

            def held():
                now = set(scan_processes({process.pid}))
                seen[:] = [now, now & seen[0]]
                time.sleep(0.2)
                return seen[1]
            wait_for(held, 60, "batch program at the pipe")
            self.assertEqual(listening(process.pid), [])
            if terminal:
                os.write(master, b"\x03")
            else:
                process.send_signal(number)
            status, stdout, stderr = self.finish(process, out, err, 60)
            if terminal:
                stderr = read_all(master).decode().replace("\r\n", "\n").replace("^C", "")
            self.assertEqual((status, stderr), (-number, "sift-dask: %s\n" % said))
            for scan in seen[1]:
                wait_for(lambda: not alive(scan), 30, "end of the batch program")
            self.assertEqual(tree(temporary), {})
        finally:
            os.unlink(fifo)
            if master is not None:
                os.close(master)

    def test_one_machine_needs_no_engine(self):
        # A Python without its site packages has no Dask: one machine's run
        # is whole all the same, and only a cluster asks for the engine.
        names = self.good[:20] + ["missing.html"]
        command = [sys.executable, "-S", SIFT_DASK, "--program", LINKSIFT]
        run = subprocess.run(command + ["-H"] + names, cwd=self.root, capture_output=True,
                             timeout=120)
        self.assertEqual(run.stdout, self.expected(names, b":"))
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (2, "%s\nsift-dask: 1 of 21 files failed\n"
                          % self.plain(LINKSIFT, "missing.html")[1]))
        run = subprocess.run(command + ["--scheduler", "tcp://127.0.0.1:9"] + names,
                             cwd=self.root, capture_output=True, timeout=120)
        self.assertEqual((run.returncode, run.stdout), (2, b""))
        self.assertRegex(run.stderr.decode(),
                         r"^sift-dask: cannot import Dask's distributed module .*\n$")

    def test_one_machine_writes_to_every_kind_of_output(self):
        # The kernel copies each batch to standard output where it can (not
        # to a file opened to append): every kind gets the same bytes, the
        # failures said between them, a large page among small ones.
        import pty
        import threading
        import tty
        names = [name for name in self.names if not os.path.isdir(os.path.join(self.root, name))]
        expected = self.expected(names, b":")
        failures = [failure for failure in (self.plain(LINKSIFT, name)[1] for name in names)
                    if failure]
        command = [sys.executable, SIFT_DASK, "--workers", "3", "--batch", "9", "--program",
                   LINKSIFT, "-H", *names]
        before = b"kept before\n"
        for kind in ("pipe", "file", "append", "null", "terminal"):
            with self.subTest(kind):
                path = os.path.join(self.root, "output-" + kind)
                with open(path, "wb") as out:
                    out.write(before if kind == "append" else b"")
                screen, reader = [], None
                if kind == "pipe":
                    stdout = subprocess.PIPE
                elif kind == "terminal":
                    master, stdout = pty.openpty()
                    tty.setraw(stdout)
                    reader = threading.Thread(target=read_all, args=(master, screen))
                    reader.start()
                else:
                    stdout = os.open(os.devnull if kind == "null" else path, os.O_WRONLY | (
                        os.O_APPEND if kind == "append" else 0))
                run = subprocess.run(command, cwd=self.root, stdout=stdout,
                                     stderr=subprocess.PIPE, timeout=240)
                if kind != "pipe":
                    os.close(stdout)
                if reader is not None:
                    reader.join(60)
                    os.close(master)
                self.assertEqual((run.returncode, run.stderr.decode().splitlines()), (
                    2, failures + ["sift-dask: %d of %d files failed" % (len(failures),
                                                                        len(names))]))
                with open(path, "rb") as out:
                    written = {"pipe": run.stdout, "terminal": b"".join(screen),
                               "null": expected}.get(kind) or out.read()
                self.assertEqual(written, (before if kind == "append" else b"") + expected)

    def test_a_value_larger_than_the_budget(self):
        # Tens of MiB in one value travel in pieces, exact and in order,
        # with file names too.
        name = os.path.join("site", "large.html")
        value = bytes(random.Random(3).choice(b"abcdefgh/") for _ in range(1 << 16)) * 600
        with open(os.path.join(self.root, name), "wb") as out:
            out.write(b'<a href="' + value + b'">')
        names = self.good[:5] + [name] + self.good[5:10]
        # On a cluster, and on one machine with the engine (for its
        # dashboard), whose spool files come through it too.
        for options, separator in ((["--scheduler", self.address], None),
                                   (["--scheduler", self.address, "-H"], b":"),
                                   (["--dashboard", "127.0.0.1:0"], None)):
            with self.subTest(options=options):
                run = self.sift("--program", LINKSIFT, *options, *names)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assertEqual(run.stdout, self.expected(names, separator))

    def test_standard_output_keeps_input_order(self):
        # The script's own local cluster, a newline-separated list and
        # batches that do not divide it.
        with open(os.path.join(self.root, "list"), "w") as out:
            out.write("".join(name + "\n" for name in self.names))
        run = self.sift("--workers", "2", "--program", LINKSIFT, "--batch", "7",
                        "--from-file", "list")
        expected = [self.plain(LINKSIFT, name) for name in self.names]
        self.assertEqual(run.stdout, b"".join(output for output, _ in expected))
        failures = [failure for _, failure in expected if failure]
        self.assertEqual(len(failures), 2)
        self.assertEqual(run.stderr.decode().splitlines(),
                         failures + ["sift-dask: 2 of %d files failed" % len(self.names)])
        self.assertEqual(run.returncode, 2)

    def test_output_files_from_nul_list_on_standard_input(self):
        # A running cluster, absolute names beside relative ones, a name
        # with a line feed in it, and no output file for what failed.
        odd = os.path.join("site", "odd name\n.html")
        with open(os.path.join(self.root, odd), "wb") as out:
            out.write(b'<img src="odd">')
        names = [os.path.join(self.root, name) if number % 10 == 0 else name
                 for number, name in enumerate(self.names)] + [odd]
        out_dir = os.path.join(self.root, "values")
        run = self.sift("--scheduler", self.address, "--program", ASSETSIFT, "--out", "values",
                        "--from-file", "-", "-0",
                        stdin=b"".join(os.fsencode(name) + b"\0" for name in names))
        expected = {}
        failures = []
        for name in names:
            output, failure = self.plain(ASSETSIFT, name)
            if failure:
                failures.append(failure)
            else:
                expected[name.lstrip("/") + ".assets"] = output
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr.decode().splitlines(), failures + [
            "sift-dask: 2 of %d files failed; they are listed in %s/sift-dask.undone"
            % (len(names), out_dir)])
        self.assertEqual(run.returncode, 2)
        written = tree(out_dir)
        self.assertEqual(written.pop("sift-dask.undone"), b"".join(
            os.fsencode(name) + b"\0" for name in names if self.plain(ASSETSIFT, name)[1]))
        self.assertEqual(sorted(written), sorted(expected))
        for name, output in expected.items():
            self.assertEqual(written[name], output, name)

    def test_every_file_done_gives_status_zero(self):
        names = self.names[:3] + [os.path.join("site", "dir.html", "inner.html")]
        names = [name for name in names if os.path.isfile(os.path.join(self.root, name))]
        run = self.sift("--scheduler", self.address, "--program", LINKSIFT, *names)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(run.stdout, b"".join(self.plain(LINKSIFT, name)[0] for name in names))

    def test_what_stops_the_run_is_said_in_one_line(self):
        cases = [
            ("program missing", ["--scheduler", self.address, "--program",
                                 os.path.join(self.root, "no-such-program")], "no-such-program"),
            ("scheduler unreachable", ["--scheduler", "tcp://127.0.0.1:9"], "tcp://127.0.0.1:9"),
            ("list missing", ["--from-file", "no-such-list"], "no-such-list"),
            ("no worker", ["--scheduler", self.empty_address, "--wait-workers", "1"],
             "no worker joined scheduler " + self.empty_address),
            ("standard output full", ["--scheduler", self.address, "--program", LINKSIFT],
             "write error: No space left on device"),
            ("standard output closed", ["--scheduler", self.address, "--program", LINKSIFT],
             "write error: Bad file descriptor"),
        ]
        for label, arguments, named in cases:
            with self.subTest(label):
                with open("/dev/full", "wb") as full:
                    run = self.sift(*arguments, *(self.good[:5] if "--from-file" not in arguments
                                                  else []),
                                    stdout=full if "full" in label else subprocess.PIPE,
                                    closed_stdout="closed" in label)
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("sift-dask: ") and named in lines[0], lines)
                self.assertEqual(run.returncode, 2)
                self.assertIn(run.stdout, (b"", None))

    def test_version_is_the_projects(self):
        with open(os.path.join(os.path.dirname(SIFT_DASK), os.pardir, "CMakeLists.txt")) as f:
            version = re.search(r"project\(linksift VERSION (\S+)", f.read()).group(1)
        run = self.sift("--version")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, ("sift-dask %s\n" % version).encode(), b""))

    def test_closed_output_ends_quietly(self):
        # sift-dask | head, on one machine and on a cluster: no line, death
        # by SIGPIPE, and the client's own files gone.
        names = [name for name in self.names if os.path.isfile(os.path.join(self.root, name))]
        with open(os.path.join(self.root, "list-big"), "w") as out:
            out.write("".join(name + "\n" for name in names * 3))
        for where in ([], ["--scheduler", self.address]):
            with self.subTest(where=where):
                temporary = tempfile.mkdtemp(prefix="tmp.", dir=self.root)
                sift = subprocess.Popen(
                    [sys.executable, SIFT_DASK, *where, "-H", "--program", LINKSIFT,
                     "--from-file", "list-big"], cwd=self.root, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=temporary))
                head = subprocess.run(["head", "-n", "1"], stdin=sift.stdout,
                                      stdout=subprocess.PIPE, timeout=240)
                sift.stdout.close()
                self.assertEqual(head.stdout.count(b"\n"), 1)
                stderr = unsent(sift.stderr.read())
                sift.stderr.close()
                self.assertEqual(sift.wait(timeout=240), -signal.SIGPIPE)
                self.assertEqual(stderr, b"")
                self.assertEqual(tree(temporary), {})


class CommandLine(unittest.TestCase):
    """What a user meets first: usage errors, --help, odd file names in
    messages, and the progress line on a terminal."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-cli.")
        cls.root = cls.scratch.name
        for number in range(6):
            with open(os.path.join(cls.root, "p%d.html" % number), "wb") as out:
                out.write(b'<a href="v%d">' % number * 3)
        with open(os.path.join(cls.root, "a\nb.html"), "wb") as out:
            out.write(b'<a href="x">')
        with open(os.path.join(cls.root, "not-gzip.html.gz"), "wb") as out:
            out.write(b"no")
        # linksift under another name: run once a file, not by the batch program.
        cls.other = os.path.join(cls.root, "other")
        shutil.copy(LINKSIFT, cls.other)
        cls.clusters = []

    @classmethod
    def tearDownClass(cls):
        for cluster in cls.clusters:
            cluster.close()
        cls.scratch.cleanup()

    def sift(self, *arguments, **options):
        return without_sent(subprocess.run([sys.executable, SIFT_DASK, *arguments],
                                           cwd=self.root, stdin=subprocess.DEVNULL,
                                           capture_output=True, timeout=240, **options))

    def test_a_usage_error_is_one_line_and_status_2(self):
        cases = [
            (["--workers", "-3", "x"], "--workers: -3 is not a whole number of 1 or more"),
            (["--batch", "0", "x"], "--batch: 0 is not a whole number of 1 or more"),
            (["--wait-workers", "-1", "x"], "--wait-workers: -1 is not a number of seconds"),
            (["--workers", "two", "x"], "--workers: two is not a whole number of 1 or more"),
            (["x", "--workers"], "--workers: needs a value"),
            (["--bogus", "x"],
             "unknown option --bogus (put -- before a file name that begins with -)"),
            (["-0", "x"], "-0 goes with --from-file"),
            (["--workers", "2", "--scheduler", "tcp://127.0.0.1:9", "x"],
             "--workers is for one machine, not with --scheduler"),
            (["--dashboard", "127.0.0.1:0", "--scheduler", "tcp://127.0.0.1:9", "x"],
             "--dashboard is for one machine, not with --scheduler"),
            (["--tls-key", "client.key", "x"],
             "--tls-key goes with --scheduler: the local cluster stays on this machine"),
            ([], "no files given (name them or use --from-file)"),
        ]
        for arguments, line in cases:
            with self.subTest(arguments=arguments):
                run = self.sift(*arguments)
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()),
                                 (2, b"", "sift-dask: %s\n" % line))
        # After --, a name that looks like a negative number is a name.
        run = self.sift("--program", LINKSIFT, "--", "-3")
        self.assertEqual(run.stderr.decode().splitlines()[0],
                         "sift-dask: -3: No such file or directory")

    def test_help_is_a_short_summary(self):
        run = self.sift("--help")
        lines = run.stdout.decode().splitlines()
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertTrue(lines[0].startswith("usage: sift-dask "), lines[0])
        self.assertLessEqual(len(lines), 30)
        self.assertEqual([line for line in lines if len(line) > 79], [])
        self.assertIn("man sift-dask", lines[-1])
        for option in ("--scheduler", "--workers", "--out", "--resume", "--decompress", "--warc",
                       "--from-file", "-H", "-Z", "-0", "--tls-cert", "--batch"):
            self.assertIn(option, run.stdout.decode())

    def test_names_in_messages_are_quoted_as_the_programs_quote_them(self):
        # A line feed, an escape and a quote in names the run cannot read:
        # each message one line, the name as linksift shows it.
        missing = ["no\nsuch.html", "esc\x1b'q.html"]
        said = []
        for name in missing:
            run = subprocess.run([LINKSIFT, name], cwd=self.root, capture_output=True)
            said.append("sift-dask" + run.stderr.decode()[len(LINKSIFT):].rstrip("\n"))
        self.assertEqual(said[0], "sift-dask: $'no\\nsuch.html': No such file or directory")
        summary = "sift-dask: 2 of 3 files failed"
        cluster = Cluster(self.root, 1)
        self.clusters.append(cluster)
        for where in ([], ["--scheduler", cluster.address]):
            for program in (LINKSIFT, self.other):
                with self.subTest(where=where, program=program):
                    run = self.sift(*where, "--program", program, missing[0], "p0.html",
                                    missing[1])
                    self.assertEqual(run.stderr.decode().splitlines(), said + [summary])
                    self.assertEqual(run.returncode, 2)
        run = self.sift("--program", LINKSIFT, "--out", "out", "a\nb.html", "./a\nb.html")
        self.assertEqual(run.stderr.decode().splitlines(),
                         ["sift-dask: $'./a\\nb.html': same output as $'a\\nb.html'",
                          "sift-dask: 1 of 2 files failed; they are listed in %s/out/"
                          "sift-dask.undone" % self.root])

    def test_a_file_that_does_not_decompress_is_said_plainly(self):
        run = self.sift("--program", LINKSIFT, "--decompress", "not-gzip.html.gz")
        lines = run.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], "sift-dask: not-gzip.html.gz: byte 0: not in gzip format")
        self.assertEqual(run.returncode, 2)

    def test_a_program_not_on_the_path_is_said_so(self):
        run = self.sift("--program", "no-such-sift", "p0.html")
        self.assertEqual((run.returncode, run.stderr.decode()), (
            2, "sift-dask: cannot run no-such-sift on %s: not found on its PATH\n"
            % socket.gethostname()))

    def test_the_progress_line_is_gone_before_a_value_reaches_its_terminal(self):
        # A slow run whose standard error is a terminal, its values
        # written to that terminal by sift-dask itself or by a reader of a
        # pipe (cat, as head would): wherever a value lands, no progress
        # line is left in front of it.
        slow = os.path.join(self.root, "slow", "linksift")
        os.makedirs(os.path.dirname(slow), exist_ok=True)
        with open(slow, "w") as out:
            out.write('#!/bin/sh\nsleep 0.3\nexec "%s" "$@"\n' % LINKSIFT)
        os.chmod(slow, 0o755)
        names = ["p%d.html" % number for number in range(6)]
        expected = b"".join(subprocess.run([LINKSIFT, name], cwd=self.root,
                                           capture_output=True).stdout for name in names)
        for reader in ("sift-dask", "cat"):
            with self.subTest(reader=reader):
                screen = self.on_a_terminal(
                    [sys.executable, SIFT_DASK, "--workers", "1", "--batch", "1",
                     "--program", slow, *names], reader == "cat")
                drawn = re.findall(rb"\rsift-dask: \d+ of 6 files, \d+ files/s\x1b\[K", screen)
                self.assertTrue(drawn, screen)
                shown = False
                values = b""
                for token in re.findall(rb"\rsift-dask: [^\r\n]*?\x1b\[K|\r\x1b\[K|[^\r]|\r",
                                        screen):
                    if token.startswith(b"\rsift-dask"):
                        shown = True
                    elif token == b"\r\x1b[K":
                        shown = False
                    else:
                        self.assertFalse(shown, screen)
                        values += token
                self.assertEqual(values.replace(b"\r\n", b"\n"), expected)

    def test_the_progress_line_fits_the_terminal_and_shows_a_wait_for_workers(self):
        # Waiting for a worker on a terminal of 200 columns, then of 40: each
        # drawing whole, then cut to the width (one wrapped would leave a
        # stale row at each redraw); with --quiet, none.
        cluster = Cluster(self.root, 0)
        self.clusters.append(cluster)
        command = [sys.executable, SIFT_DASK, "--scheduler", cluster.address,
                   "--wait-workers", "1.5", "--program", LINKSIFT, "p0.html"]
        last = b"sift-dask: no worker joined scheduler %s in 1.5 s\r\n" % cluster.address.encode()
        for columns, quiet in ((200, False), (40, False), (40, True)):
            with self.subTest(columns=columns, quiet=quiet):
                screen = self.on_a_terminal(command + ["--quiet"] * quiet, False, columns, 2)
                self.assertTrue(screen.endswith(last), screen)
                drawn = re.findall(rb"\r([^\r\n]*)\x1b\[K", screen[:-len(last)])
                self.assertEqual(b"".join(b"\r%s\x1b[K" % line for line in drawn),
                                 screen[:-len(last)])
                if quiet:
                    self.assertEqual(drawn, [b""] * len(drawn))
                    continue
                self.assertTrue(drawn, screen)
                whole = b"sift-dask: waiting for workers at %s: 0 joined in " \
                    % cluster.address.encode()
                for line in filter(None, drawn):
                    self.assertLessEqual(len(line), columns - 1)
                    if columns == 200:
                        self.assertRegex(line, re.escape(whole) + rb"\d+ s$")
                    else:
                        self.assertEqual(line, whole[:columns - 1])

    def on_a_terminal(self, command, through_a_pipe, columns=80, status=0):
        """All that COMMAND puts on a pseudo-terminal of COLUMNS that is its
        standard error, and its standard output too, or that of a cat
        reading its output through a pipe."""
        import pty
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        try:
            if through_a_pipe:
                sift = subprocess.Popen(command, cwd=self.root, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=slave)
                reader = subprocess.Popen(["cat"], stdin=sift.stdout, stdout=slave)
                sift.stdout.close()
                processes = [sift, reader]
            else:
                processes = [subprocess.Popen(command, cwd=self.root,
                                              stdin=subprocess.DEVNULL, stdout=slave,
                                              stderr=slave)]
            os.close(slave)
            slave = None
            screen = read_all(master)
            for process in processes:
                self.assertEqual(process.wait(timeout=60), status)
            return screen
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)


class Installed(Cluster):
    """A cluster whose scheduler and workers can import the package, as on
    hosts where sift-dask is installed."""

    def start(self, label, arguments, environment=None):
        environment = dict(environment or self.environment,
                           PYTHONPATH=os.path.dirname(os.path.realpath(SIFT_DASK)))
        return super().start(label, arguments, environment)


class PackageSent(unittest.TestCase):
    """A cluster of hosts with the engine and the programs but not the
    package: sift-dask sends it, once, says so in one line, and a worker
    that joins later has it too; where it is installed nothing is sent."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-sent-test.")
        cls.root = cls.scratch.name
        rng = random.Random(24)
        cls.names = []
        for number in range(160):
            name = os.path.join("pages", "p%d" % (number % 4), "page-%03d.html" % number)
            os.makedirs(os.path.join(cls.root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(cls.root, name), "wb") as out:
                out.write(page(rng, rng.randrange(0, 4000)))
            cls.names.append(name)
        cls.expected = b"".join(subprocess.run([LINKSIFT, name], cwd=cls.root, check=True,
                                               capture_output=True).stdout
                                for name in cls.names)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def sift(self, cluster, *arguments):
        return subprocess.run([sys.executable, SIFT_DASK, "--scheduler", cluster.address,
                               "--program", LINKSIFT, "--batch", "3", *arguments, *self.names],
                              cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=240)

    def workers(self, cluster):
        client = cluster.client()
        try:
            return client.nthreads()
        finally:
            client.close()

    def test_sent_once_to_hosts_without_it_and_to_workers_that_join(self):
        cluster = Cluster(self.root, 8)
        self.addCleanup(cluster.close)
        first = self.sift(cluster)
        self.assertEqual((first.returncode, first.stdout), (0, self.expected))
        lines = first.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("sift-dask: sent sift_dask ("), lines)
        self.assertIn(" of %s, " % cluster.address, lines[0])
        self.assertIn("8 of 8 workers", lines[0])
        # Sent once: the next run finds it there.
        again = self.sift(cluster)
        self.assertEqual((again.returncode, again.stderr, again.stdout), (0, b"", self.expected))
        # A worker that joins later has it from the engine, with nothing
        # said: the run is left to it alone.
        old = set(self.workers(cluster))
        late = cluster.start("worker-late", ["distributed.cli.dask_worker", cluster.address,
                                             "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                             "--host", "127.0.0.1"])
        wait_for(lambda: len(self.workers(cluster)) == 9, 90, "ninth worker")
        for process in cluster.workers:
            process.kill()
            process.wait(timeout=30)
        wait_for(lambda: not set(self.workers(cluster)) & old, 90, "workers gone")
        last = self.sift(cluster, "--out", os.path.join(self.root, "out"))
        self.assertEqual((last.returncode, last.stderr, last.stdout), (0, b"", b""))
        self.assertEqual(b"".join(tree(os.path.join(self.root, "out"))[name + ".links"]
                                  for name in self.names), self.expected)
        self.assertIsNone(late.poll())

    def test_workers_restarted_by_their_nannies_have_it(self):
        cluster = Cluster(self.root, 2, nanny=True)
        self.addCleanup(cluster.close)
        first = self.sift(cluster)
        self.assertEqual((first.returncode, first.stdout), (0, self.expected))
        self.assertIn(b"sent sift_dask (", first.stderr)
        client = cluster.client()
        try:
            before = set(client.nthreads())
            client.restart()
            wait_for(lambda: len(client.nthreads()) == 2 and not set(client.nthreads()) & before,
                     90, "restarted workers")
        finally:
            client.close()
        again = self.sift(cluster)
        self.assertEqual((again.returncode, again.stderr, again.stdout), (0, b"", self.expected))

    def send_another_version(self, module, line, new_module=None):
        """A cluster that ran this version, then run by another one that
        differs by LINE at the end of MODULE (and has NEW_MODULE, a module
        of its own), which it is sent: the cluster, still open."""
        cluster = Cluster(self.root, 2)
        self.addCleanup(cluster.close)
        first = self.sift(cluster)
        self.assertEqual((first.returncode, first.stdout), (0, self.expected))
        other = os.path.join(tempfile.mkdtemp(prefix="other.", dir=self.root), "cluster")
        here = os.path.dirname(os.path.realpath(SIFT_DASK))
        shutil.copytree(here, other, ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(other, "sift_dask", module), "a") as out:
            out.write(line)
        if new_module:
            with open(os.path.join(other, "sift_dask", new_module), "w") as out:
                out.write("NEW = True\n")
        second = subprocess.run([sys.executable, os.path.join(other, "sift-dask"),
                                 "--scheduler", cluster.address, "--program", LINKSIFT,
                                 *self.names], cwd=self.root, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=240)
        self.assertEqual((second.returncode, second.stdout), (0, self.expected))
        self.assertIn(b"sent sift_dask (", second.stderr)
        return cluster

    def test_another_version_is_sent_and_taken(self):
        # The scheduler and every worker then run the version sent.
        cluster = self.send_another_version("task.py", "# another version\n")
        client = cluster.client()
        try:
            origin = lambda: sys.modules["sift_dask.task"].__spec__.origin  # noqa: E731
            loaded = list(client.run(origin).values())
            if distributed.__version__ >= "2023.4":
                loaded.append(client.run_on_scheduler(origin))
        finally:
            client.close()
        self.assertEqual(len(loaded), 3 if distributed.__version__ >= "2023.4" else 2)
        for path in loaded:
            # Loaded from a zip of the version sent last.
            archive = path[:path.index(".zip") + 4]
            with zipfile.ZipFile(archive) as sent:
                self.assertTrue(sent.read("sift_dask/task.py").endswith(b"# another version\n"))

    def test_a_version_with_a_module_more_then_this_one_again(self):
        # A cluster that ran a version with a module this one lacks, as an
        # older or newer sift-dask may have, is sent this one and runs it.
        cluster = self.send_another_version("task.py", "from . import extra  # noqa\n",
                                            "extra.py")
        again = self.sift(cluster)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, self.expected)
        self.assertIn(b"sent sift_dask (", again.stderr)
        self.assertEqual(again.stderr.count(b"\n"), 1, again.stderr)

    def test_a_change_to_any_of_its_modules_is_sent(self):
        # A change only in a module the entry point imports is sent too,
        # and every worker runs it.
        cluster = self.send_another_version("outputs.py", "CHANGED = True\n")
        client = cluster.client()
        try:
            changed = client.run(lambda: getattr(sys.modules["sift_dask.outputs"], "CHANGED",
                                                 False))
        finally:
            client.close()
        self.assertEqual(list(changed.values()), [True, True])

    def test_nothing_sent_where_it_is_installed(self):
        cluster = Installed(self.root, 2)
        self.addCleanup(cluster.close)
        run = self.sift(cluster)
        self.assertEqual((run.returncode, run.stderr, run.stdout), (0, b"", self.expected))


if __name__ == "__main__":
    SIFT_DASK, LINKSIFT, ASSETSIFT = (os.path.abspath(path) for path in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
