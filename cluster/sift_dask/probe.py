"""--scheduler's address: its form, the engine's connect held to a deadline
and, only once that fails, one line saying what is at the address when it
is not a Dask scheduler (a real one never sees the probe's HTTP)."""

import errno
import re
import threading
import time

# Seconds the engine has to connect before the address is looked at (a
# scheduler answers in milliseconds; some releases wait on an HTTP server
# for ever); then each look's. Start, both and the looks fit in 10 s.
DEADLINE = 4.0
LOOK = 1.0
# Compiled on first use (re keeps it): a run on one machine needs none.
ADDRESS = r"(?:(tcp|tls|ws|wss|ucx)://)?(\[[0-9A-Fa-f:.]+\]|[^][/:@\s]+):([0-9]{1,5})"


class Unreachable(Exception):
    """The line saying what is at the address instead of a scheduler."""


def parse(address):
    """(scheme or None, host, port) of ADDRESS, or None when malformed."""
    match = re.fullmatch(ADDRESS, address)
    if not match or not 0 < int(match.group(3)) < 65536:
        return None
    return match.group(1), match.group(2).strip("[]"), int(match.group(3))


def connect(make, address, longest, final=()):
    """MAKE(), the engine's client of ADDRESS, within LONGEST seconds; an
    error of FINAL stands as it is. Past DEADLINE, or on another error,
    what is not a scheduler there raises Unreachable; else MAKE goes on."""
    start = time.monotonic()
    done = []
    finished = threading.Event()

    def call():
        try:
            done.append((True, make()))
        except BaseException as error:
            done.append((False, error))
        finished.set()
    threading.Thread(target=call, name="sift-dask-connect", daemon=True).start()
    if not (finished.wait(DEADLINE) and (done[0][0] or isinstance(done[0][1], final))):
        found = what_is_at(address)
        if found:
            raise Unreachable("cannot reach scheduler %s in %.1f s: %s"
                              % (address, time.monotonic() - start, found))
    if not finished.wait(max(0.0, longest - (time.monotonic() - start))):
        raise TimeoutError("no answer in %.1f s" % (time.monotonic() - start))
    if not done[0][0]:
        raise done[0][1]
    return done[0][1]


def what_is_at(address):
    """What answers at ADDRESS when it is not a scheduler (one greets at once, or
    takes a TLS handshake), or None; an address that did neither is asked HTTP."""
    import socket
    scheme, host, port = parse(address) or ("?", None, None)
    if scheme not in (None, "tcp", "tls"):
        return None
    try:
        with opened(host, port) as raw:
            greeting = said(raw)
            if greeting is not None:
                return None if b"compression" in greeting else heard(greeting, "greets")
            if speaks_tls(raw):
                return None if scheme == "tls" else (
                    "it speaks TLS: use tls://" + address.split("://")[-1])
        with opened(host, port) as raw:
            raw.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
            answer = said(raw)
            return heard(answer, "answers") if answer is not None else (
                "it takes connections and says nothing (no Dask scheduler, or a stopped one)")
    except socket.gaierror as error:
        return "no such host %s: %s" % (host, error.strerror)
    except ConnectionRefusedError:
        return "nothing listens on port %d (connection refused)" % port
    except socket.timeout:
        return "no answer to a connection (a host that is down, or a firewall dropping it)"
    except OSError as error:
        return error.strerror or str(error)


def opened(host, port, timeout=LOOK):
    """A connection to HOST:PORT, reset when closed: a scheduler that was
    stopped reads none of the probe's bytes once it goes on."""
    import socket, struct
    raw = socket.create_connection((host, port), timeout=timeout)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return raw


def said(raw, size=64):
    """What the server says first, within its time-out; None when silent."""
    import socket
    try:
        return raw.recv(size)
    except socket.timeout:
        return None


def speaks_tls(raw):
    """Whether the server takes part in a TLS handshake (an alert is an answer)."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    try:
        with context.wrap_socket(raw, do_handshake_on_connect=False) as tls:
            tls.do_handshake()
    except ssl.SSLError as error:
        return "ALERT" in (error.reason or "")
    except OSError:
        return False
    return True


def heard(data, verb):
    """The line for DATA, what the server at the address said first."""
    if data.startswith(b"HTTP/"):
        return "an HTTP server answers, not a Dask scheduler (one listens on 8786 by default)"
    if not data:
        return "it closes the connection without a word, as no Dask scheduler does"
    return "not a Dask scheduler: it %s %r" % (verb, data[:32].decode("ascii", "replace"))


def taken(address):
    """Why the dashboard's port at ADDRESS is taken (the engine would move it), or None."""
    import socket
    host, _, port = address.rpartition(":")
    if not port.isdigit() or not int(port):
        return None
    try:
        found = socket.getaddrinfo(host.strip("[]") or None, int(port), 0, socket.SOCK_STREAM,
                                   0, socket.AI_PASSIVE)
    except OSError:
        return None
    for family, kind, protocol, _, where in found:
        try:
            with socket.socket(family, kind, protocol) as listener:
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                listener.bind(where)
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return error.strerror
    return None
