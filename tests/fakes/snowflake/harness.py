"""Starts the Snowflake emulator for a test and talks to its control endpoint.

    from tests.fakes.snowflake.harness import SnowflakeEmulator, public_key_b64

    with SnowflakeEmulator(tls=True, hosts=["sf.test"]) as sf:
        sf.seed_user("ORGADMIN_USER", password="pw", roles=["ORGADMIN"])
        ...   # point a client at sf.url (account sf.account; trust sf.ca_file under TLS)
        state = sf.state()          # users, accounts, sessions, statements, logins, connections

Attributes: url ("http(s)://127.0.0.1:PORT"), protocol, host ("127.0.0.1"), port, ca_file
(PEM path under TLS, else None), account (the ACCOUNT_NAME logins must carry), log_file
(the emulator's standard error; removed on a clean exit). Control helpers: seed, seed_user,
seed_account, state, connections, env, reset, polling, expire_tokens, fault, hold, wait_held,
release. A control call that the emulator refuses raises ControlError.

To act while a request is in flight (signal the tool, start a second run), hold it:

    hold = sf.hold("query", sql_prefix="ALTER USER")   # the next ALTER USER waits, running
    tool = subprocess.Popen([...], env=...)
    sf.wait_held(hold)                                 # it has arrived and waits
    tool.send_signal(signal.SIGINT)                    # an abort-request now cancels it
    sf.release(hold)                                   # it runs, unless it was aborted
"""
from __future__ import annotations

import base64
import json
import os
import pathlib
import selectors
import ssl
import subprocess
import tempfile
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import serialization

EMULATOR = pathlib.Path(__file__).resolve().parent / "emulator.py"
PYTHON = "/usr/bin/python3"


class ControlError(RuntimeError):
    """The emulator refused a control request, or did not start."""


def public_key_b64(private_key) -> str:
    """The text Snowflake holds as RSA_PUBLIC_KEY for a cryptography RSA private key: base64 of
    the DER SubjectPublicKeyInfo."""
    der = private_key.public_key().public_bytes(serialization.Encoding.DER,
                                                serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


def private_key_pem(private_key) -> str:
    """A cryptography RSA private key as unencrypted PKCS#8 PEM text, as clients take keys."""
    return private_key.private_bytes(serialization.Encoding.PEM,
                                     serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode()


class SnowflakeEmulator:
    """Context manager: starts the emulator as a subprocess and stops it on exit.

    tls: serve HTTPS with a fresh test CA; hosts: extra certificate names; port: 0 for a free
    one; ca_file: where to write the CA certificate; account: the emulated account's name;
    seed: a seed object applied before the first request; start_timeout: seconds to wait for
    the address line.
    """

    def __init__(self, tls: bool = False, port: int = 0, hosts=(), ca_file: str | None = None,
                 account: str = "TESTACCOUNT", seed: dict | None = None,
                 start_timeout: float = 30.0):
        self._args = ["--port", str(port), "--account", account, "--stop-on-stdin-eof"]
        if tls:
            self._args.append("--tls")
        for h in hosts:
            self._args += ["--host", h]
        if ca_file:
            self._args += ["--ca-file", str(ca_file)]
        self._seed = seed
        self._start_timeout = start_timeout
        self._proc: subprocess.Popen | None = None
        self._ssl: ssl.SSLContext | None = None

    def __enter__(self) -> "SnowflakeEmulator":
        fd, self.log_file = tempfile.mkstemp(prefix="sf-emulator-", suffix=".log")
        with os.fdopen(fd, "wb") as log:
            self._proc = subprocess.Popen([PYTHON, str(EMULATOR), *self._args],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=log)
        try:
            info = json.loads(self._read_address_line())
        except BaseException:
            self.stop()
            raise
        self.url, self.protocol = info["url"], info["protocol"]
        self.host, self.port = info["host"], info["port"]
        self.ca_file, self.account = info["ca_file"], info["account"]
        if self.ca_file:
            self._ssl = ssl.create_default_context(cafile=self.ca_file)
        if self._seed:
            self.seed(self._seed)
        return self

    def __exit__(self, exc_type, *_) -> None:
        self.stop()
        if exc_type is None:  # a failing test keeps the emulator's log for a look
            os.remove(self.log_file)

    def _read_address_line(self) -> str:
        sel = selectors.DefaultSelector()
        sel.register(self._proc.stdout, selectors.EVENT_READ)
        if not sel.select(self._start_timeout):
            raise ControlError(f"emulator did not start; see {self.log_file}")
        line = self._proc.stdout.readline().decode()
        if not line:
            raise ControlError(f"emulator exited at start: {pathlib.Path(self.log_file).read_text()}")
        return line

    def stop(self) -> None:
        """Stops the emulator (idempotent)."""
        if self._proc is None:
            return
        proc, self._proc = self._proc, None
        try:
            proc.stdin.close()
        except OSError:
            pass
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    # ----- control -----------------------------------------------------------------------------

    def control(self, path: str, body: dict | None = None, timeout: float = 30) -> dict:
        """GET (no body) or POST (body) /_control/<path>; returns the JSON answer. Raises
        TimeoutError when the emulator answers 408, ControlError for other refusals."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"{self.url}/_control/{path}", data=data,
                                     method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=self._ssl) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            if e.code == 408:
                raise TimeoutError(f"{path}: {json.loads(e.read())['error']}") from e
            raise ControlError(f"{path}: {e.code} {e.read().decode(errors='replace')}") from e

    def seed(self, data: dict) -> None:
        """Adds users and existing accounts, and sets switches: {"users": [{"name", "password",
        "rsa_public_key", "rsa_public_key_2", "roles", "default_role"}], "accounts": [names or
        {"name", "edition", "region", "comment"}] (other accounts of the organisation),
        "session_validity": seconds of new session tokens, "jwt_milliseconds": true to take JWT
        time claims in milliseconds as the service does for the Node.js driver}."""
        self.control("seed", data)

    def seed_user(self, name: str, password: str | None = None, public_key: str = "",
                  public_key_2: str = "", roles=(), default_role: str | None = None) -> None:
        """Adds or replaces one user. Keys are base64 DER SubjectPublicKeyInfo (public_key_b64);
        roles are granted besides PUBLIC; the default role is the session's role at login."""
        self.seed({"users": [{"name": name, "password": password, "rsa_public_key": public_key,
                              "rsa_public_key_2": public_key_2, "roles": list(roles),
                              "default_role": default_role}]})

    def seed_account(self, name: str, edition: str = "ENTERPRISE", region: str | None = None,
                     comment: str | None = None) -> None:
        """Adds or replaces one other account of the organisation, as SHOW ACCOUNTS lists it;
        the name is upper-cased as an unquoted one is; region defaults to the organisation's."""
        account = {"name": name, "edition": edition, "comment": comment}
        if region is not None:
            account["region"] = region
        self.seed({"accounts": [account]})

    def state(self) -> dict:
        """The emulator's state: account, users (with key slots and fingerprints), accounts
        (other accounts of the organisation, seeded or created: name, seeded, result, comment,
        created_on; created ones also clauses, clause_order, created_by, role), sessions,
        statements (sql, kind, role in force, ok, code: 000604 for a held one aborted), logins
        (method, key_slot, ok, code, reason), requests (every service request, faulted ones
        too: kind, requestId, request_guid, retryCount, retryReason, clientStartTime), aborts
        (requestId, session_id, running: whether it cancelled a running or held statement),
        holds (id, on, sql_prefix, nth, times, seen, held, caught, timed_out, released),
        connections ({"total", "api"}: TCP connections accepted, and those that carried a
        service request)."""
        return self.control("state")

    def connections(self) -> dict:
        """{"total": TCP connections accepted, "api": those that carried a service request}."""
        return self.state()["connections"]

    def env(self) -> dict:
        """Environment for a client under test: under TLS, SSL_CERT_FILE naming the test CA."""
        return {"SSL_CERT_FILE": self.ca_file} if self.ca_file else {}

    def reset(self) -> None:
        """Releases every hold; forgets users, accounts, sessions, statements, switches, faults,
        holds and counts."""
        self.control("reset", {})

    def polling(self, count: int = 1, code: str = "333333", polls: int = 0) -> None:
        """The next `count` queries answer `code` (333333 or 333334) with a getResultUrl; the
        result URL answers in progress `polls` more times, then with the result."""
        self.control("polling", {"count": count, "code": code, "polls": polls})

    def expire_tokens(self, master: bool = False) -> int:
        """Expires every open session's token (390112 until renewed); master=True expires the
        master tokens too, so renewal fails with 390114. Returns the number of sessions."""
        return self.control("expire-tokens", {"master": master})["expired"]

    def fault(self, on: str = "any", nth: int = 1, code: str | None = None,
              message: str | None = None, http_status: int = 200, delay: float = 0,
              drop: str | None = None, times: int = 1, sql_state: str | None = None,
              retry_after: int | None = None, sql_prefix: str | None = None) -> None:
        """Injects a fault into the nth request (counted from now) of kind `on` (login, query,
        result, renew, close, abort or any) and the `times`-1 after it: answer `code` (with the
        service's message unless given; query faults carry `sql_state`, default XX000) and/or
        `http_status` (with a Retry-After header of `retry_after` seconds, if given), wait
        `delay` seconds first, or drop the connection "before" or "after" the request is
        carried out ("after": the statement runs and its answer is lost). `sql_prefix` counts
        only the queries whose statement begins with those words."""
        body = {"on": on, "nth": nth, "code": code, "message": message, "sql_state": sql_state,
                "http_status": http_status, "delay": delay, "drop": drop, "times": times}
        if retry_after is not None:
            body["retry_after"] = retry_after
        if sql_prefix is not None:
            body["sql_prefix"] = sql_prefix
        self.control("fault", body)

    def network_policy(self, *users: str) -> None:
        """A network policy refuses the logins of `users` ("*": everyone) with HTTP 401 and
        390422; no users lifts it."""
        self.control("network-policy", {"users": list(users)})

    def hold(self, on: str, nth: int = 1, times: int = 1, sql_prefix: str | None = None,
             after: bool = False) -> int:
        """Holds requests nth .. nth+times-1 of kind `on` (login, query, result, renew, close or
        abort), counted from now, in flight; for queries, only statements whose leading words
        are `sql_prefix` (any case), if given. Returns the hold's id. A held request waits
        after it is read (and, for a query, authenticated) until `release`. A held statement
        is running from the service's view: an abort-request with its requestId cancels it,
        so it never runs and answers 000604; otherwise, once released, it runs even if its
        client has gone, as the service carries out what it received. A request waits at most
        60 s; reset() releases every hold, and stopping the emulator ends held requests.
        With `after` (queries only) the statement runs at once and only its reply is held, so
        an abort meanwhile finds nothing running."""
        body = {"on": on, "nth": nth, "times": times, "after": after}
        if sql_prefix is not None:
            body["sql_prefix"] = sql_prefix
        return self.control("hold", body)["id"]

    def wait_held(self, hold_id: int, count: int = 1, timeout: float = 30) -> dict:
        """Blocks until `count` requests are held on the hold; returns the hold's state {"seen",
        "held", "caught", "released", ...}. Raises TimeoutError after `timeout` seconds."""
        return self.control("hold/wait", {"id": hold_id, "count": count, "timeout": timeout},
                            timeout=timeout + 10)

    def release(self, hold_id: int) -> None:
        """Lets the requests held on the hold go on (and later ones it would catch pass)."""
        self.control("hold/release", {"id": hold_id})
