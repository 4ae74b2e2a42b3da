"""What the runner needs of the engine that has no public form, the same
on every release it supports:
- each scheduler and worker starts an HTTP server (for its dashboard,
  health and metrics) whatever it is given, and the in-process cluster of
  --dashboard must listen nowhere but on the dashboard asked for: the
  server's http_server attribute is stopped here; the tests of the local
  cluster's listening sockets exercise it;
- a worker learns that nobody wants a task's result any more (its client
  gone) only from its own record of the task, Worker.state.tasks; the
  test of a client killed under long scans exercises it."""

import threading


def stop_http_servers(loop, servers, timeout):
    """Stops the HTTP server of each of SERVERS (schedulers, workers), on
    their event LOOP, waiting at most TIMEOUT seconds."""
    stopped = threading.Event()

    def stop():
        try:
            for server in servers:
                http = getattr(server, "http_server", None)
                if http is not None:
                    http.stop()
        finally:
            stopped.set()

    loop.add_callback(stop)
    stopped.wait(timeout)


def task_state(worker, key):
    """The state of task KEY as the worker's engine has it ("executing",
    "memory", "cancelled"...), None when the worker holds no such task,
    or "unknown" when the worker is not the engine's."""
    tasks = getattr(getattr(worker, "state", None), "tasks", None)
    if tasks is None or getattr(worker, "local", False):
        return "unknown"
    try:
        task = tasks.get(key)
    except Exception:
        return "unknown"
    return None if task is None else getattr(task, "state", "unknown")
