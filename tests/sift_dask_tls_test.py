"""cluster/sift-dask and the security of clusters: a run over TLS against
plain runs of the program, on a scheduler and workers that the test starts
as processes on 127.0.0.1 with certificates it makes with openssl; each
way of getting TLS wrong said in one line; a TLS scheduler refusing a
client without a certificate of its CA; the local cluster opening only
the dashboard asked for.

    python3 sift_dask_tls_test.py SIFT_DASK LINKSIFT
"""

import asyncio
import os
import random
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import warnings

SIFT_DASK = LINKSIFT = None

os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
import distributed  # noqa: E402
import distributed.comm  # noqa: E402
from sift_dask_fixtures import Cluster, Gate, descendants, without_sent  # noqa: E402

# The client's TLS settings in Dask's configuration, as environment
# variables; none may leak into a run from the test's own environment.
TLS_VARIABLES = ("DASK_DISTRIBUTED__COMM__TLS__CA_FILE",
                 "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT",
                 "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY",
                 "DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION")


def openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def make_certificates(folder):
    """Two CAs; a certificate for the cluster's processes and one for the
    client, signed by the first; a stranger's, signed by the second; the
    client's key encrypted, and in one file with its certificate."""
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=" + ca, "-keyout", ca + ".key", "-out", ca + ".pem", cwd=folder)
    for name, ca in (("node", "ca"), ("client", "ca"), ("stranger", "other-ca")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                "-keyout", name + ".key", "-out", name + ".csr", cwd=folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-days", "2", "-out", name + ".pem", cwd=folder)
    openssl("rsa", "-in", "client.key", "-aes256", "-passout", "pass:secret",
            "-out", "encrypted.key", cwd=folder)
    with open(os.path.join(folder, "client.pem")) as cert, \
            open(os.path.join(folder, "client.key")) as key, \
            open(os.path.join(folder, "combined.pem"), "w") as out:
        out.write(cert.read() + key.read())
    return {name: os.path.join(folder, name) for name in os.listdir(folder)}


def listening(pids):
    """The local addresses of the TCP sockets that processes PIDS listen
    on, as (host, port), read from /proc."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if target.startswith("socket:["):
                    inodes.add(target[len("socket:["):-1])
        except OSError:
            pass
    found = []
    for table, width in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 16)):
        with open(table) as stream:
            next(stream)
            for line in stream:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state != "0A" or inode not in inodes:
                    continue
                host, port = local.split(":")
                raw = bytes.fromhex(host)
                # Each 32-bit word of the address is in the host's order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, width, 4))
                family = socket.AF_INET if width == 4 else socket.AF_INET6
                found.append((socket.inet_ntop(family, raw), int(port, 16)))
    return found


class SiftDaskSecurity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-tls-test.")
        cls.root = cls.scratch.name
        folder = os.path.join(cls.root, "tls")
        os.makedirs(folder)
        cls.tls = make_certificates(folder)
        with open(os.path.join(folder, "junk.pem"), "w") as out:
            out.write("not a certificate\n")
        cls.tls["junk.pem"] = os.path.join(folder, "junk.pem")
        rng = random.Random(19)
        cls.names = []
        for number in range(40):
            name = os.path.join("pages", "p%d" % (number % 3), "page-%02d.html" % number)
            os.makedirs(os.path.join(cls.root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(cls.root, name), "wb") as out:
                for _ in range(rng.randrange(0, 60)):
                    value = bytes(rng.randrange(32, 127) for _ in range(rng.randrange(30)))
                    value = value.replace(b'"', b"")
                    out.write(rng.choice([b'<a href="%s">', b'<img src="%s">', b"t %s "])
                              .replace(b"%s", value))
            cls.names.append(name)
        cls.clusters = []
        cls.tls_cluster = cls.cluster(2, cls.tls)
        cls.plain_cluster = cls.cluster(0)

    @classmethod
    def cluster(cls, workers, tls=None):
        cluster = Cluster(cls.root, workers, tls)
        cls.clusters.append(cluster)
        return cluster

    @classmethod
    def tearDownClass(cls):
        for cluster in cls.clusters:
            cluster.close()
        cls.scratch.cleanup()

    def sift(self, *arguments, environment=None):
        env = {key: value for key, value in os.environ.items() if key not in TLS_VARIABLES}
        env.update(environment or {})
        return without_sent(subprocess.run(
            [sys.executable, SIFT_DASK, "--program", LINKSIFT, *arguments], cwd=self.root,
            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=240))

    def expected(self, names):
        return b"".join(subprocess.run([LINKSIFT, name], cwd=self.root, check=True,
                                       capture_output=True).stdout for name in names)

    def options(self, ca="ca.pem", cert="client.pem", key="client.key"):
        return ["--tls-ca-file", self.tls[ca], "--tls-cert", self.tls[cert],
                "--tls-key", self.tls[key]]

    def test_a_run_over_tls(self):
        # The client's files from the options, from Dask's configuration,
        # and from both, the options overriding a wrong configuration.
        configured = {"DASK_DISTRIBUTED__COMM__TLS__CA_FILE": self.tls["ca.pem"],
                      "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": self.tls["client.pem"],
                      "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": self.tls["client.key"]}
        wrong = {"DASK_DISTRIBUTED__COMM__TLS__CA_FILE": self.tls["other-ca.pem"],
                 "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": self.tls["stranger.pem"],
                 "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": self.tls["stranger.key"]}
        expected = self.expected(self.names)
        self.assertTrue(expected)
        for label, options, environment in (("options", self.options(), None),
                                            ("key in the certificate's file",
                                             self.options(cert="combined.pem")[:4], None),
                                            ("configuration", [], configured),
                                            ("options over configuration", self.options(),
                                             wrong)):
            with self.subTest(label):
                run = self.sift("--scheduler", self.tls_cluster.address, "--batch", "3",
                                *options, *self.names, environment=environment)
                self.assertEqual((run.returncode, run.stderr.decode()), (0, ""))
                self.assertEqual(run.stdout, expected)

    def test_what_is_wrong_with_tls_is_said_in_one_line(self):
        tls_address = self.tls_cluster.address
        plain_address = self.plain_cluster.address
        as_tcp = "tcp://" + tls_address.split("://")[1]
        as_tls = "tls://" + plain_address.split("://")[1]
        missing = os.path.join(self.root, "tls", "missing.pem")
        folder = os.path.join(self.root, "tls")
        t = self.tls
        cases = [
            # label, scheduler, options, environment, what the line says
            ("no certificate", tls_address, [], {},
             [tls_address + " speaks TLS, and no client certificate is set: give "
              "--tls-ca-file, --tls-cert and --tls-key, or distributed.comm.tls.ca-file, "
              "distributed.comm.tls.client.cert and distributed.comm.tls.client.key in"]),
            ("the CA alone", tls_address, ["--tls-ca-file", t["ca.pem"]], {},
             ["no client certificate is set: give --tls-cert and --tls-key, or "
              "distributed.comm.tls.client.cert and distributed.comm.tls.client.key in"]),
            ("the key alone", tls_address, self.options()[:2] + self.options()[4:], {},
             ["no client certificate is set: give --tls-cert, or "
              "distributed.comm.tls.client.cert in"]),
            ("no CA", tls_address, ["--tls-cert", t["client.pem"], "--tls-key", t["client.key"]],
             {}, ["no CA certificate is set", "--tls-ca-file"]),
            ("certificate missing", tls_address,
             self.options()[:2] + ["--tls-cert", missing] + self.options()[4:], {},
             ["client certificate %s (--tls-cert): No such file or directory" % missing]),
            ("missing in the configuration", tls_address, [],
             {"DASK_DISTRIBUTED__COMM__TLS__CA_FILE": t["ca.pem"],
              "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": t["client.pem"],
              "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": missing},
             ["client key %s (distributed.comm.tls.client.key in Dask's configuration): "
              "No such file or directory" % missing]),
            ("CA unreadable", tls_address,
             ["--tls-ca-file", folder] + self.options()[2:], {},
             ["CA certificate %s (--tls-ca-file): Is a directory" % folder]),
            ("CA not a certificate", tls_address, self.options(ca="junk.pem"), {},
             ["CA certificate %s (--tls-ca-file): no certificate in PEM form" % t["junk.pem"]]),
            ("key of another certificate", tls_address, self.options(key="stranger.key"), {},
             ["client key %s (--tls-key): not the key of client certificate %s"
              % (t["stranger.key"], t["client.pem"])]),
            ("key encrypted", tls_address, self.options(key="encrypted.key"), {},
             ["client key %s (--tls-key): encrypted" % t["encrypted.key"]]),
            ("no key", tls_address, self.options()[:4], {},
             ["client certificate %s (--tls-cert): no private key in it, and no --tls-key"
              % t["client.pem"]]),
            ("certificate of another CA", tls_address,
             self.options(cert="stranger.pem", key="stranger.key"), {},
             ["scheduler %s refused client certificate %s (--tls-cert): not signed by the "
              "scheduler's CA" % (tls_address, t["stranger.pem"])]),
            ("scheduler not of the CA", tls_address, self.options(ca="other-ca.pem"), {},
             ["scheduler %s: its certificate is not accepted by CA certificate %s "
              "(--tls-ca-file)" % (tls_address, t["other-ca.pem"])]),
            ("tcp:// to a TLS scheduler", as_tcp, [], {},
             ["scheduler %s speaks TLS?" % as_tcp, "tls://"]),
            ("tls:// to a plain scheduler", as_tls, self.options(), {},
             ["scheduler %s does not speak TLS" % as_tls]),
            ("TLS files for a tcp:// address", plain_address, self.options(), {},
             ["scheduler %s: --tls-ca-file given, but the address is not tls://"
              % plain_address]),
            ("encryption required by the configuration", plain_address, [],
             {"DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION": "True"},
             ["distributed.comm.require-encryption"]),
        ]
        for label, address, options, environment, said in cases:
            with self.subTest(label):
                run = self.sift("--scheduler", address, *options, *self.names[:3],
                                environment=environment)
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("sift-dask: "), lines)
                for part in said:
                    self.assertIn(part, lines[0])
                self.assertEqual((run.returncode, run.stdout), (2, b""))

    def test_a_tls_scheduler_takes_only_clients_of_its_ca(self):
        # A client that trusts the scheduler but shows no certificate, one
        # with a stranger's, and one speaking plain TCP: none is answered.
        host_port = self.tls_cluster.address.split("://")[1]

        # A refusal may be silence: 5 s of it is taken for one.
        async def identity(address, context, timeout=5):
            comm = await distributed.comm.connect(address, timeout=timeout, ssl_context=context)
            try:
                await comm.write({"op": "identity"})
                return await comm.read()
            finally:
                await comm.close()

        def context(cert=None):
            made = ssl.create_default_context(cafile=self.tls["ca.pem"])
            made.check_hostname = False
            if cert:
                made.load_cert_chain(self.tls[cert + ".pem"], self.tls[cert + ".key"])
            return made

        answer = asyncio.run(identity("tls://" + host_port, context("client"), 60))
        self.assertEqual(answer["type"], "Scheduler")
        for label, address, made in (("no certificate", "tls://" + host_port, context()),
                                     ("a stranger's", "tls://" + host_port, context("stranger")),
                                     ("plain TCP", "tcp://" + host_port, None)):
            with self.subTest(label):
                with self.assertRaises(OSError):
                    asyncio.run(identity(address, made))

    def test_the_local_cluster_opens_only_the_dashboard_asked_for(self):
        # The local cluster listens nowhere (the runner's own test holds
        # that); with --dashboard, on that address alone, while a run is
        # under way.
        # Every file but the first held until the test has looked.
        gate = Gate(os.path.join(self.root, "slow"), LINKSIFT)
        gate.hold(self.names[1:])
        self.addCleanup(gate.release)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        env = {key: value for key, value in os.environ.items() if key not in TLS_VARIABLES}
        sift = subprocess.Popen([sys.executable, SIFT_DASK, "--workers", "2",
                                 "--program", gate.path, "--batch", "1",
                                 "--dashboard", "127.0.0.1:%d" % port, *self.names],
                                cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready = select.select([sift.stdout], [], [], 120)[0]
            self.assertTrue(ready and sift.stdout.read(1), "no output in 120 s")
            addresses = listening([sift.pid] + descendants(sift.pid))
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % port,
                                        timeout=30) as answer:
                health = answer.read()
            gate.release()
            rest, stderr = sift.communicate(timeout=120)
        finally:
            if sift.poll() is None:
                sift.send_signal(signal.SIGKILL)
                sift.wait()
        self.assertEqual((sift.returncode, stderr), (0, b""))
        self.assertEqual(addresses, [("127.0.0.1", port)])
        self.assertEqual(health, b"ok")

class NoSchedulerThere(unittest.TestCase):
    """What is said at once when the address holds no scheduler of the kind
    named: nothing listening, or a plain scheduler behind tls://."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="sift-dask-tls-test.")
        cls.root = cls.scratch.name
        folder = os.path.join(cls.root, "tls")
        os.makedirs(folder)
        cls.tls = make_certificates(folder)
        with open(os.path.join(cls.root, "page.html"), "wb") as out:
            out.write(b'<a href="x">')
        cls.plain = Cluster(cls.root, 0)

    @classmethod
    def tearDownClass(cls):
        cls.plain.close()
        cls.scratch.cleanup()

    def test_said_in_one_line(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            closed = "127.0.0.1:%d" % unused.getsockname()[1]
        plain = self.plain.address.split("://")[1]
        certificates = ["--tls-ca-file", self.tls["ca.pem"], "--tls-cert",
                        self.tls["client.pem"], "--tls-key", self.tls["client.key"]]
        cases = [
            # label, scheduler, options, what the line says
            ("tls:// to a plain scheduler, no certificate", "tls://" + plain, [],
             "scheduler tls://%s does not speak TLS" % plain),
            ("tls:// to a plain scheduler, the CA alone", "tls://" + plain,
             certificates[:2], "scheduler tls://%s does not speak TLS" % plain),
            ("nothing listening", "tcp://" + closed, [],
             "cannot reach scheduler tcp://%s: connection refused" % closed),
            ("nothing listening, tls://", "tls://" + closed, certificates,
             "cannot reach scheduler tls://%s: connection refused" % closed),
            ("nothing listening, tls:// and no certificate", "tls://" + closed, [],
             "cannot reach scheduler tls://%s: connection refused" % closed),
        ]
        env = {key: value for key, value in os.environ.items() if key not in TLS_VARIABLES}
        for label, address, options, said in cases:
            with self.subTest(label):
                run = subprocess.run([sys.executable, SIFT_DASK, "--program", LINKSIFT,
                                      "--scheduler", address, *options, "page.html"],
                                     cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=240)
                self.assertEqual((run.returncode, run.stdout), (2, b""))
                lines = run.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("sift-dask: " + said), lines)


if __name__ == "__main__":
    SIFT_DASK, LINKSIFT = (os.path.abspath(path) for path in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
