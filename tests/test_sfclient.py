"""The Snowflake client against the local Snowflake emulator, through CurlTransport: password and
key-pair logins, a refused key named by its fingerprint, role switches on dedicated connections,
idle-session reuse, polling, renewal, close, TLS with the emulator's test CA, and the retries,
resubmissions and aborts that carry each request past the emulator's faults."""
import base64
import hashlib
import json
import os
import subprocess

import pytest

from tests.fakes.snowflake.fixtures import emulator, keys  # noqa: F401 (fixtures)
from tests.fakes.snowflake.harness import SnowflakeEmulator, private_key_pem, public_key_b64

ADMIN = "USERADMIN_SVC"
SERVICE = "READONLY_SVC"


@pytest.fixture
def sf(emulator, keys):
    emulator.reset()
    emulator.seed_user(ADMIN, password="Admin-pw1", roles=["SECURITYADMIN"])
    emulator.seed_user(SERVICE, public_key=public_key_b64(keys[0]),
                       public_key_2=public_key_b64(keys[1]))
    return emulator



def fingerprint(key) -> str:
    return "SHA256:" + base64.b64encode(
        hashlib.sha256(base64.b64decode(public_key_b64(key))).digest()).decode()


def password_config(sf, **extra):
    return {"account": sf.account, "user": ADMIN.lower(), "password": "Admin-pw1",
            "host": sf.host, "port": sf.port, "protocol": sf.protocol, **extra}


def key_config(sf, key, user=SERVICE):
    return {"account": sf.account.lower(), "user": user.lower(), "authenticator": "SNOWFLAKE_JWT",
            "private_key_pem": private_key_pem(key), "host": sf.host, "port": sf.port,
            "protocol": sf.protocol}


class Probe:
    """sfclient_probe as a subprocess: one command in, one answer out, so that a test can
    change the emulator between two commands of one client."""

    def __init__(self, build_dir, env=None):
        self.proc = subprocess.Popen([str(build_dir / "pkg" / "sfclient" / "sfclient_probe")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env={**os.environ, **(env or {})})

    def __call__(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "sfclient_probe ended early"
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0
        self.proc.stdout.close()


def run(build_dir, commands, env=None):
    """Runs the commands through one sfclient_probe; returns one answer for each."""
    probe = Probe(build_dir, env)
    try:
        return [probe(c) for c in commands]
    finally:
        probe.close()


def test_password_login_reuses_the_idle_session_and_close_ends_it(build_dir, sf):
    answers = run(build_dir, [
        {"op": "open", "db": "a", "config": password_config(sf, params={"timezone": "UTC"})},
        {"op": "ping", "db": "a"}, {"op": "ping", "db": "a"}, {"op": "ping", "db": "a"},
        {"op": "close", "db": "a"}, {"op": "ping", "db": "a"},
    ])
    assert [a["ok"] for a in answers] == [True, True, True, True, True, False]
    state = sf.state()
    assert [(l["user"], l["method"], l["ok"]) for l in state["logins"]] == [(ADMIN, "password", True)]
    [session] = state["sessions"]
    assert not session["open"]
    assert session["parameters"]["TIMEZONE"] == "UTC"
    assert [s["kind"] for s in state["statements"]] == ["select1"] * 3


def test_opening_alone_does_not_log_in(build_dir, sf):
    answers = run(build_dir, [{"op": "open", "db": "a", "config": password_config(sf)}])
    assert answers == [{"ok": True}]
    assert sf.state()["logins"] == []


def test_wrong_password_is_refused_without_showing_it(build_dir, sf):
    [_, ping] = run(build_dir, [
        {"op": "open", "db": "a", "config": password_config(sf, password="Wrong-pw9")},
        {"op": "ping", "db": "a"}])
    assert ping["code"] == "390100"
    assert ping["error"] == (f"cannot log in to snowflake account {sf.account} as user "
                             f"{ADMIN.lower()} with a password: 390100 (08001): "
                             "Incorrect username or password was specified.")


def test_key_pair_logins_with_either_slot_and_a_refused_key_named_by_fingerprint(
        build_dir, sf, keys):
    answers = run(build_dir, [
        {"op": "open", "db": "k1", "config": key_config(sf, keys[0])},
        {"op": "open", "db": "k2", "config": key_config(sf, keys[1])},
        {"op": "open", "db": "bad", "config": key_config(sf, keys[2])},
        {"op": "ping", "db": "k1"}, {"op": "ping", "db": "k2"}, {"op": "ping", "db": "bad"},
    ])
    assert [a["ok"] for a in answers] == [True] * 5 + [False]
    bad = answers[5]
    assert bad["code"] == "390144"
    assert bad["error"] == (f"cannot log in to snowflake account {sf.account} as user {SERVICE} "
                            f"with key pair {fingerprint(keys[2])}: 390144 (08001): "
                            "JWT token is invalid.")
    logins = sf.state()["logins"]
    assert [(l["method"], l["key_slot"], l["ok"]) for l in logins] == [
        ("jwt", 1, True), ("jwt", 2, True), ("jwt", None, False)]


def test_role_switch_holds_on_its_connection_and_reaches_no_other(build_dir, sf, keys):
    alter = (f"ALTER USER {SERVICE} SET RSA_PUBLIC_KEY='{public_key_b64(keys[2])}' "
             f"RSA_PUBLIC_KEY_2='{public_key_b64(keys[0])}'")
    answers = run(build_dir, [
        {"op": "open", "db": "root", "config": password_config(sf)},
        {"op": "ping", "db": "root"},
        {"op": "conn", "db": "root", "conn": "c1"},
        {"op": "exec", "conn": "c1", "sql": "USE ROLE SECURITYADMIN"},
        {"op": "conn", "db": "root", "conn": "c2"},
        {"op": "exec", "conn": "c2", "sql": alter},
        {"op": "exec", "conn": "c1", "sql": alter},
        {"op": "release", "conn": "c1"},
        {"op": "release", "conn": "c2"},
        {"op": "conn", "db": "root", "conn": "c3"},
        {"op": "query", "conn": "c3", "sql": "SELECT 1"},
        {"op": "release", "conn": "c3"},
        # The key set through our client logs in through our client; the replaced one fails.
        {"op": "open", "db": "new", "config": key_config(sf, keys[2])},
        {"op": "ping", "db": "new"},
        {"op": "open", "db": "old", "config": key_config(sf, keys[1])},
        {"op": "ping", "db": "old"},
    ])
    oks = [a["ok"] for a in answers]
    assert oks == [True] * 5 + [False] + [True] * 9 + [False], answers
    assert answers[5]["code"] == "003001"  # c2 still has the login role
    assert answers[10]["value"] == "1"
    state = sf.state()
    run_by = [(s["session_id"], s["role"], s["kind"], s["ok"]) for s in state["statements"]]
    first, second, third = [l["session_id"] for l in state["logins"][:3]]
    assert run_by[:5] == [
        (first, "PUBLIC", "select1", True),           # the ping's session, reused by c1
        (first, "PUBLIC", "use_role", True),
        (second, "PUBLIC", "alter_user", False),      # c2: a session of its own
        (first, "SECURITYADMIN", "alter_user", True),
        (third, "PUBLIC", "select1", True),           # c3: neither switched session was kept
    ]
    # Sessions a statement ran on end when released.
    is_open = {s["id"]: s["open"] for s in state["sessions"]}
    assert (is_open[first], is_open[second], is_open[third]) == (False, False, False)
    user = next(u for u in state["users"] if u["name"] == SERVICE)
    assert user["rsa_public_key_fp"] == fingerprint(keys[2])
    assert [(l["user"], l["key_slot"], l["ok"]) for l in state["logins"][-2:]] == [
        (SERVICE, 1, True), (SERVICE, None, False)]


def test_running_statements_are_polled_and_expired_sessions_renewed(build_dir, sf):
    sf.polling(count=1, code="333334", polls=2)
    probe = Probe(build_dir)
    try:
        assert probe({"op": "open", "db": "a", "config": password_config(sf)}) == {"ok": True}
        assert probe({"op": "ping", "db": "a"}) == {"ok": True}  # answered after two polls
        assert sf.expire_tokens() == 1
        assert probe({"op": "ping", "db": "a"}) == {"ok": True}
        state = sf.state()
        assert len(state["logins"]) == 1
        assert len(state["statements"]) == 2
        assert state["polling"]["remaining"] == 0
        assert [s["renewals"] for s in state["sessions"]] == [1]
        # With the master token expired too, the session logs in again, as the connectors do.
        sf.expire_tokens(master=True)
        assert probe({"op": "ping", "db": "a"}) == {"ok": True}
        assert len(sf.state()["logins"]) == 2
    finally:
        probe.close()


def test_new_login_after_a_refused_renewal_takes_the_role_back(build_dir, sf, keys):
    alter = f"ALTER USER {SERVICE} SET RSA_PUBLIC_KEY_2='{public_key_b64(keys[2])}'"
    probe = Probe(build_dir)
    try:
        for command in ({"op": "open", "db": "a", "config": password_config(sf)},
                        {"op": "conn", "db": "a", "conn": "c"},
                        {"op": "exec", "conn": "c", "sql": "USE ROLE SECURITYADMIN"}):
            assert probe(command) == {"ok": True}
        sf.expire_tokens(master=True)
        assert probe({"op": "exec", "conn": "c", "sql": alter}) == {"ok": True}
        state = sf.state()
        first, second = [entry["session_id"] for entry in state["logins"]]
        assert [(s["session_id"], s["role"], s["kind"], s["ok"]) for s in state["statements"]] == [
            (first, "PUBLIC", "use_role", True),
            (second, "PUBLIC", "use_role", True),  # taken up again before the statement
            (second, "SECURITYADMIN", "alter_user", True)]
        user = next(u for u in state["users"] if u["name"] == SERVICE)
        assert user["rsa_public_key_2_fp"] == fingerprint(keys[2])

        # A role that cannot be taken up again ends the statement and the session runs nothing
        # more: a statement without its role must not run in another.
        sf.seed_user(ADMIN, password="Admin-pw1", roles=[])
        sf.expire_tokens(master=True)
        failed = probe({"op": "exec", "conn": "c", "sql": alter})
        assert failed["ok"] is False and failed["outcome"] == "unknown"
        assert "snowflake logged in again, but the new session could not take up role " \
               "SECURITYADMIN again: 002003 (02000)" in failed["error"], failed
        after = probe({"op": "exec", "conn": "c", "sql": "SELECT 1"})
        assert after["outcome"] == "not sent"
        assert [s["kind"] for s in sf.state()["statements"]][3:] == ["use_role"]
    finally:
        probe.close()


def test_tls_trusts_the_ca_from_ssl_cert_file_and_nothing_else(build_dir, tmp_path):
    with SnowflakeEmulator(tls=True, ca_file=str(tmp_path / "ca.pem")) as sf:
        sf.seed_user(ADMIN, password="Admin-pw1")
        config = password_config(sf)
        assert config["protocol"] == "https"
        trusted = run(build_dir, [{"op": "open", "db": "a", "config": config},
                                  {"op": "ping", "db": "a"}],
                      env={"SSL_CERT_FILE": sf.ca_file})
        assert trusted == [{"ok": True}, {"ok": True}]
        untrusted = run(build_dir, [{"op": "open", "db": "a", "config": config},
                                    {"op": "ping", "db": "a"}],
                        env={"SSL_CERT_FILE": ""})
        assert not untrusted[1]["ok"]
        assert "Admin-pw1" not in untrusted[1]["error"]
        plain = run(build_dir, [{"op": "open", "db": "a",
                                 "config": {**config, "protocol": "http", "host": "sf.example"}}])
        assert plain[0]["error"] == "plain http is allowed only to a loopback host, not to sf.example"


# ----- retries -------------------------------------------------------------------------------
# One attempt in these tests may take 0.8 s; a stalled answer is held for longer, then dropped.
ATTEMPT_MS = 800
FAULTS = {
    "503": {"http_status": 503},
    "429": {"http_status": 429, "retry_after": 0},
    "408": {"http_status": 408},
    "drop": {"drop": "after"},
    "timeout": {"delay": 2.5, "drop": "before"},
}
# Which requests the fault hits for each kind, and how many statements the emulator runs in all
# when the faulted one runs once (all but the logins ping once before the fault). A renewal
# whose answer was lost leaves the master token spent: its retry is refused, and the session
# logs in again.
KINDS = {
    "password login": ("login", 1),
    "key-pair login": ("login", 1),
    "statement": ("query", 2),
    "poll": ("result", 2),
    "renewal": ("renew", 2),
    "close": ("close", 1),
}


def exercise(probe, sf, kind, fault, config):
    """Runs the operation of `kind` with `fault` injected where it belongs; returns the answer
    of the operation that met the fault and how many requests the emulator had seen before."""
    target = KINDS[kind][0]
    assert probe({"op": "open", "db": "a", "config": config}) == {"ok": True}
    if target != "login":
        assert probe({"op": "ping", "db": "a"}) == {"ok": True}
    if target == "result":
        sf.polling(count=1, code="333333", polls=1)
    if target == "renew":
        sf.expire_tokens()
    seen = len(sf.state()["requests"])
    sf.fault(on=target, **fault)
    return probe({"op": "close" if target == "close" else "ping", "db": "a"}), seen


@pytest.mark.parametrize("fault", FAULTS)
def test_each_request_kind_survives_one_fault(build_dir, sf, keys, fault):
    for kind in KINDS:
        sf.reset()
        sf.seed_user(ADMIN, password="Admin-pw1", roles=["SECURITYADMIN"])
        sf.seed_user(SERVICE, public_key=public_key_b64(keys[0]))
        config = key_config(sf, keys[0]) if kind == "key-pair login" else password_config(sf)
        config["attempt_timeout_ms"] = ATTEMPT_MS
        probe = Probe(build_dir)
        try:
            answer, seen = exercise(probe, sf, kind, dict(FAULTS[fault]), config)
        finally:
            probe.close()
        assert answer == {"ok": True}, (kind, answer)
        state = sf.state()
        target, statements = KINDS[kind]
        assert state["faults_pending"] == 0, kind
        assert len(state["statements"]) == statements, (kind, state["statements"])
        attempts = [r for r in state["requests"][seen:] if r["kind"] == target]
        assert len(attempts) >= 2, (kind, attempts)
        assert len({r["requestId"] for r in attempts}) == 1, (kind, attempts)
        assert None not in {r["requestId"] for r in attempts}
        assert len({r["request_guid"] for r in attempts}) == len(attempts), (kind, attempts)
        if target == "query":
            assert [r["retryCount"] for r in attempts] == [None, 1]
            assert attempts[1]["retryReason"] == ("0" if fault in ("drop", "timeout") else fault)


def test_persisting_trouble_ends_in_a_clear_error_within_the_limit(build_dir, sf):
    config = {**password_config(sf), "attempt_timeout_ms": ATTEMPT_MS, "login_timeout_ms": 3000,
              "request_timeout_ms": 3000}
    sf.fault(on="login", drop="before", times=100)
    [_, login] = run(build_dir, [{"op": "open", "db": "a", "config": config},
                                 {"op": "ping", "db": "a"}])
    assert login["error"].startswith(
        f"cannot log in to snowflake account {sf.account} as user {ADMIN.lower()} with a "
        "password: no answer from snowflake within the time limit after "), login
    sf.reset()
    sf.seed_user(ADMIN, password="Admin-pw1")
    sf.fault(on="query", http_status=503, times=100)
    [_, ping] = run(build_dir, [{"op": "open", "db": "a", "config": config},
                                {"op": "ping", "db": "a"}])
    # Every attempt was answered 503, so the abort finds nothing running: that says nothing
    # about whether the statement ran.
    assert ping["error"].startswith(
        "snowflake statement did not finish within the time limit of 3000 ms; it may have run "
        "(it was no longer running when the service was asked to abort it): no answer from "
        "snowflake within the time limit after "), ping
    assert ping["error"].endswith(": snowflake answered HTTP status 503")
    assert ping["outcome"] == "unknown"
    state = sf.state()
    [query] = {r["requestId"] for r in state["requests"] if r["kind"] == "query"}
    assert state["aborts"] == [{"requestId": query, "session_id": state["sessions"][0]["id"],
                                "running": False}]
    assert state["statements"] == []


def test_statement_past_its_time_limit_is_aborted_on_the_service(build_dir, sf):
    sf.polling(count=1, code="333333", polls=1000)
    config = {**password_config(sf), "request_timeout_ms": 2000}
    [_, ping, again] = run(build_dir, [{"op": "open", "db": "a", "config": config},
                                       {"op": "ping", "db": "a"}, {"op": "ping", "db": "a"}])
    state = sf.state()
    [statement, _] = state["statements"]
    assert ping == {"ok": False, "outcome": "unknown",
                    "error": f"snowflake statement {statement['query_id']} did not finish within "
                             "the time limit of 2000 ms; it may have run (the service was asked "
                             "to abort it)"}
    assert again == {"ok": True}  # the session whose statement failed was not kept
    [submitted] = [r["requestId"] for r in state["requests"] if r["kind"] == "query"][:1]
    polls = {r["requestId"] for r in state["requests"] if r["kind"] == "result"}
    assert polls == {submitted}
    assert [(a["requestId"], a["running"]) for a in state["aborts"]] == [(submitted, True)]
