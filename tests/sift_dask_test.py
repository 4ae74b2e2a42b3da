"""cluster/sift-dask against plain runs of the programs, on a local Dask
cluster of two worker processes over a generated tree of pages.

    python3 sift_dask_test.py SIFT_DASK LINKSIFT ASSETSIFT
"""

import os
import random
import signal
import subprocess
import sys
import tempfile
import unittest
import warnings

# Set from the command line; the worker processes, which load this file
# again under another name, do not need them.
SIFT_DASK = LINKSIFT = ASSETSIFT = None

# Engine logs would hide what the script itself says on standard error.
os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
import distributed  # noqa: E402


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
        cls.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=":0",
                                               scheduler_kwargs={"dashboard": False})
        cls.address = cls.cluster.scheduler_address

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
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

    def sift(self, *arguments, stdin=b""):
        return subprocess.run([sys.executable, SIFT_DASK, *arguments], cwd=self.root,
                              input=stdin, capture_output=True, timeout=240)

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
        self.assertEqual(run.stderr.decode().splitlines(),
                         failures + ["sift-dask: 2 of %d files failed" % len(names)])
        self.assertEqual(run.returncode, 2)
        written = {}
        for folder, _, files in os.walk(out_dir):
            for file in files:
                path = os.path.join(folder, file)
                with open(path, "rb") as stream:
                    written[os.path.relpath(path, out_dir)] = stream.read()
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
        ]
        for label, arguments, named in cases:
            with self.subTest(label):
                run = self.sift(*arguments, *(self.names[:5] if "--from-file" not in arguments
                                              else []))
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("sift-dask: ") and named in lines[0], lines)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stdout, b"")

    def test_closed_output_ends_quietly(self):
        names = [name for name in self.names if os.path.isfile(os.path.join(self.root, name))]
        with open(os.path.join(self.root, "list-big"), "w") as out:
            out.write("".join(name + "\n" for name in names * 3))
        sift = subprocess.Popen([sys.executable, SIFT_DASK, "--scheduler", self.address,
                                 "--program", LINKSIFT, "--from-file", "list-big"],
                                cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(sift.stdout.read(1))
        sift.stdout.close()
        stderr = sift.stderr.read()
        sift.stderr.close()
        self.assertEqual(sift.wait(timeout=240), -signal.SIGPIPE)
        self.assertEqual(stderr, b"")


if __name__ == "__main__":
    SIFT_DASK, LINKSIFT, ASSETSIFT = (os.path.abspath(path) for path in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
