"""The one thing the runner needs of the engine that has no public form:
each scheduler and worker starts an HTTP server (for its dashboard,
health and metrics) whatever it is given, and the in-process cluster of
--dashboard must listen nowhere but on the dashboard asked for. The
server's http_server attribute is stopped here, on every release alike;
the tests of the local cluster's listening sockets exercise it."""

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
