"""cluster/sift-dask --warc over crawl archives that the test makes (by
hand, and by wget crawling a server on 127.0.0.1 when there is a wget), on
one machine and on a scheduler and workers that the test starts: each
archive's output is what sift-batch --warc gives for it, in the order
given; bad archives are said once each and the others done; a host that
sees the archives cut short is left out; and with the fault tests'
stand-in, a worker killed in the middle of an archive and a scheduler lost
with the list of archives undone, then resumed.

    python3 sift_dask_warc_test.py SIFT_DASK LINKSIFT
"""

import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import warnings

SIFT_DASK = LINKSIFT = SIFT_BATCH = None

os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
from sift_dask_fixtures import Cluster, tree, unsent, wait_for  # noqa: E402
from sift_dask_faults_test import HOLDING, script  # noqa: E402
import sift_warc_test  # noqa: E402


def record(kind, uri, block, content_type=b"application/http; msgtype=response"):
    """A WARC record, its URI in the angle brackets wget puts around it."""
    return (b"WARC/1.0\r\nWARC-Type: %s\r\nWARC-Target-URI: <%s>\r\nContent-Type: %s\r\n"
            b"Content-Length: %d\r\n\r\n%s\r\n\r\n" % (kind, uri, content_type, len(block), block))


def response(body, headers=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n%sContent-Length: %d\r\n\r\n%s" % (
        headers, len(body), body)


def archive(number, pages=6):
    """The records of a small crawl: warcinfo, requests, responses (one
    gzip-encoded, one with a value open at its end) and a resource."""
    records = [record(b"warcinfo", b"", b"software: test", b"application/warc-fields")]
    for page in range(pages):
        uri = b"http://site.test/%d/p%d.html" % (number, page)
        body = b"".join(b'<a href="v%d-%d-%d"> <img src="i%d">\n' % (number, page, value, value)
                        for value in range(page * 3))
        records.append(record(b"request", uri, b"GET / HTTP/1.1\r\nhref=\"no\"\r\n\r\n",
                              b"application/http; msgtype=request"))
        if page == 1:
            records.append(record(b"response", uri, response(
                gzip.compress(body, mtime=0), b"Content-Encoding: gzip\r\n")))
        else:
            records.append(record(b"response", uri, response(
                body + (b'<a href="open' if page == 2 else b""))))
    records.append(record(b"resource", b"file:///%d/notes.txt" % number,
                          b'notes href="from-a-resource"', b"text/plain"))
    return records


def batch(root, name, *options):
    """What sift-batch --warc gives for archive NAME in ROOT: its output,
    and its lines as sift-dask says them."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        run = subprocess.run([SIFT_BATCH, "linksift", "--warc", "--index-fd", str(null),
                              *options], input=os.fsencode(name) + b"\0", cwd=root,
                             capture_output=True, pass_fds=(null,), timeout=60)
    finally:
        os.close(null)
    return run.stdout, run.stderr.decode().replace("sift-batch: ", "sift-dask: ")


def packed(records):
    """RECORDS as crawlers write them: a gzip member a record."""
    return b"".join(gzip.compress(each, mtime=0) for each in records)


class Archives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        scratch = tempfile.TemporaryDirectory(prefix="sift-dask-warc.")
        cls.addClassCleanup(scratch.cleanup)
        cls.root = scratch.name
        cls.good = []
        for number in range(6):
            cls.good.append(cls.write("crawl-%d.warc.gz" % number, packed(archive(number))))
        cls.good.append(cls.write("plain.warc", b"".join(archive(9))))
        if shutil.which("wget"):
            sift_warc_test.crawl(os.path.join(cls.root, "wget.warc.gz"))
            cls.good.insert(3, "wget.warc.gz")
        # A record whose body does not decode, in one archive and in one
        # that is cut short after it: a line each.
        for label, number in (("spoilt", 8), ("cut", 7)):
            records = archive(number)
            records[3] = record(b"response", b"http://site.test/%d/bad.html" % number,
                                response(b"<a href='not gzip'>", b"Content-Encoding: gzip\r\n"))
            data = packed(records)
            setattr(cls, label, cls.write(label + ".warc.gz",
                                          data[:-40] if label == "cut" else data))
        cls.cluster = Cluster(cls.root, 2)
        cls.addClassCleanup(cls.cluster.close)

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.root, name), "wb") as out:
            out.write(data)
        return name

    def batch(self, name, *options):
        return batch(self.root, name, *options)

    def sift(self, *arguments, where="cluster"):
        where = ["--scheduler", self.cluster.address] if where == "cluster" else ["--workers", "3"]
        run = subprocess.run([sys.executable, SIFT_DASK, "--program", LINKSIFT, *where,
                              *arguments], cwd=self.root, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=240)
        return run.returncode, run.stdout, unsent(run.stderr).decode()

    def test_values_in_archive_order_as_sift_batch_gives_them(self):
        # The model, as much as the runner needs of it.
        labelled = self.batch(self.good[0], "-H")[0]
        self.assertTrue(labelled.startswith(b"http://site.test/0/p1.html:v0-1-0\n"
                                            b"http://site.test/0/p1.html:v0-1-1\n"))
        for line in (b"http://site.test/0/p2.html:open\n",
                     b"file:///0/notes.txt:from-a-resource\n"):
            self.assertIn(line, labelled)
        self.assertNotIn(b":no\n", labelled)
        for where in ("one machine", "cluster"):
            for form in ([], ["-H"], ["-H", "-Z"]):
                with self.subTest(where=where, form=form):
                    status, out, err = self.sift("--warc", *form, *self.good, where=where)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(out, b"".join(self.batch(name, *form)[0]
                                                   for name in self.good))

    def test_bad_archives_said_once_each_and_the_others_done(self):
        names = [self.good[0], self.cut, self.spoilt, "missing.warc.gz", self.good[1]]
        for where in ("one machine", "cluster"):
            with self.subTest(where=where):
                status, out, err = self.sift("--warc", "-H", *names, where=where)
                self.assertEqual(out, b"".join(self.batch(name, "-H")[0] for name in names))
                lines = err.splitlines()
                self.assertEqual(lines, [
                    *self.batch(self.cut)[1].splitlines(),
                    *self.batch(self.spoilt)[1].splitlines(),
                    "sift-dask: missing.warc.gz: No such file or directory",
                    "sift-dask: 3 of 5 files failed"])
                self.assertRegex(lines[0], r"^sift-dask: cut\.warc\.gz: "
                                           r"http://site\.test/7/bad\.html: ")
                self.assertRegex(lines[1], r"^sift-dask: cut\.warc\.gz: byte [0-9]+: ")
                self.assertRegex(lines[2], r"^sift-dask: spoilt\.warc\.gz: "
                                           r"http://site\.test/8/bad\.html: ")
                self.assertEqual(status, 2)

    def test_outputs_whole_or_not_at_all_and_resumed(self):
        names = self.good + [self.cut, self.spoilt]
        for where, form in (("cluster", []), ("one machine", ["-Z"])):
            with self.subTest(where=where, form=form):
                out_dir = tempfile.mkdtemp(prefix="out.", dir=self.root)
                status, out, err = self.sift("--warc", "--out", out_dir, *form, *names,
                                             where=where)
                self.assertEqual((status, out, len(err.splitlines())), (2, b"", 4), err)
                expected = {name + ".links": self.batch(name, "-H", *form)[0]
                            for name in self.good + [self.spoilt]}
                # Those that failed are listed for a rerun, the one written too.
                undone = "sift-dask.undone"
                self.assertEqual(tree(out_dir), {**expected, undone: b"%s\n%s\n" % (
                    self.cut.encode(), self.spoilt.encode())})
                # Up to date but for the one rewritten; the one cut, again.
                os.utime(os.path.join(self.root, self.good[0]))
                status, out, err = self.sift("--warc", "--out", out_dir, "--resume", *form,
                                             *names, where=where)
                self.assertEqual(err.splitlines()[-2:], [
                    "sift-dask: %d of %d files skipped: output up to date"
                    % (len(names) - 2, len(names)),
                    "sift-dask: 1 of %d files failed; they are listed in %s"
                    % (len(names), os.path.join(out_dir, undone))])
                self.assertEqual((status, tree(out_dir)),
                                 (2, {**expected, undone: self.cut.encode() + b"\n"}))

    def test_a_hint_once_without_warc_and_usage_errors_with_it(self):
        status, out, err = self.sift(self.good[1], self.good[0], "plain.warc",
                                     where="one machine")
        self.assertEqual(err, "sift-dask: %s: read as a page; --warc reads crawl archives\n"
                         % self.good[1])
        self.assertEqual(status, 0)
        status, out, err = self.sift("--warc", "--decompress", self.good[0], where="one machine")
        self.assertEqual((status, len(err.splitlines())), (2, 1))
        self.assertIn("--decompress", err)
        # The program once a file cannot read archives.
        other = os.path.join(self.root, "other")
        shutil.copy(LINKSIFT, other)
        run = subprocess.run([sys.executable, SIFT_DASK, "--program", other, "--warc",
                              self.good[0]], cwd=self.root, capture_output=True, timeout=120)
        self.assertEqual((run.returncode, run.stdout, len(run.stderr.splitlines())), (2, b"", 1))
        self.assertRegex(run.stderr.decode(), r"^sift-dask: --warc needs sift-batch beside "
                                              r"linksift or assetsift: none for \S+other on ")


class Faults(unittest.TestCase):
    """The fault tests' batch program that holds a batch of a name with
    "wait" in it, on every worker."""

    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        scratch = tempfile.TemporaryDirectory(prefix="sift-dask-warc-faults.")
        cls.addClassCleanup(scratch.cleanup)
        cls.root = root = scratch.name
        cls.names = []
        for number in range(7):
            name = ("wait-%d.warc.gz" if number == 3 else "crawl-%d.warc.gz") % number
            with open(os.path.join(root, name), "wb") as out:
                out.write(packed(archive(number, 40)))
            cls.names.append(name)
        cls.expected = {name + ".links": batch(root, name, "-H")[0] for name in cls.names}

    def holding(self, label):
        """A PATH whose sift-batch holds a batch of a "wait" archive until
        the file GO is made; GO."""
        folder = tempfile.mkdtemp(prefix=label + ".", dir=self.root)
        go, lists = os.path.join(folder, "go"), os.path.join(folder, "lists")
        os.makedirs(lists)
        shutil.copy(LINKSIFT, os.path.join(folder, "linksift"))
        script(os.path.join(folder, "sift-batch"), HOLDING % {"go": go, "real": SIFT_BATCH,
                                                              "lists": lists})
        return folder + ":/usr/bin:/bin", go

    def start(self, cluster, out_dir):
        sift = subprocess.Popen([sys.executable, SIFT_DASK, "--scheduler", cluster.address,
                                 "--warc", "--out", out_dir, *self.names], cwd=self.root,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(sift.kill)
        found = []

        def held():
            # The stand-in's temporary file, named by its process number.
            found[:] = [int(match.group(1)) for match in (
                re.search(r"b([0-9]+)-1\.tmp$", name) for name in os.listdir(out_dir)) if match]
            return found
        wait_for(held, 120, "an archive held")
        return sift, found[0]

    def test_a_worker_killed_in_the_middle_of_an_archive(self):
        path, go = self.holding("killed")
        cluster = Cluster(self.root, [{"env": {"PATH": path}}] * 3)
        self.addCleanup(cluster.close)
        out_dir = os.path.join(self.root, "killed")
        os.makedirs(out_dir)
        sift, holder = self.start(cluster, out_dir)
        with open("/proc/%d/stat" % holder) as stream:
            parent = int(stream.read().rsplit(")", 1)[1].split()[1])
        worker = next(worker for worker in cluster.workers if worker.pid == parent)
        worker.kill()
        worker.wait()
        open(go, "w").close()
        stdout, stderr = sift.communicate(timeout=180)
        self.assertEqual((sift.returncode, unsent(stderr), stdout), (0, b"", b""))
        # The killed worker's program, let go, ends too.
        wait_for(lambda: not os.path.exists("/proc/%d" % holder), 60, "end of the held program")
        self.assertEqual(tree(out_dir), self.expected)

    def test_a_host_that_sees_the_archives_cut_short_is_left_out(self):
        # A host whose copies of the archives are cut short (a crawl still
        # being copied there): each archive it breaks is read again on
        # another host, whole; two such leave it out, in one line.
        if os.geteuid() != 0:
            self.skipTest("a mount namespace of its own needs root")
        folder, cut = os.path.join(self.root, "shared"), os.path.join(self.root, "shared-cut")
        os.makedirs(folder)
        os.makedirs(cut)
        for name in self.names:
            with open(os.path.join(self.root, name), "rb") as stream:
                data = stream.read()
            for where, size in ((folder, len(data)), (cut, len(data) // 2)):
                with open(os.path.join(where, name), "wb") as out:
                    out.write(data[:size])
        bad = {"host": "127.0.0.2", "processes": 2,
               "setup": 'mount --bind "%s" "%s"' % (cut, folder)}
        cluster = Cluster(self.root, [bad, {"host": "127.0.0.3", "processes": 2}])
        self.addCleanup(cluster.close)
        names = [os.path.join("shared", name) for name in self.names]
        run = subprocess.run([sys.executable, SIFT_DASK, "--scheduler", cluster.address,
                              "--program", LINKSIFT, "--warc", "-H", *names], cwd=self.root,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        lines = unsent(run.stderr).decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^sift-dask: host 127\.0\.0\.2 left out \(2 workers\): "
                                   r"byte [0-9]+: ")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, b"".join(batch(self.root, name, "-H")[0] for name in names))

    def test_a_lost_scheduler_lists_the_archives_undone_and_a_resume_does_them(self):
        path, _ = self.holding("lost")
        cluster = Cluster(self.root, [{"env": {"PATH": path}}] * 2)
        self.addCleanup(cluster.close)
        out_dir = os.path.join(self.root, "lost")
        os.makedirs(out_dir)
        sift, _ = self.start(cluster, out_dir)
        os.kill(cluster.scheduler.pid, signal.SIGSTOP)
        stdout, stderr = sift.communicate(timeout=120)
        cluster.close()
        lines = unsent(stderr).decode().splitlines()
        listed = os.path.join(out_dir, "sift-dask.undone")
        self.assertEqual(sift.returncode, 2)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("sift-dask: lost scheduler %s: " % cluster.address))
        done = int(lines[1].split()[1])
        self.assertEqual(lines[1], "sift-dask: %d of %d files done; the others are listed in %s"
                         % (done, len(self.names), listed))
        with open(listed) as stream:
            undone = stream.read().splitlines()
        self.assertIn("wait-3.warc.gz", undone)
        self.assertEqual(undone, [name for name in self.names if name in undone])
        self.assertEqual(len(undone), len(self.names) - done)
        written = tree(out_dir)
        self.assertEqual({name: data for name, data in written.items() if name.endswith(".links")},
                         {name + ".links": self.expected[name + ".links"]
                          for name in self.names if name not in undone})
        # On one machine, the rest: the list goes once every archive is done.
        run = subprocess.run([sys.executable, SIFT_DASK, "--program", LINKSIFT, "--warc",
                              "--out", out_dir, "--resume", *self.names], cwd=self.root,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        self.assertEqual((run.returncode, run.stderr.decode()), (
            0, "sift-dask: %d of %d files skipped: output up to date\n" % (done, len(self.names))))
        self.assertEqual(tree(out_dir), self.expected)


if __name__ == "__main__":
    SIFT_DASK, LINKSIFT = (os.path.abspath(path) for path in sys.argv[1:3])
    SIFT_BATCH = os.path.join(os.path.dirname(LINKSIFT), "sift-batch")
    del sys.argv[1:3]
    unittest.main(verbosity=2)
