"""cluster/sift-dask over Rust's documentation (-H) on a loopback cluster,
with the scheduler or one worker stopped by SIGSTOP at a phase of the run:
the seconds from the stop to the "lost scheduler" line (scheduler), or the
client interrupted with SIGINT (client), or the
run's wall time beside a healthy run's (worker), whether the output is
exact, and the ERROR, traceback and "unresponsive" lines in the cluster's
logs.

    PYTHON bench/silence.py [--who scheduler|worker|client|none] [--phase start|middle|tail|last]
                            [--workers 4] [--batch 8] [--port 20000] [--docs DIR]

PYTHON: a Python 3 with Dask's distributed (the cluster runs on it too).
Phases: start (once the client has connected), middle (half the output
out), tail (all but the last 1% out), last (with a batch of 4096 pages,
whose results come in pieces: the last result coming). Ports from --port
up, one a process.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def docs():
    sysroot = subprocess.run(["rustc", "--print", "sysroot"], capture_output=True,
                             text=True, check=True).stdout.strip()
    return os.path.join(sysroot, "share/doc/rust/html")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--who", default="scheduler")
    parser.add_argument("--phase", default="middle")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--port", type=int, default=20000)
    parser.add_argument("--docs", default=None)
    parser.add_argument("--sift", default=os.path.join(ROOT, "cluster/sift-dask"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    options = parser.parse_args()
    tree = options.docs or docs()
    batch = 4096 if options.phase == "last" else options.batch
    work = tempfile.mkdtemp(prefix="sift-dask-silence.", dir="/dev/shm")
    env = dict(os.environ, DASK_LOGGING__DISTRIBUTED="warning",
               DASK_DISTRIBUTED__ADMIN__TICK__LIMIT="1s",
               PATH=options.build + ":" + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    processes = []

    def start(label, command, **extra):
        log = open(os.path.join(work, label + ".log"), "wb")
        process = subprocess.Popen(command, cwd="/", env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, start_new_session=True, **extra)
        processes.append(process)
        return process

    try:
        # The expected output, from one machine.
        reference = subprocess.run([sys.executable, options.sift, "-q", "-H", tree], env=env,
                                   stdout=subprocess.PIPE, check=True).stdout
        expected, total = hashlib.sha256(reference).hexdigest(), len(reference)
        del reference
        address = "tcp://127.0.0.1:%d" % options.port
        scheduler = start("scheduler", [sys.executable, "-m", "distributed.cli.dask_scheduler",
                                        "--host", "127.0.0.1", "--port", str(options.port),
                                        "--no-dashboard"])
        workers = [start("worker-%d" % number, [
            sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
            "--no-nanny", "--no-dashboard", "--host", "127.0.0.1",
            "--worker-port", str(options.port + 1 + number),
            "--local-directory", os.path.join(work, "spool-%d" % number)])
            for number in range(options.workers)]
        import distributed
        with distributed.Client(address, timeout=60, set_as_default=False) as watcher:
            watcher.wait_for_workers(options.workers, timeout=60)
            spill = os.path.join(work, "tmp")
            os.makedirs(spill)
            began = time.monotonic()
            # SILENCE_TRACE=S: every thread's stack every S seconds to trace.log.
            trace = ["-c", "import faulthandler, runpy, sys; faulthandler.dump_traceback_later("
                     "%s, repeat=True, file=open(%r, 'w')); sys.argv = sys.argv[1:]; "
                     "runpy.run_path(sys.argv[0], run_name='__main__')" % (
                         os.environ["SILENCE_TRACE"], os.path.join(work, "trace.txt"))] \
                if os.environ.get("SILENCE_TRACE") else []
            sift = subprocess.Popen([sys.executable, *trace, options.sift, "--scheduler", address, "-H",
                                     "--batch", str(batch), tree], env=dict(env, TMPDIR=spill),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
            processes.append(sift)
            digest, count, lines = hashlib.sha256(), [0], []
            times = {}

            def read_out():
                while True:
                    data = sift.stdout.read1(1 << 20)
                    if not data:
                        break
                    digest.update(data)
                    count[0] += len(data)

            def read_err():
                for line in sift.stderr:
                    lines.append((time.monotonic(), line.decode(errors="replace").rstrip()))
            readers = [threading.Thread(target=read_out), threading.Thread(target=read_err)]
            for reader in readers:
                reader.start()
            target = {"scheduler": scheduler, "none": None, "client": sift}.get(
                options.who, workers[0] if options.who == "worker" else None)

            def reached():
                if options.phase == "start":
                    return watcher.run_on_scheduler(
                        lambda dask_scheduler: len(dask_scheduler.clients)) > 2
                if options.phase == "middle":
                    return count[0] >= total // 2
                if options.phase == "tail":
                    return count[0] >= total * 99 // 100
                return count[0] >= total * 8 // 10 and any(
                    name.startswith("spool-") for _, _, files in os.walk(spill)
                    for name in files)
            while not reached() and sift.poll() is None:
                time.sleep(0.01)
            times["stop"] = time.monotonic()
            times["stopped at"] = count[0] / total
            if target is not None and sift.poll() is None:
                if options.who == "worker":
                    # The worker holding a batch now, if any.
                    where = watcher.processing()
                    busy = [address for address, keys in where.items() if keys]
                    pids = watcher.run(os.getpid, workers=busy[:1]) if busy else {}
                    target = next((process for process in workers
                                   if process.pid in pids.values()), target)
                # The client is interrupted as a user would, the others stopped.
                os.kill(target.pid, signal.SIGINT if target is sift else signal.SIGSTOP)
                times["stop"] = time.monotonic()
                times["stopped at"] = count[0] / total
            sift.wait(timeout=600)
            times["end"] = time.monotonic()
            for reader in readers:
                reader.join()
        said = [line for _, line in lines if "sent sift_dask" not in line]
        first = next((when for when, line in lines if "lost scheduler" in line), None)
        report = {"engine": distributed.__version__, "who": options.who,
                  "phase": options.phase, "status": sift.returncode,
                  "wall": round(times["end"] - began, 2),
                  "stopped_at": round(times.get("stopped at", 0), 3),
                  "to_line": round(first - times["stop"], 2) if first and "stop" in times
                  else None,
                  "to_end": round(times["end"] - times["stop"], 2) if "stop" in times
                  else None,
                  "exact": digest.hexdigest() == expected, "bytes": count[0], "said": said[:4]}
        bad = []
        for name in sorted(os.listdir(work)):
            if name.endswith(".log"):
                with open(os.path.join(work, name), errors="replace") as stream:
                    bad += ["%s: %s" % (name, line.rstrip()[:400]) for line in stream
                            if "ERROR" in line or "Traceback" in line
                            or "unresponsive" in line]
        report["log_lines"] = len(bad)
        print(json.dumps(report))
        for line in bad[:12]:
            print("   ", line)
    finally:
        for process in processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGCONT)
                    os.killpg(process.pid, signal.SIGKILL)
                except OSError:
                    pass
            process.wait()
        if os.path.exists(os.path.join(work, "trace.txt")):
            shutil.copy(os.path.join(work, "trace.txt"), "/tmp/wtf/trace.txt")
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
