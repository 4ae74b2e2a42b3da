"""TLS for the client: its files from --tls-ca-file, --tls-cert and
--tls-key or Dask's configuration, checked before anything connects; what
goes wrong in connecting said in one line naming the cause and the file.
ssl is imported where used: one machine's runs need none (7 ms of a start)."""

from . import probe

# The option naming each file (as `dask worker` names it), its field of the
# engine's Security, the configuration key it overrides.
FILES = (("tls_ca_file", "--tls-ca-file", "tls_ca_file", "distributed.comm.tls.ca-file",
          "CA certificate"),
         ("tls_cert", "--tls-cert", "tls_client_cert", "distributed.comm.tls.client.cert",
          "client certificate"),
         ("tls_key", "--tls-key", "tls_client_key", "distributed.comm.tls.client.key",
          "client key"))
REQUIRE = "distributed.comm.require-encryption"
# A plain scheduler greets a new connection within milliseconds (2 ms on
# loopback); one silent for GREETING seconds is offered a TLS handshake,
# which has HELLO seconds. 2 s of it made refusals take 2.6 s, not 0.6 s.
GREETING = 0.3
HELLO = 3.0
# The scheduler's alerts about the client's certificate, by OpenSSL's reason.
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


def settings(dask, args):
    """Each file set, by its Security field: {"path" (or, as the engine also
    takes, the text itself), "where", "what", "given", "inline"}."""
    found = {}
    for dest, option, field, config, what in FILES:
        value, where = getattr(args, dest), option
        if not value:
            value, where = dask.config.get(config, None), config + " in Dask's configuration"
        if value:
            found[field] = {"path": value, "where": where, "what": what,
                            "given": where == option, "inline": "\n" in value}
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


def ssl_reason(error):
    reason = getattr(error, "reason", None)
    return reason.lower().replace("_", " ") if reason else \
        getattr(error, "strerror", None) or str(error)


def check_files(found):
    """Refused unless each file set is readable and holds what it should:
    certificates and a key in PEM form, the key the certificate's."""
    import ssl
    contents = {field: text_of(setting) for field, setting in found.items()}
    for field in ("tls_ca_file", "tls_client_cert"):
        if field in contents and "-----BEGIN CERTIFICATE-----" not in contents[field]:
            raise Refused("%s: no certificate in PEM form" % named(found[field]))
    key_field = "tls_client_key" if "tls_client_key" in found else "tls_client_cert"
    if key_field in contents and "PRIVATE KEY-----" not in contents[key_field]:
        raise Refused("%s: no private key in it, and no --tls-key given"
                      % named(found[key_field]) if key_field == "tls_client_cert"
                      else "%s: no private key in PEM form" % named(found[key_field]))
    ca, cert, key = (found.get(field) for field in ("tls_ca_file", "tls_client_cert",
                                                    "tls_client_key"))
    if ca and not ca["inline"]:
        try:
            ssl.create_default_context(cafile=ca["path"])
        except (ssl.SSLError, OSError) as error:
            raise Refused("%s: %s" % (named(ca), ssl_reason(error)))
    def encrypted():
        # Asked for only when the key is encrypted; OpenSSL would prompt.
        raise Refused("%s: encrypted; the engine takes only a key without a passphrase"
                      % named(key or cert))
    if cert and not cert["inline"] and not (key and key["inline"]):
        try:
            ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_cert_chain(
                cert["path"], key["path"] if key else None, password=encrypted)
        except (ssl.SSLError, OSError) as error:
            if getattr(error, "reason", None) == "KEY_VALUES_MISMATCH":
                raise Refused("%s: not the key of %s" % (named(key or cert), named(cert)))
            raise Refused("%s: %s" % (named(cert), ssl_reason(error)))


def client_security(dask, distributed, args):
    """How to connect to --scheduler: {"security": the engine's Security or
    None for plain TCP, "files": the settings}; or Refused."""
    address = args.scheduler
    found = settings(dask, args)
    given = [setting["where"] for setting in found.values() if setting["given"]]
    require = bool(dask.config.get(REQUIRE, None))
    scheme = address.split("://", 1)[0] if "://" in address else \
        "tls" if require else dask.config.get("distributed.comm.default-scheme", "tcp")
    if scheme != "tls":
        if given:
            raise Refused("scheduler %s: %s given, but the address is not tls://"
                          % (address, given[0]))
        if require:
            raise Refused("scheduler %s: %s is set in Dask's configuration, but the address "
                          "is not tls://" % (address, REQUIRE))
        return {"security": None, "files": found}
    if ("tls_client_cert" not in found or "tls_ca_file" not in found) and \
            answers(address) == "plain":
        # Whether the scheduler is there and speaks TLS comes first.
        raise Refused(not_tls(address))
    if "tls_client_cert" not in found:
        # Only what is missing: the options, or their keys in the configuration.
        wanted = [(option, key) for _, option, field, key, _ in FILES if field not in found]
        raise Refused("scheduler %s speaks TLS, and no client certificate is set: give %s, "
                      "or %s in Dask's configuration" % (address, listed(
                          [option for option, _ in wanted]), listed([key for _, key in wanted])))
    if "tls_ca_file" not in found:
        raise Refused("scheduler %s speaks TLS, and no CA certificate is set to check it "
                      "by: give --tls-ca-file (or %s in Dask's configuration)"
                      % (address, FILES[0][3]))
    check_files(found)
    try:
        made = distributed.Security(require_encryption=True, **{
            field: setting["path"] for field, setting in found.items()})
    except ValueError as error:
        raise Refused("Dask's TLS configuration: %s" % error)
    return {"security": made, "files": found}


def listed(words):
    return " and ".join(filter(None, [", ".join(words[:-1]), words[-1]]))


def reach(address):
    """A connection to ADDRESS, or None; Refused at once if refused (the engine retries)."""
    scheme, host, port = probe.parse(address) or ("?", None, None)
    if scheme not in (None, "tcp", "tls"):
        return None
    try:
        return probe.opened(host, port, HELLO)
    except ConnectionRefusedError:
        raise Refused("cannot reach scheduler %s: connection refused" % address)
    except OSError:
        return None


def answers(address, handshake=False):
    """"plain" when the server at ADDRESS greets a new connection at once, as
    a plain scheduler does; with HANDSHAKE, "tls" when it is silent and then
    takes part in a TLS handshake; else None."""
    raw = reach(address)
    if raw is None:
        return None
    with raw:
        try:
            raw.settimeout(GREETING)
            greeting = probe.said(raw, 1)
            if greeting is not None or not handshake:
                return "plain" if greeting else None
            raw.settimeout(HELLO)
            return "tls" if probe.speaks_tls(raw) else None
        except OSError:
            return None


def not_tls(address):
    return ("scheduler %s does not speak TLS: it answers as a plain scheduler does; "
            "use tcp://%s" % (address, address.split("://", 1)[-1]))


def explain(error, address, found):
    """One line for the engine's failure to connect, or None if not TLS's."""
    import ssl
    chain = []
    while error is not None and error not in chain:
        chain.append(error)
        error = error.__cause__ or error.__context__
    text = " ".join(str(each) for each in chain)
    reasons = [getattr(each, "reason", None) for each in chain if isinstance(each, ssl.SSLError)]
    cert = found.get("tls_client_cert")
    for each in chain:
        if isinstance(each, ssl.SSLCertVerificationError):
            ca = found.get("tls_ca_file")
            return ("scheduler %s: its certificate is not accepted by %s: %s"
                    % (address, named(ca) if ca else "the CA certificates",
                       each.verify_message or ssl_reason(each)))
    for reason, said in REFUSALS.items():
        if reason in reasons or reason in text:
            return ("scheduler %s refused %s: %s"
                    % (address, named(cert) if cert else "the client", said))
    # A plain scheduler's greeting comes before the handshake, or is taken
    # for one.
    if "WRONG_VERSION_NUMBER" in reasons or "WRONG_VERSION_NUMBER" in text \
            or "not idle; cannot convert to SSL" in text:
        return not_tls(address)
    # A scheduler refusing the certificate sends an alert and closes; the
    # newer engines write before they read, and see only the close.
    if found and (any(isinstance(each, (ssl.SSLEOFError, ConnectionResetError))
                      for each in chain) or any(sign in text for sign in CLOSED)):
        return ("scheduler %s refused %s: not signed by the scheduler's CA, most likely (it "
                "closed the connection in the TLS handshake)"
                % (address, named(cert) if cert else "the client, which shows no certificate"))
    return None


def connect(distributed, address, tls, timeout, **options):
    """A client of the scheduler at ADDRESS, as TLS (client_security) says."""
    if tls["security"] is not None:
        # Whether anything listens: a TLS scheduler is silent at first.
        raw = reach(address)
        if raw is not None:
            raw.close()
    elif answers(address, handshake=True) == "tls":
        raise Refused("scheduler %s speaks TLS? it answers a TLS handshake: use tls://%s and "
                      "a client certificate" % (address, address.split("://", 1)[-1]))
    try:
        return distributed.Client(address, timeout=timeout, security=tls["security"], **options)
    except Exception as error:
        line = explain(error, address, tls["files"])
        if line is None:
            raise
        raise Refused(line)
