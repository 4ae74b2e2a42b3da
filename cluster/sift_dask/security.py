"""TLS for the client: the files it shows a scheduler, taken from Dask's
configuration and from --tls-ca-file, --tls-cert and --tls-key, checked
before anything connects; what goes wrong in connecting is said in one
line naming the cause and the file or setting."""

import socket
import ssl
import struct

# The client's three files: the option naming each (as `dask worker` names
# it), the field of the engine's Security it fills and the configuration
# key it overrides.
FILES = (
    {"dest": "tls_ca_file", "option": "--tls-ca-file", "field": "tls_ca_file",
     "config": "distributed.comm.tls.ca-file", "what": "CA certificate"},
    {"dest": "tls_cert", "option": "--tls-cert", "field": "tls_client_cert",
     "config": "distributed.comm.tls.client.cert", "what": "client certificate"},
    {"dest": "tls_key", "option": "--tls-key", "field": "tls_client_key",
     "config": "distributed.comm.tls.client.key", "what": "client key"},
)
REQUIRE = "distributed.comm.require-encryption"

# A scheduler speaking plain TCP greets a new connection at once (within
# milliseconds when idle); one that is silent for GREETING seconds is asked
# for a TLS handshake, which has HELLO seconds. Both are well below the time
# a connection is given.
GREETING = 2.0
HELLO = 3.0

# Alerts a scheduler sends about the client's certificate, by OpenSSL's
# reason, and how each is said.
REFUSALS = {
    "TLSV1_ALERT_UNKNOWN_CA": "not signed by the scheduler's CA",
    "SSLV3_ALERT_BAD_CERTIFICATE": "a bad certificate",
    "SSLV3_ALERT_CERTIFICATE_EXPIRED": "expired",
    "SSLV3_ALERT_CERTIFICATE_REVOKED": "revoked",
    "SSLV3_ALERT_CERTIFICATE_UNKNOWN": "not accepted",
    "SSLV3_ALERT_UNSUPPORTED_CERTIFICATE": "of a kind it does not take",
    "TLSV13_ALERT_CERTIFICATE_REQUIRED": "none was sent",
    "TLSV1_ALERT_ACCESS_DENIED": "access denied",
}


# How the engine says a connection closed under it.
CLOSED = ("EOF occurred", "Stream is closed", "Connection reset", "connection closed")


class Refused(Exception):
    """One line saying why the client cannot connect."""


def add_options(parser):
    # Their summary is in cli.HELP.
    for entry in FILES:
        parser.add_argument(entry["option"], dest=entry["dest"], metavar="FILE")


def check_arguments(parser, args):
    given = [entry["option"] for entry in FILES if getattr(args, entry["dest"])]
    if given and not args.scheduler:
        parser.error("%s goes with --scheduler: the local cluster stays on this machine"
                     % given[0])


def settings(dask, args):
    """Each of the client's files that is set: the path (or, as the engine
    also takes, the text itself), where it was set and what it is, keyed by
    its Security field. An option overrides the configuration."""
    found = {}
    for entry in FILES:
        value = getattr(args, entry["dest"])
        where = entry["option"]
        if not value:
            value = dask.config.get(entry["config"], None)
            where = entry["config"] + " in Dask's configuration"
        if value:
            found[entry["field"]] = {"path": value, "where": where, "what": entry["what"],
                                     "given": where == entry["option"], "inline": "\n" in value}
    return found


def named(setting):
    if setting["inline"]:
        return "%s (%s)" % (setting["what"], setting["where"])
    return "%s %s (%s)" % (setting["what"], setting["path"], setting["where"])


def text_of(setting):
    if setting["inline"]:
        return setting["path"]
    try:
        with open(setting["path"], "rb") as stream:
            return stream.read().decode("ascii", "replace")
    except OSError as error:
        raise Refused("%s: %s" % (named(setting), error.strerror or error))


def check_files(found):
    """Raises Refused unless each file set can be read and holds what it
    should: certificates and a key in PEM form, the key the certificate's."""
    contents = {field: text_of(setting) for field, setting in found.items()}
    for field in ("tls_ca_file", "tls_client_cert"):
        if field in contents and "-----BEGIN CERTIFICATE-----" not in contents[field]:
            raise Refused("%s: no certificate in PEM form" % named(found[field]))
    key_field = "tls_client_key" if "tls_client_key" in found else "tls_client_cert"
    if key_field in contents and "PRIVATE KEY-----" not in contents[key_field]:
        if key_field == "tls_client_cert":
            raise Refused("%s: no private key in it, and no --tls-key given"
                          % named(found[key_field]))
        raise Refused("%s: no private key in PEM form" % named(found[key_field]))
    if "tls_ca_file" in found and not found["tls_ca_file"]["inline"]:
        try:
            ssl.create_default_context(cafile=found["tls_ca_file"]["path"])
        except (ssl.SSLError, OSError) as error:
            raise Refused("%s: %s" % (named(found["tls_ca_file"]), ssl_reason(error)))
    cert, key = found.get("tls_client_cert"), found.get("tls_client_key")
    if cert and not cert["inline"] and not (key and key["inline"]):
        try:
            ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_cert_chain(
                cert["path"], key["path"] if key else None, password=_no_password)
        except _Encrypted:
            raise Refused("%s: encrypted; the engine takes only a key without a passphrase"
                          % named(key or cert))
        except (ssl.SSLError, OSError) as error:
            if getattr(error, "reason", None) == "KEY_VALUES_MISMATCH":
                raise Refused("%s: not the key of %s" % (named(key or cert), named(cert)))
            raise Refused("%s: %s" % (named(cert), ssl_reason(error)))


class _Encrypted(Exception):
    pass


def _no_password():
    # Asked for only when the key is encrypted; without this OpenSSL would
    # prompt on the terminal.
    raise _Encrypted()


def ssl_reason(error):
    reason = getattr(error, "reason", None)
    if reason:
        return reason.lower().replace("_", " ")
    return getattr(error, "strerror", None) or str(error)


def scheme_of(dask, address, require):
    if "://" in address:
        return address.split("://", 1)[0]
    return "tls" if require else dask.config.get("distributed.comm.default-scheme", "tcp")


def client_security(dask, distributed, args):
    """How to connect to --scheduler: {"security": the engine's Security,
    or None for plain TCP, "files": the settings found}; or Refused saying
    what is missing or wrong."""
    address = args.scheduler
    found = settings(dask, args)
    given = [setting["where"] for setting in found.values() if setting["given"]]
    require = bool(dask.config.get(REQUIRE, None))
    scheme = scheme_of(dask, address, require)
    if scheme == "tls":
        if "tls_client_cert" not in found or "tls_ca_file" not in found:
            # Whether the scheduler is there and speaks TLS comes first.
            if answers(address) == "plain":
                raise Refused(not_tls(address))
        if "tls_client_cert" not in found:
            raise Refused("scheduler %s speaks TLS, and no client certificate is set: give "
                          "--tls-ca-file, --tls-cert and --tls-key, or distributed.comm.tls.* "
                          "in Dask's configuration" % address)
        if "tls_ca_file" not in found:
            raise Refused("scheduler %s speaks TLS, and no CA certificate is set to check it "
                          "by: give --tls-ca-file (or %s in Dask's configuration)"
                          % (address, FILES[0]["config"]))
    elif given:
        raise Refused("scheduler %s: %s given, but the address is not tls://"
                      % (address, given[0]))
    elif require:
        raise Refused("scheduler %s: %s is set in Dask's configuration, but the address "
                      "is not tls://" % (address, REQUIRE))
    if scheme != "tls":
        return {"security": None, "files": found}
    check_files(found)
    fields = {field: setting["path"] for field, setting in found.items()}
    try:
        made = distributed.Security(require_encryption=True, **fields)
    except ValueError as error:
        # Dask's other TLS settings, such as distributed.comm.tls.min-version.
        raise Refused("Dask's TLS configuration: %s" % error)
    return {"security": made, "files": found}


# --- Connecting ----------------------------------------------------------------

def host_port(address):
    """(host, port) of a tcp:// or tls:// ADDRESS, or None."""
    scheme, _, location = address.rpartition("://")
    if scheme not in ("", "tcp", "tls"):
        return None
    host, _, port = location.rpartition(":")
    try:
        return host.strip("[]"), int(port)
    except ValueError:
        return None


def open_socket(address):
    """A connection to ADDRESS, or None when it cannot be had. Raises
    Refused at once when nothing listens there: the engine would try again
    until its time-out and say only that it ran out."""
    where = host_port(address)
    if where is None:
        return None
    try:
        raw = socket.create_connection(where, timeout=HELLO)
        # Reset when closed: a stopped scheduler that goes on reads none of the probe's bytes.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return raw
    except ConnectionRefusedError:
        raise Refused("cannot reach scheduler %s: connection refused" % address)
    except OSError:
        return None


def answers(address, handshake=False):
    """How the server at ADDRESS answers a new connection: "plain" when it
    greets the client at once, as a plain scheduler does and a TLS one never
    does; with HANDSHAKE, "tls" when it is silent at first and then takes
    part in a TLS handshake; otherwise None, as when it cannot be asked."""
    raw = open_socket(address)
    if raw is None:
        return None
    with raw:
        try:
            raw.settimeout(GREETING)
            return "plain" if raw.recv(1) else None
        except socket.timeout:
            if not handshake:
                return None
        except OSError:
            return None
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        try:
            raw.settimeout(HELLO)
            with context.wrap_socket(raw, do_handshake_on_connect=False) as tls:
                tls.do_handshake()
            return "tls"
        except ssl.SSLError as error:
            # An alert is an answer in TLS; garbage is not.
            return "tls" if "ALERT" in (getattr(error, "reason", None) or "") else None
        except OSError:
            return None


def not_tls(address):
    return ("scheduler %s does not speak TLS: it answers as a plain scheduler does; "
            "use tcp://%s" % (address, address.split("://", 1)[-1]))


def causes(error):
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


def explain(error, address, found):
    """One line for an engine's failure to connect to ADDRESS, or None when
    it is no matter of TLS."""
    chain = causes(error)
    text = " ".join(str(each) for each in chain)
    for each in chain:
        if isinstance(each, ssl.SSLCertVerificationError):
            ca = found.get("tls_ca_file")
            return ("scheduler %s: its certificate is not accepted by %s: %s"
                    % (address, named(ca) if ca else "the CA certificates",
                       each.verify_message or ssl_reason(each)))
    reasons = [getattr(each, "reason", None) for each in chain
               if isinstance(each, ssl.SSLError)]
    for reason, said in REFUSALS.items():
        if reason in reasons or reason in text:
            cert = found.get("tls_client_cert")
            return ("scheduler %s refused %s: %s"
                    % (address, named(cert) if cert else "the client", said))
    # A plain scheduler greets the client at once: either its greeting
    # comes before the handshake is begun, or it is taken as one.
    if ("WRONG_VERSION_NUMBER" in reasons or "WRONG_VERSION_NUMBER" in text
            or "not idle; cannot convert to SSL" in text):
        return not_tls(address)
    # A scheduler that refuses the client's certificate sends an alert and
    # closes; the newer engines write before they read, and then see only
    # the connection closed, the alert lost behind it.
    if found and (any(isinstance(each, (ssl.SSLEOFError, ConnectionResetError))
                      for each in chain)
                  or any(sign in text for sign in CLOSED)):
        cert = found.get("tls_client_cert")
        return ("scheduler %s refused %s: not signed by the scheduler's CA, most likely (it "
                "closed the connection in the TLS handshake)"
                % (address, named(cert) if cert else "the client, which shows no certificate"))
    return None


def connect(distributed, address, tls, timeout, **client_options):
    """A client of the scheduler at ADDRESS, connected as TLS (from
    client_security) says, or Refused."""
    security = tls["security"]
    if security is not None:
        # Only whether anything listens there: a TLS scheduler is silent at first.
        probe = open_socket(address)
        if probe is not None:
            probe.close()
    elif answers(address, handshake=True) == "tls":
        raise Refused("scheduler %s speaks TLS? it answers a TLS handshake: use "
                      "tls://%s and a client certificate" % (address, address.split("://", 1)[-1]))
    try:
        return distributed.Client(address, timeout=timeout, security=security,
                                  **client_options)
    except Exception as error:
        line = explain(error, address, tls["files"])
        if line is None:
            raise
        raise Refused(line)
