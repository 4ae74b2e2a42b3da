"""cluster/sift-dask's operands and addresses: directories walked, and the
names in them chosen by --glob; a --scheduler that is no scheduler (an
HTTP server, a closed, silent or filtered port, a name that does not
resolve), and a --dashboard whose port is taken, each said in one line.

    python3 sift_dask_arguments_test.py SIFT_DASK LINKSIFT
"""

import http.server
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

SIFT_DASK = LINKSIFT = None

os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
from sift_dask_fixtures import Cluster  # noqa: E402

# Every file holds one value, so that -H -Z prints NAME, a NUL, "v".
PAGE = b'<a href="v">'
FILES = [b"-dash.html", b"a.html", b"new\nline.html", b"node_modules/m.html", b"sp ace.html",
         b"sub/b.html", b"sub/c.txt", b"sub/deeper/c.html", b"\xff\xfe.html"]


class Walk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-walk.")
        cls.root = os.fsencode(cls.scratch.name)
        top = os.path.join(cls.root, b"top")
        for path in [os.path.join(top, name) for name in FILES] + [b"-d/x.html"]:
            os.makedirs(os.path.dirname(os.path.join(cls.root, path)), exist_ok=True)
            with open(os.path.join(cls.root, path), "wb") as out:
                out.write(PAGE)
        # Links to a file and to a directory, and a pipe, which a walk
        # that opened it would wait on for ever: none of them is taken.
        os.symlink(b"a.html", os.path.join(top, b"link.html"))
        os.symlink(b"sub", os.path.join(top, b"link-sub"))
        os.mkfifo(os.path.join(top, b"pipe.html"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def sift(self, *arguments, stdin=b""):
        return subprocess.run([sys.executable, SIFT_DASK, "--program", LINKSIFT, "-H", "-Z",
                               *arguments], cwd=self.root, input=stdin, capture_output=True,
                              timeout=240)

    def taken(self, run):
        """The names whose values RUN printed, in order."""
        self.assertTrue(run.stdout.endswith(b"\0v\n") or not run.stdout, run.stdout)
        return run.stdout.split(b"\0v\n")[:-1]

    def test_every_regular_file_in_byte_order_and_no_link_followed(self):
        run = self.sift("top", "top/link.html", "top/link-sub/", "--", "-d")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(self.taken(run), [b"top/" + name for name in FILES] + [
            b"top/link.html", b"top/link-sub/b.html", b"top/link-sub/c.txt",
            b"top/link-sub/deeper/c.html", b"-d/x.html"])

    def test_globs_choose_names_found_in_a_walk(self):
        every = [b"top/" + name for name in FILES]
        cases = [
            # globs, what is taken of top's walk
            (["*.html"], [name for name in every if name.endswith(b".html")]),
            (["!*.html"], [b"top/sub/c.txt"]),
            (["!node_modules/"], [name for name in every if b"node_modules" not in name]),
            (["sub/*"], [b"top/sub/b.html", b"top/sub/c.txt"]),
            (["sub/**"], [name for name in every if name.startswith(b"top/sub/")]),
            (["**/c.*"], [b"top/sub/c.txt", b"top/sub/deeper/c.html"]),
            (["*.{txt,html}", "![-a]*"], [name for name in every if name[4:5] not in b"-a"]),
            (["!*.html", "b.html"], [b"top/sub/b.html"]),
            (["b.html", "!*.html"], []),
            (["[!a-m]*.html"], [b"top/-dash.html", b"top/new\nline.html", b"top/sp ace.html",
                                b"top/\xff\xfe.html"]),
            (["sp?ace.html", "-*"], [b"top/-dash.html", b"top/sp ace.html"]),
        ]
        for globs, expected in cases:
            with self.subTest(globs=globs):
                run = self.sift(*["--glob=" + glob for glob in globs], "top")
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assertEqual(self.taken(run), expected)
        # Names given are taken whatever the globs: operands and a list's.
        run = self.sift("-g", "*.txt", "top/a.html", "top/sub", "--from-file", "-",
                        stdin=b"top/sp ace.html\n")
        self.assertEqual(self.taken(run), [b"top/a.html", b"top/sub/c.txt", b"top/sp ace.html"])
        for glob, line in (("[ab", "--glob: [ab: [ without ]"), ("!", "--glob: '!' is not a glob"),
                           ("{a,b", "--glob: {a,b: { without }")):
            run = self.sift("-g", glob, "top")
            self.assertEqual((run.returncode, run.stderr.decode()), (2, "sift-dask: %s\n" % line))

    def test_a_directory_that_cannot_be_read_is_said_once_and_the_walk_goes_on(self):
        # A directory whose path is longer than the system takes, which
        # cannot be read by root either.
        deep = os.path.join(self.root, b"deep")
        os.makedirs(os.path.join(deep, b"a"))
        with open(os.path.join(deep, b"a", b"a.html"), "wb") as out:
            out.write(PAGE)
        with open(os.path.join(deep, b"z.html"), "wb") as out:
            out.write(PAGE)
        fd = os.open(deep, os.O_RDONLY)
        path = b"deep"
        while len(path) < 4096:
            os.mkdir(b"x" * 250, dir_fd=fd)
            inner = os.open(b"x" * 250, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
            path += b"/" + b"x" * 250
        os.close(fd)
        run = self.sift("deep", "top/a.html")
        self.assertEqual(self.taken(run), [b"deep/a/a.html", b"deep/z.html", b"top/a.html"])
        self.assertEqual(run.stderr, b"sift-dask: %s: File name too long\n" % path)
        self.assertEqual(run.returncode, 2)


def serve(listener):
    """Answers HTTP on LISTENER, each connection in a thread of its own."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_HEAD(self):
            self.send_response(200)
            self.end_headers()

        def log_message(self, *arguments):
            pass
    server = http.server.ThreadingHTTPServer(listener.getsockname(), Handler,
                                             bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Addresses(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="sift-dask-addresses.")
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name
        with open(os.path.join(self.root, "page.html"), "wb") as out:
            out.write(PAGE)

    def listener(self, backlog=16):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(backlog)
        return listener, "127.0.0.1:%d" % listener.getsockname()[1]

    def sift(self, *arguments):
        return subprocess.run([sys.executable, SIFT_DASK, "--program", LINKSIFT, *arguments,
                               "page.html"], cwd=self.root, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=240)

    def filtered(self):
        """A port whose connections are never taken: its queue is full,
        so that the system drops what comes."""
        listener, address = self.listener(0)
        while True:
            with socket.socket() as probe:
                probe.settimeout(0.5)
                try:
                    probe.connect(listener.getsockname())
                except socket.timeout:
                    return address
            waiting = socket.socket()
            self.addCleanup(waiting.close)
            waiting.setblocking(False)
            waiting.connect_ex(listener.getsockname())

    def test_what_is_at_a_wrong_address_is_said_in_one_line(self):
        http_listener, http_address = self.listener()
        self.addCleanup(serve(http_listener).shutdown)
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            closed = "127.0.0.1:%d" % unused.getsockname()[1]
        silent = self.listener()[1]
        cases = [
            ("HTTP", "tcp://" + http_address, "an HTTP server answers, not a Dask scheduler "
             "(one listens on 8786 by default)"),
            ("closed", "tcp://" + closed, "connection refused"),
            ("silent", "tcp://" + silent, "it takes connections and says nothing"),
            ("filtered", "tcp://" + self.filtered(), "no answer to a connection"),
            ("no such host", "tcp://no-such-host.invalid:8786",
             "no such host no-such-host.invalid"),
            ("stopped scheduler", self.stopped(), "says nothing (no Dask scheduler, or a stopped"),
        ]
        for label, address, said in cases:
            with self.subTest(label):
                run = self.sift("--scheduler", address)
                self.assertEqual((run.returncode, run.stdout), (2, b""))
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("sift-dask: cannot reach scheduler %s"
                                                    % address), lines)
                self.assertIn(said, lines[0])

    def stopped(self):
        """The address of a scheduler stopped by SIGSTOP; once the test is
        done, it goes on, and its log shows none of the probe's bytes."""
        cluster = Cluster(self.root, 0)
        self.addCleanup(cluster.close)
        os.kill(cluster.scheduler.pid, signal.SIGSTOP)

        def clean():
            os.kill(cluster.scheduler.pid, signal.SIGCONT)
            # Its first answer comes once the probe's connections were taken.
            cluster.client().close()
            with open(os.path.join(cluster.folder, "scheduler.log")) as log:
                self.assertEqual([line for line in log if "ERROR" in line or "Trace" in line], [])
        self.addCleanup(clean)
        return cluster.address

    def test_an_address_that_is_none_is_a_usage_error(self):
        for address in ("", "tcp://", "127.0.0.1", "tcp://127.0.0.1:8786/x", "host:0",
                        "host:65536", "http://host:8786", "a b:8786"):
            with self.subTest(address=address):
                run = self.sift("--scheduler", address)
                quoted = address or "''"
                self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (
                    2, b"", "sift-dask: --scheduler: %s is not an address such as "
                    "tcp://HOST:8786\n" % quoted))

    def test_a_dashboard_port_taken_is_said_not_moved(self):
        address = self.listener()[1]
        run = self.sift("--dashboard", address)
        self.assertEqual((run.returncode, run.stdout, run.stderr.decode()), (
            2, b"", "sift-dask: cannot serve the dashboard at %s: Address already in use\n"
            % address))


if __name__ == "__main__":
    SIFT_DASK, LINKSIFT = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
