"""keelmark end to end against the local AWS and Snowflake emulators, in a private network
where the Snowflake emulator serves HTTPS on 127.0.0.1:443 with a test CA."""
import json
import re
import signal
import subprocess

import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.world import (ORGADMIN, emulated_world, keelmark_environment,  # noqa: E402
                               seed_orgadmin)
from tests.leakcheck import record as record_output, remember_secrets  # noqa: E402
from tests.keelmark_support import envelope, fresh, run  # noqa: E402

SECRET_NAME = "corvane-managed-accountadmin-secret"
ALIAS = "alias/corvane-managed-secret-key"
DOMAIN = "snowflakecomputing.com"


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


@pytest.fixture
def aws(world):
    world[0].reset()
    return world[0]


@pytest.fixture
def sf(world):
    world[1].reset()
    seed_orgadmin(world[1])
    return world[1]


def fatal_line(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    fields = lines[0].split("\t")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", fields[0]), lines[0]
    assert fields[1] == "\x1b[31mFATAL\x1b[0m"
    return fields[2]


def test_help_and_command_line_errors(keelmark, aws, sf):
    status, out, err = run(keelmark, aws, sf, "-h")
    assert (status, out) == (0, "")
    assert err.startswith("keelmark uses the Corvane Snowflake ORG admin account")
    assert err.endswith("\nUsage:\n  -dry-run\n    \tOnly print SQL, do not execute\n"
                        "  -new-account-name string\n    \tName of the new account to be created\n"
                        "  -new-admin-name string\n    \tName of the new Admin User to be created\n"
                        "  -region string\n    \tSpecifies the region to deploy the new SF account into\n"
                        "  -test-connection\n    \tOnly test connection to Org Parent Account\n"
                        "  -verbose\n    \tEnable verbose logging\n")

    status, out, err = run(keelmark, aws, sf, "-verbose=maybe")
    assert (status, out) == (2, "")
    assert err.startswith('invalid boolean value "maybe" for -verbose: parse error\nkeelmark uses')


def test_required_values_are_reported_one_at_a_time_in_order(keelmark, aws, sf):
    cases = [
        ({"NEW_ACCOUNT_NAME": None, "SNOWFLAKE_USERNAME": None}, "NEW_ACCOUNT_NAME"),
        ({"NEW_ACCOUNT_NAME": ""}, "NEW_ACCOUNT_NAME"),
        ({"SNOWFLAKE_USERNAME": None, "SNOWFLAKE_CREDENTIAL": None}, "SNOWFLAKE_USERNAME"),
        ({"SNOWFLAKE_CREDENTIAL": ""}, "SNOWFLAKE_CREDENTIAL"),
    ]
    for variables, name in cases:
        status, out, err = run(keelmark, aws, sf, **variables)
        assert (status, out) == (1, ""), variables
        assert fatal_line(err) == f"{name} argument or environment variable is not set."
    assert sf.state()["logins"] == []


def test_aws_failures_come_before_any_variable(keelmark, aws, sf):
    status, out, err = run(keelmark, aws, sf, AWS_SECRET_ACCESS_KEY="wrong",
                           NEW_ACCOUNT_NAME=None)
    assert (status, out) == (1, "")
    line = fatal_line(err)
    assert line.startswith("could not get a caller identity ")
    assert "SignatureDoesNotMatch" in line and "wrong" not in line

    status, out, err = run(keelmark, aws, sf, AWS_PROFILE="no-such-profile")
    assert (status, out) == (2, "")
    assert "no-such-profile" in err and "\x1b[" not in err


def test_connectivity_check_touches_nothing_in_aws(keelmark, aws, sf):
    status, out, err = run(keelmark, aws, sf, "-test-connection", "-dry-run")
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error is None
    assert record == {"Success": True, "AccountCreated": False, "SecretCreated": False,
                      "Mode": "testConnection", "URL": f"brindlecove-acme.{DOMAIN}",
                      "SecretARN": "", "TargetAccount": aws.account_id, "CommandRun": ""}
    assert [c["operation"] for c in aws.calls()] == ["GetCallerIdentity"]
    assert [s["sql"] for s in sf.state()["statements"]] == ["SELECT 1"]


def test_dry_run_writes_the_secret_and_changes_nothing_in_snowflake(keelmark, aws, sf):
    status, out, err = run(keelmark, aws, sf, "-dry-run", NEW_ACCOUNT_TYPE="<PROD & co>")
    assert (status, err) == (0, "")
    assert "\\u003cPROD \\u0026 co\\u003e" in out
    error, record = envelope(out)
    assert error is None
    assert record["Success"] and record["SecretCreated"] and not record["AccountCreated"]
    assert record["Mode"] == "dry run"
    assert record["CommandRun"] == (
        "CREATE ACCOUNT acme ADMIN_NAME = CORVANEACCOUNTADMIN ADMIN_PASSWORD = 'REDACTED' "
        "EMAIL = 'snowflake-admins@corvane.example' MUST_CHANGE_PASSWORD = FALSE "
        "EDITION = enterprise REGION = AWS_US_WEST_2 "
        "COMMENT = 'Corvane Snowflake <PROD & co> Environment';")

    secret = aws.secret(SECRET_NAME)
    assert record["SecretARN"] == secret["ARN"]
    (version,) = secret["Versions"]
    value = json.loads(version["SecretString"])
    assert list(value) == ["account", "host", "password", "user"]
    assert value["account"] == "brindlecove-acme" and value["user"] == "CORVANEACCOUNTADMIN"
    assert value["host"] == f"brindlecove-acme.{DOMAIN}"
    assert len(value["password"]) == 88 and value["password"] not in out
    aliases = aws.state()["regions"]["us-west-2"]["aliases"]
    assert [a["AliasName"] for a in aliases] == [ALIAS]
    assert secret["KmsKeyId"].endswith(aliases[0]["TargetKeyId"])
    # Only reads: the role for the look-up of the account's name, and the look-up.
    assert [s["kind"] for s in sf.state()["statements"]] == ["use_role", "show_accounts"]
    assert sf.state()["accounts"] == []


def test_account_creation_end_to_end(keelmark, aws, sf):
    status, out, err = run(keelmark, aws, sf, "-new-account-name", "acme_2",
                           "-new-admin-name=ADMIN_2", "-region", "AWS_US_EAST_1",
                           NEW_ACCOUNT_NAME="ignored")
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error is None, error
    assert record["Success"] and record["AccountCreated"] and record["SecretCreated"]
    assert record["Mode"] == "create account"

    state = sf.state()
    (account,) = state["accounts"]
    assert record["URL"] == account["result"]["url"]
    assert (account["name"], account["created_by"], account["role"]) == (
        "ACME_2", ORGADMIN, "ORGADMIN")
    clauses = account["clauses"]
    password = clauses.pop("ADMIN_PASSWORD")
    assert clauses == {"ADMIN_NAME": "ADMIN_2", "EMAIL": "snowflake-admins@corvane.example",
                       "MUST_CHANGE_PASSWORD": False, "EDITION": "ENTERPRISE",
                       "REGION": "AWS_US_EAST_1", "COMMENT": "Corvane Snowflake DEV Environment"}
    stored = json.loads(aws.secret(SECRET_NAME)["Versions"][-1]["SecretString"])
    assert stored["password"] == password and stored["user"] == "ADMIN_2"
    assert password not in out
    # Every statement ran in one session, which was closed after the role switch.
    statements = state["statements"]
    assert [s["kind"] for s in statements] == ["use_role", "show_accounts", "create_account"]
    assert len({s["session_id"] for s in statements}) == 1
    assert [s["open"] for s in state["sessions"]] == [False]


def test_failure_after_the_secret_is_written_still_exits_zero(keelmark, aws, sf):
    sf.fault(on="query", nth=3, code="002002", message="Object 'ACME' already exists.")
    status, out, err = run(keelmark, aws, sf)
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error.startswith("error returned while attempting to run CreateAccount command: ")
    assert not out.endswith("\n")
    assert record["SecretCreated"] and not record["Success"] and not record["AccountCreated"]


def test_wrong_snowflake_password_fails_the_run_with_status_zero(keelmark, aws, sf):
    status, out, err = run(keelmark, aws, sf, SNOWFLAKE_CREDENTIAL="wrong-password")
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error.startswith(
        "could not establish dedicated connection to parent organization account: ")
    assert "wrong-password" not in out
    assert not record["SecretCreated"]
    assert aws.secret(SECRET_NAME) is None


def retry_warnings(err, request):
    """The attempt numbers of the WARN lines that are all of `err`, each a retry of `request`
    ("AWS Secrets Manager CreateSecret", "snowflake statement CREATE ACCOUNT")."""
    attempts = []
    for line in err.splitlines():
        m = re.fullmatch(r"\S+\t\x1b\[33mWARN\x1b\[0m\t" + re.escape(request) +
                         r": attempt (\d) (?:of 3 )?failed after \d+\.\d s \(.+\); attempt \d in "
                         r"\d+\.\d s", line)
        assert m, line
        attempts.append(int(m.group(1)))
    return attempts


def test_connection_dropped_after_create_account_ran_creates_one_account(keelmark, aws, sf):
    # The statement runs, then its answer is lost: the resubmission must not run it again.
    sf.fault(on="query", nth=3, drop="after")
    status, out, err = run(keelmark, aws, sf)
    assert status == 0
    assert retry_warnings(err, "snowflake statement CREATE ACCOUNT") == [1]
    error, record = envelope(out)
    assert error is None, error
    assert record["Success"] and record["AccountCreated"] and record["SecretCreated"]
    state = sf.state()
    (account,) = state["accounts"]
    assert record["URL"] == account["result"]["url"]
    assert [s["kind"] for s in state["statements"]] == ["use_role", "show_accounts",
                                                         "create_account"]
    creates = [r for r in state["requests"] if r["kind"] == "query"][2:]
    assert [r["retryCount"] for r in creates] == [None, 1]
    assert len({r["requestId"] for r in creates}) == 1


def test_the_admin_secret_of_another_live_account_is_never_replaced(keelmark, world):
    """One admin secret per AWS account and region: a run for any other name must not write
    over the password of the live account that the secret names."""
    live = json.dumps({"account": "brindlecove-OTHER", "host": f"brindlecove-OTHER.{DOMAIN}",
                       "password": "0ld-Pa55-of-other", "user": "ADMIN"})
    refused = (f"the admin secret {SECRET_NAME} holds the admin password of account OTHER, "
               "which exists in the organization; the secret was left untouched and nothing "
               "was written")
    unknown = f"cannot tell which account secret {SECRET_NAME} holds the admin password of: "
    cases = [
        # (case, stored value, other accounts in Snowflake, GetSecretValue fails, flags,
        #  the error, or None for a run that overwrites the secret as before)
        ("live account", live, ["OTHER"], False, (), refused),
        ("live account, dry run", live, ["OTHER"], False, ("-dry-run",), refused),
        ("account never made", live, [], False, (), None),
        ("secret unreadable", live, ["OTHER"], True, (),
         f"could not read secret {SECRET_NAME} to learn which account it holds the admin "
         "password of: AccessDeniedException: "),
        ("not JSON", "0ld-Pa55-of-other", [], False, ("-dry-run",),
         unknown + "its value is not a JSON object; nothing was written"),
        ("no account", json.dumps({"password": "0ld-Pa55-of-other"}), [], False, (),
         unknown + 'its value has no "account" text; nothing was written'),
    ]
    for case, value, accounts, unreadable, flags, expected in cases:
        aws, sf = fresh(world)
        sf.seed({"accounts": accounts})
        aws.seed_secret(SECRET_NAME, string=value)
        if unreadable:
            aws.fault("GetSecretValue", error="AccessDeniedException",
                      message="Access to KMS is not allowed")
        before = aws.secret(SECRET_NAME)["Versions"]
        status, out, err = run(keelmark, aws, sf, *flags)
        assert (status, err) == (0, ""), case
        error, record = envelope(out)
        assert "0ld-Pa55" not in out, case
        creates = [s for s in sf.state()["statements"] if s["kind"] == "create_account"]
        if expected is None:
            assert error is None, (case, error)
            assert record["Success"] and record["SecretCreated"] and record["AccountCreated"]
            versions = aws.secret(SECRET_NAME)["Versions"]
            assert len(versions) == 2, case
            assert json.loads(versions[-1]["SecretString"])["account"] == "brindlecove-acme"
            assert len(creates) == 1, case
            continue
        assert error is not None and error.startswith(expected), (case, error)
        assert not (record["Success"] or record["SecretCreated"] or record["AccountCreated"]), case
        # Nothing written anywhere: the value and its versions as they were, no key, no account.
        assert aws.secret(SECRET_NAME)["Versions"] == before, case
        assert [c["operation"] for c in aws.calls()
                if c["operation"] not in ("GetCallerIdentity",)] == [
            "DescribeSecret", "GetSecretValue"], case
        assert creates == [] and [a["name"] for a in sf.state()["accounts"]] == accounts, case


# ----- interrupts and writes whose answer never came -------------------------------------------

SECRET_FIRST = ("keelmark: interrupted; finishing the write of the admin secret "
                "corvane-managed-accountadmin-secret first, for at most 60 s")
SECRET_SECOND = ("keelmark: already interrupted; still finishing the write of the admin secret "
                 "corvane-managed-accountadmin-secret; a forced stop leaves its outcome unknown "
                 "(aws secretsmanager describe-secret --secret-id "
                 "corvane-managed-accountadmin-secret shows its current version)")


class Running:
    """keelmark started in the background against the emulators; finish() collects it."""

    def __init__(self, keelmark, aws, sf, *args):
        self.aws = aws
        self.proc = subprocess.Popen([keelmark, *args],
                                     env=keelmark_environment(aws, sf, TZ="UTC"),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def stderr_line(self):
        return self.proc.stderr.readline().rstrip("\n")

    def finish(self, err_so_far=""):
        try:
            out, err = self.proc.communicate(timeout=150)
        finally:
            self.proc.kill()
        err = err_so_far + err
        record_output(out + err)
        remember_secrets(self.aws)
        return self.proc.returncode, out, err


def test_a_signal_while_create_account_is_answered_late_finds_the_account(keelmark, world):
    aws, sf = fresh(world)
    hold = sf.hold("query", sql_prefix="CREATE ACCOUNT", after=True)
    run_ = Running(keelmark, aws, sf)
    try:
        sf.wait_held(hold)  # the account is made; its reply waits
        run_.proc.send_signal(signal.SIGINT)
        status, out, err = run_.finish()
    finally:
        sf.release(hold)
    assert status == 130
    assert err == ("keelmark: interrupted; ending CREATE ACCOUNT and asking Snowflake whether "
                   "the account was made, for at most 60 s\n")
    error, record = envelope(out)
    # The interruption first, then what was written; the step it cut after.
    assert error.startswith("interrupted by SIGINT; the admin secret "
                            "corvane-managed-accountadmin-secret was written, account acme was "
                            "created: error returned while attempting to run CreateAccount "
                            "command: "), error
    assert error.endswith("(account acme was created all the same)"), error
    assert record["AccountCreated"] and record["SecretCreated"] and not record["Success"]
    assert [a["name"] for a in sf.state()["accounts"]] == ["ACME"]
    kinds = [s["kind"] for s in sf.state()["statements"]]
    assert kinds == ["use_role", "show_accounts", "create_account", "show_accounts"]


def test_a_secret_write_whose_answer_never_came_is_read_back(keelmark, world):
    """Every attempt of CreateSecret loses its reply, after the service applied it (with a
    signal while the first attempt is held) or before: SecretCreated says whether it exists."""
    aws, sf = fresh(world)
    aws.fault("CreateSecret", times=None, drop=True, after=True)
    hold = aws.hold("CreateSecret")
    run_ = Running(keelmark, aws, sf)
    try:
        aws.wait_held(hold)
        run_.proc.send_signal(signal.SIGTERM)
        first = run_.stderr_line()
    finally:
        aws.release(hold)
    status, out, err = run_.finish()
    assert first == SECRET_FIRST
    assert status == 143
    # The write seen through is retried as ever, and each retry is told.
    assert retry_warnings(err, "AWS Secrets Manager CreateSecret") == [1, 2]
    error, record = envelope(out)
    assert error == ("interrupted by SIGTERM; the admin secret corvane-managed-accountadmin-secret "
                     "was written, account acme was not created")
    secret = aws.secret(SECRET_NAME)
    assert record["SecretCreated"] and record["SecretARN"] == secret["ARN"]
    assert not record["AccountCreated"] and sf.state()["accounts"] == []
    assert [c["operation"] for c in aws.calls()][-1] == "DescribeSecret"  # read back

    # Never applied: nothing exists, and the record says so.
    aws, sf = fresh(world)
    aws.fault("CreateSecret", times=None, drop=True)
    status, out, err = run(keelmark, aws, sf)
    assert status == 0
    assert retry_warnings(err, "AWS Secrets Manager CreateSecret") == [1, 2]
    error, record = envelope(out)
    assert error is not None and not record["SecretCreated"]
    assert aws.secret(SECRET_NAME) is None
    assert [c["operation"] for c in aws.calls()][-1] == "DescribeSecret"

    # Applied with its reply lost, then the client's retries throttled: the throttling that
    # ends the attempts does not undo the first, and the run goes on.
    aws, sf = fresh(world)
    aws.fault("CreateSecret", drop=True, after=True)
    aws.fault("CreateSecret", nth=2, times=None, error="ThrottlingException",
              message="Rate exceeded")
    status, out, err = run(keelmark, aws, sf)
    assert status == 0
    assert retry_warnings(err, "AWS Secrets Manager CreateSecret") == [1, 2]
    error, record = envelope(out)
    assert error is None, error
    assert record["Success"] and record["SecretCreated"] and record["AccountCreated"]
    assert record["SecretARN"] == aws.secret(SECRET_NAME)["ARN"]
    assert [c["operation"] for c in aws.calls("CreateSecret")] == ["CreateSecret"] * 3


def test_a_second_signal_during_the_secret_write_does_not_cut_it(keelmark, world):
    aws, sf = fresh(world)
    hold = aws.hold("CreateSecret")
    run_ = Running(keelmark, aws, sf)
    try:
        aws.wait_held(hold)
        run_.proc.send_signal(signal.SIGINT)
        first = run_.stderr_line()  # the first is handled before the second is sent
        run_.proc.send_signal(signal.SIGINT)
        second = run_.stderr_line()
        assert run_.proc.poll() is None  # still finishing the write
    finally:
        aws.release(hold)
    status, out, err = run_.finish(first + "\n" + second + "\n")
    assert first == SECRET_FIRST
    # The step's own words, then the frame's: how to stop at once, and at what risk.
    assert second.startswith(SECRET_SECOND + "; ")
    assert second.endswith("; SIGQUIT (Ctrl-\\) stops at once, at that risk")
    # The run then ends as after one signal: the write seen through, the record saying so.
    assert (status, err) == (130, first + "\n" + second + "\n")
    error, record = envelope(out)
    assert error == ("interrupted by SIGINT; the admin secret corvane-managed-accountadmin-secret "
                     "was written, account acme was not created")
    assert record["SecretCreated"] and record["SecretARN"] == aws.secret(SECRET_NAME)["ARN"]


def test_an_interrupt_never_splits_the_kms_key_from_its_alias(keelmark, world):
    # Held at CreateKey: the key and its alias are both made, then the run ends.
    aws, sf = fresh(world)
    hold = aws.hold("CreateKey")
    run_ = Running(keelmark, aws, sf)
    try:
        aws.wait_held(hold)
        run_.proc.send_signal(signal.SIGINT)
        first = run_.stderr_line()
    finally:
        aws.release(hold)
    status, out, err = run_.finish()
    assert first == ("keelmark: interrupted; finishing the KMS key and its alias "
                     "alias/corvane-managed-secret-key first, for at most 60 s")
    assert (status, err) == (130, "")
    error, record = envelope(out)
    assert error == ("interrupted by SIGINT; the KMS key alias/corvane-managed-secret-key is in "
                     "place, the admin secret corvane-managed-accountadmin-secret was not "
                     "written, account acme was not created")
    region = aws.state()["regions"][aws.region]
    (key,) = region["keys"]
    (alias,) = region["aliases"]
    assert (alias["AliasName"], alias["TargetKeyId"]) == (ALIAS, key["KeyId"])
    assert aws.secret(SECRET_NAME) is None and not record["SecretCreated"]

    # Interrupted while the alias is looked up: no key is made at all.
    aws, sf = fresh(world)
    hold = aws.hold("ListAliases")
    run_ = Running(keelmark, aws, sf)
    try:
        aws.wait_held(hold)
        run_.proc.send_signal(signal.SIGINT)
        status, out, err = run_.finish()
    finally:
        aws.release(hold)
    assert status == 130
    assert aws.calls("CreateKey") == [] and aws.state()["regions"][aws.region]["keys"] == []


def test_an_interrupt_during_the_caller_identity_call_still_prints_the_record(keelmark, world):
    aws, sf = fresh(world)
    hold = aws.hold("GetCallerIdentity")
    run_ = Running(keelmark, aws, sf, "-dry-run")
    try:
        aws.wait_held(hold)
        run_.proc.send_signal(signal.SIGTERM)
        status, out, err = run_.finish()
    finally:
        aws.release(hold)
    assert (status, err) == (143, "")
    error, record = envelope(out)
    assert error.startswith("interrupted by SIGTERM; nothing was written: could not get a caller "
                            "identity "), error
    assert record == {"Success": False, "AccountCreated": False, "SecretCreated": False,
                      "Mode": "dry run", "URL": f"brindlecove-acme.{DOMAIN}", "SecretARN": "",
                      "TargetAccount": "", "CommandRun": ""}
    # Nothing followed the held call (which the emulator logs once released, after the run).
    assert set(c["operation"] for c in aws.calls()) <= {"GetCallerIdentity"}


CREATE_FIRST = ("keelmark: interrupted; ending CREATE ACCOUNT and asking Snowflake whether the "
                "account was made, for at most 60 s")
CREATE_SECOND = ("keelmark: already interrupted; still ending CREATE ACCOUNT and asking Snowflake "
                 "whether the account was made; a forced stop leaves that unknown (SHOW ACCOUNTS "
                 "under the ORGADMIN role tells)")


def test_a_second_signal_during_create_account_ends_as_one_signal_does(keelmark, world):
    """The statement ran and its reply waits; the second SIGTERM comes while its abort is held.
    The run goes on, reads the account back and ends as after one signal."""
    aws, sf = fresh(world)
    reply = sf.hold("query", sql_prefix="CREATE ACCOUNT", after=True)
    abort = sf.hold("abort")
    run_ = Running(keelmark, aws, sf)
    try:
        sf.wait_held(reply)
        run_.proc.send_signal(signal.SIGTERM)
        first = run_.stderr_line()
        sf.wait_held(abort)
        run_.proc.send_signal(signal.SIGTERM)
        second = run_.stderr_line()
        assert run_.proc.poll() is None  # still ending the statement
    finally:
        sf.release(abort)
        sf.release(reply)
    status, out, err = run_.finish(first + "\n" + second + "\n")
    assert first == CREATE_FIRST
    assert re.fullmatch(re.escape(CREATE_SECOND) + r"; at most (\d+) s left; SIGQUIT \(Ctrl-\\\) "
                        r"stops at once, at that risk", second), second
    assert int(re.search(r"at most (\d+) s left", second).group(1)) <= 60
    assert (status, err) == (143, first + "\n" + second + "\n")
    error, record = envelope(out)
    assert error.startswith("interrupted by SIGTERM; the admin secret "
                            "corvane-managed-accountadmin-secret was written, account acme was "
                            "created: "), error
    assert error.endswith("(account acme was created all the same)"), error
    assert record["AccountCreated"] and record["SecretCreated"] and not record["Success"]
    assert [a["name"] for a in sf.state()["accounts"]] == ["ACME"]


def forced_stop(keelmark, aws, sf, steps):
    """Runs keelmark and, for each (emulator, hold, signal) of `steps` in turn, waits until the
    hold holds a call and sends the signal (each but the last is handled, its line read, before
    the next step); returns (status, stdout, stderr)."""
    run_ = Running(keelmark, aws, sf)
    said = ""
    try:
        for i, (emulator, hold, signo) in enumerate(steps):
            emulator.wait_held(hold)
            run_.proc.send_signal(signo)
            if i < len(steps) - 1:
                said += run_.stderr_line() + "\n"
        return run_.finish(said)
    finally:
        for emulator, hold, _ in steps:
            emulator.release(hold)


def test_sigquit_with_a_read_back_hung_prints_the_record_as_it_stands(keelmark, world):
    # CREATE ACCOUNT ran, its reply lost with the first signal; its read-back hangs.
    aws, sf = fresh(world)
    reply = sf.hold("query", sql_prefix="CREATE ACCOUNT", after=True)
    read_back = sf.hold("query", sql_prefix="SHOW ACCOUNTS", nth=2)
    status, out, err = forced_stop(keelmark, aws, sf, [(sf, reply, signal.SIGINT),
                                                       (sf, read_back, signal.SIGQUIT)])
    stores = ("the admin secret corvane-managed-accountadmin-secret was written, whether account "
              "acme was created is unknown")
    assert status == 131
    assert err.splitlines() == [CREATE_FIRST, "keelmark: stopped by SIGQUIT; " + stores]
    error, record = envelope(out)
    assert error == "stopped by SIGQUIT; " + stores
    assert record["SecretCreated"] and record["SecretARN"] == aws.secret(SECRET_NAME)["ARN"]
    assert not record["AccountCreated"] and not record["Success"]

    # The admin secret's write applied with its answer lost; its read-back hangs. No first
    # signal: SIGQUIT alone.
    aws, sf = fresh(world)
    aws.fault("CreateSecret", times=None, drop=True, after=True)
    read_back = aws.hold("DescribeSecret", nth=2)
    status, out, err = forced_stop(keelmark, aws, sf, [(aws, read_back, signal.SIGQUIT)])
    stores = ("whether the admin secret corvane-managed-accountadmin-secret was written is "
              "unknown, account acme was not created")
    assert status == 131
    assert err.splitlines()[-1] == "keelmark: stopped by SIGQUIT; " + stores
    error, record = envelope(out)
    assert error == "stopped by SIGQUIT; " + stores
    assert not record["SecretCreated"] and record["SecretARN"] == ""
    assert aws.secret(SECRET_NAME) is not None  # written, as the words allow
