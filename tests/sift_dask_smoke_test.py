"""cluster/sift-dask running this build's programs on a scheduler and two
workers that the test starts on 127.0.0.1: a few files, with their names
(-H) and to output files (--out), as runs of the programs a file give them.
The one runner test of a build whose programs are what is on trial (for
another processor, under the sanitizers).

    python3 sift_dask_smoke_test.py SIFT_DASK LINKSIFT ASSETSIFT
"""

import os
import subprocess
import sys
import tempfile
import unittest
import warnings

SIFT_DASK = LINKSIFT = ASSETSIFT = None

os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
from sift_dask_fixtures import Cluster, tree, without_sent  # noqa: E402

PAGES = {
    "a/one.html": b'<a href="one"><img src="one.png">',
    "a/two.html": b'<img srcset="x" src="two.png"> <a href="t w\to">\n',
    "b/open.html": b'<a href="done"> <a href="still open',
    "b/empty.html": b"",
    "b/c/many.html": b"".join(b'<a href="v%d"><img src="i%d">' % (n, n) for n in range(500)),
}


class Smoke(unittest.TestCase):
    def setUp(self):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        scratch = tempfile.TemporaryDirectory(prefix="sift-dask-smoke.")
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name
        for name, content in PAGES.items():
            os.makedirs(os.path.join(self.root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(self.root, name), "wb") as out:
                out.write(content)
        self.cluster = Cluster(self.root, 2)
        self.addCleanup(self.cluster.close)

    def plain(self, program, name):
        return subprocess.run([program, name], cwd=self.root, check=True,
                              capture_output=True, timeout=120).stdout

    def sift(self, *arguments):
        return without_sent(subprocess.run(
            [sys.executable, SIFT_DASK, "--scheduler", self.cluster.address, "--batch", "2",
             *arguments, *PAGES], cwd=self.root, stdin=subprocess.DEVNULL,
            capture_output=True, timeout=240))

    def test_values_with_their_names_and_to_output_files(self):
        run = self.sift("--program", LINKSIFT, "-H")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        expected = b""
        for name in PAGES:
            # A value open at the end of its file ends with its line.
            lines = self.plain(LINKSIFT, name).split(b"\n")
            if lines[-1] == b"":
                lines.pop()
            expected += b"".join(name.encode() + b":" + line + b"\n" for line in lines)
        self.assertEqual(run.stdout, expected)
        run = self.sift("--program", ASSETSIFT, "--out", "values")
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""))
        self.assertEqual(tree(os.path.join(self.root, "values")),
                         {name + ".assets": self.plain(ASSETSIFT, name) for name in PAGES})


if __name__ == "__main__":
    SIFT_DASK, LINKSIFT, ASSETSIFT = (os.path.abspath(path) for path in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
