"""Both tools in an operator's hands: a stray word on the command line, keelmark run again for
an account that exists, an interrupt at each write, and -verbose showing the work without
showing a secret."""
import base64
import hashlib
import re
import signal
import subprocess

import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests import keelmark_support, tidewheel_support  # noqa: E402
from tests.fakes.world import (ADMIN, READONLY, emulated_world, keelmark_environment,  # noqa: E402
                               secret_name, tidewheel_environment)
from tests.keelmark_support import envelope  # noqa: E402
from tests.leakcheck import record, remember_secrets  # noqa: E402

ADMIN_SECRET = "corvane-managed-accountadmin-secret"


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


@pytest.fixture
def emulators(world):
    return keelmark_support.fresh(world)


# ----- stray words ------------------------------------------------------------------------------

@pytest.mark.parametrize("tool, args, stray", [
    ("keelmark", ["acme", "-dry-run"], "acme"),
    ("keelmark", ["-verbose", "false", "-dry-run"], "false"),
    ("keelmark", ["-dry-run", "acme"], "acme"),
    ("keelmark", ["--", "-dry-run"], "-dry-run"),
    ("tidewheel", ["foo", "-h"], "foo"),
    ("tidewheel", ["-region", "us-west-2", "rotate"], "rotate"),
])
def test_a_stray_word_is_a_command_line_error_and_nothing_is_done(request, emulators, tool, args,
                                                                   stray):
    aws, sf = emulators
    binary = request.getfixturevalue(tool)
    status, out, err = keelmark_support.run(binary, aws, sf, *args)
    assert status == 2 and out == ""
    assert err.startswith(f"unexpected argument: {stray}\n{tool} ")
    assert "\nUsage:\n" in err
    assert aws.calls() == []
    assert sf.state()["requests"] == []


# ----- keelmark run again -------------------------------------------------------------------------

def secret_versions(aws):
    secret = aws.secret(ADMIN_SECRET)
    return [(v["VersionId"], v["SecretString"]) for v in secret["Versions"]] if secret else []


@pytest.mark.parametrize("second", [(), ("-dry-run",)], ids=["create", "dry-run"])
def test_a_second_run_for_a_live_account_keeps_its_stored_password(keelmark, emulators, second):
    aws, sf = emulators
    status, out, _ = keelmark_support.run(keelmark, aws, sf)
    assert status == 0 and envelope(out)[1]["AccountCreated"]
    before = secret_versions(aws)
    keys = aws.state()["regions"]["us-west-2"]["keys"]

    status, out, err = keelmark_support.run(keelmark, aws, sf, *second)
    assert (status, err) == (0, "")
    error, record = envelope(out)
    assert error == ("account acme already exists in the organization; the admin secret "
                     f"{ADMIN_SECRET} was left untouched")
    assert (record["Success"], record["SecretCreated"], record["AccountCreated"]) == (
        False, False, False)
    assert secret_versions(aws) == before
    assert aws.state()["regions"]["us-west-2"]["keys"] == keys
    assert not aws.calls("GenerateRandom")[1:] and not aws.calls("UpdateSecret")
    assert len(sf.state()["accounts"]) == 1


def test_a_name_that_only_matches_as_a_pattern_is_a_new_account(keelmark, emulators):
    aws, sf = emulators
    assert keelmark_support.run(keelmark, aws, sf, NEW_ACCOUNT_NAME="my_acct")[0] == 0
    # In another region, whose admin secret does not hold my_acct's password.
    status, out, _ = keelmark_support.run(keelmark, aws, sf, NEW_ACCOUNT_NAME="myxacct",
                                          AWS_REGION="eu-west-1")
    error, record = envelope(out)
    assert status == 0 and error is None and record["AccountCreated"], out


# ----- interrupts -------------------------------------------------------------------------------

def hold_at(aws, sf, where, nth, after=False):
    """(emulator, hold) for the tool's nth call `where`: an AWS operation, or the leading words
    of a Snowflake statement (held after it has run when `after`)."""
    if where[0].isupper() and not where.isupper():
        return aws, aws.hold(where, nth=nth)
    return sf, sf.hold("query", nth=nth, sql_prefix=where, after=after)


def interrupted(binary, env, aws, sf, where, signo, nth=1, after=False, ignore_sigint=False):
    """Runs the tool until its nth call `where` is in flight, sends `signo`, then lets the call
    go on; a Snowflake statement only once the tool's abort of it has arrived. With
    `ignore_sigint` the tool starts with SIGINT ignored, as a background job of a
    non-interactive shell does. Returns (status, stdout, stderr)."""
    emulator, hold = hold_at(aws, sf, where, nth, after)
    abort = sf.hold("abort") if emulator is sf and not ignore_sigint else None
    ignored = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=ignored)
    try:
        emulator.wait_held(hold)
        proc.send_signal(signo)
        if abort is not None:
            sf.wait_held(abort)
            sf.release(abort)
        emulator.release(hold)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    record(out + err)
    return proc.returncode, out, err


PUT_BACK = "corvane_readonly: secret put back, snowflake has its old keys; corvane_admin: not started"
NOT_SET = "corvane_readonly: secret put back, snowflake not written; corvane_admin: not started"
NOT_SENT = "could not set corvane_readonly new RSA 1 value: snowflake statement not sent: "


def key_statements(sf):
    """The statements that set or read back a user's keys, in order: (their first two words,
    their error code)."""
    return [(" ".join(s["sql"].split()[:2]), s["code"]) for s in sf.state()["statements"]
            if s["sql"].startswith(("ALTER USER", "DESC USER"))]


ALTERED = ("ALTER USER", None)
ABORTED = ("ALTER USER", "000604")
DESCRIBED = ("DESC USER", None)


@pytest.mark.parametrize("where, signo, after, left, cut, statements", [
    # The secret's write is seen through; the ALTER USER after it is never sent, so only the
    # secret is put back.
    ("UpdateSecret", signal.SIGTERM, False, NOT_SET, NOT_SENT + "interrupted by SIGTERM", []),
    # Aborted before it ran: DESC USER shows the old keys, so Snowflake is left alone.
    ("ALTER USER", signal.SIGINT, False, NOT_SET,
     "could not set corvane_readonly new RSA 1 value: DESC USER shows other keys ({0}, {1}), so "
     "they were not set; a statement Snowflake could not abort may still set them, and the next "
     "run checks the keys: ", [ABORTED, DESCRIBED]),
    # Run, and its reply lost with the signal: DESC USER shows the new keys, the validation is
    # cut short, and Snowflake is put back too.
    ("ALTER USER", signal.SIGINT, True, PUT_BACK,
     "post-rotation key validation failure in RotateCredentials, original keys reverted: ",
     [ALTERED, DESCRIBED, ALTERED]),
    # The role is taken before the secret is written.
    ("USE ROLE", signal.SIGTERM, False,
     "corvane_readonly: nothing was written; corvane_admin: not started",
     "error in RotateCredentials while updating AWS secret: could not assume useradmin role", []),
])
def test_tidewheel_interrupted_at_a_write_says_so_first_and_puts_back_what_it_changed(
        tidewheel, world, where, signo, after, left, cut, statements):
    aws, sf = world
    original, seeded_slots = tidewheel_support.seed(aws, sf)
    remember_secrets(aws)
    status, out, err = interrupted(tidewheel, tidewheel_environment(aws, sf), aws, sf, where,
                                   signo, after=after)
    remember_secrets(aws)
    name = signal.Signals(signo).name
    assert status == 128 + signo and out == "", err
    last = err.splitlines()[-1].split("\t", 2)[2]
    # The interruption first, then where each user was left; the step it cut comes after.
    assert last.startswith(f"Tidewheel terminated with error: interrupted by {name}; {left}: "
                           "unable to rotate corvane read-only user credentials: "), last
    assert cut.format(*map(tidewheel_support.fingerprint, seeded_slots)) in last, last
    # Snowflake is put back only where its write may have run; DESC USER settles an ALTER USER
    # whose answer never came.
    assert key_statements(sf) == statements
    tidewheel_support.check_read_only_user(aws, sf, original, seeded_slots, last)
    assert len(tidewheel_support.stored(aws, ADMIN)) == 1  # the admin user was never begun
    if after:  # the abort found the statement done: it says nothing of whether it ran
        assert [a["running"] for a in sf.state()["aborts"]] == [False]


def test_tidewheel_interrupted_while_reading_a_secret_ends_there_with_nothing_written(tidewheel,
                                                                                     world):
    aws, sf = world
    tidewheel_support.seed(aws, sf)
    # The user-admin secret's, the read-only user's lookup, its slot check's, then the read of
    # the secret the rotation writes back.
    read = aws.hold("GetSecretValue", nth=4)
    proc = subprocess.Popen([tidewheel], env=tidewheel_environment(aws, sf),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        aws.wait_held(read)
        proc.send_signal(signal.SIGTERM)
        # The run ends while the read is still held: it does not wait for the answer.
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        aws.release(read)
    record(out + err)
    remember_secrets(aws)
    assert (proc.returncode, out) == (143, ""), err
    assert err.splitlines()[-1].split("\t", 2)[2].startswith(
        "Tidewheel terminated with error: interrupted by SIGTERM; corvane_readonly: nothing was "
        "written; corvane_admin: not started: unable to rotate corvane read-only user "
        "credentials: error in RotateCredentials while retrieving AWS secret: "), err
    assert aws.calls("UpdateSecret") == []


def test_tidewheel_interrupted_in_the_second_user_keeps_the_first_users_rotation(tidewheel,
                                                                                 world):
    aws, sf = world
    original, seeded_slots = tidewheel_support.seed(aws, sf)
    admin_before = tidewheel_support.stored(aws, ADMIN)[0]
    admin_slots = tidewheel_support.slots(sf, ADMIN)
    remember_secrets(aws)
    # The first write is the read-only user's; the second, the admin user's.
    status, _, err = interrupted(tidewheel, tidewheel_environment(aws, sf), aws, sf,
                                 "UpdateSecret", signal.SIGTERM, nth=2)
    remember_secrets(aws)
    assert status == 143, err
    # The admin user's ALTER USER was never sent: only its secret is put back.
    assert ("Tidewheel terminated with error: interrupted by SIGTERM; corvane_readonly: rotated; "
            "corvane_admin: secret put back, snowflake not written: unable to rotate corvane "
            "admin user credentials: could not set corvane_admin new RSA 1 value: snowflake "
            "statement not sent: ") in err.splitlines()[-1]
    assert [s["sql"].split()[2] for s in sf.state()["statements"]
            if s["kind"] == "alter_user"] == [READONLY]
    tidewheel_support.check_read_only_user(aws, sf, original, seeded_slots, None)
    admin = tidewheel_support.stored(aws, ADMIN)
    assert len(admin) == 3
    assert tidewheel_support.key_fields(admin[-1]) == tidewheel_support.key_fields(admin_before)
    assert tidewheel_support.slots(sf, ADMIN) == admin_slots


def test_a_second_signal_does_not_cut_the_revert(tidewheel, world):
    aws, sf = world
    original, seeded_slots = tidewheel_support.seed(aws, sf)
    remember_secrets(aws)
    # The statement runs and its reply is held: Snowflake has the new keys and is put back too.
    statement = sf.hold("query", sql_prefix="ALTER USER", after=True)
    abort = sf.hold("abort")
    proc = subprocess.Popen([tidewheel], env=tidewheel_environment(aws, sf),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        sf.wait_held(statement)
        proc.send_signal(signal.SIGINT)
        sf.wait_held(abort)  # the first signal is being handled: the statement is aborted
        proc.send_signal(signal.SIGINT)
        # Said at once, while the abort is still held; the run goes on.
        second = ""
        while "SIGQUIT" not in second:
            line = proc.stderr.readline()
            assert line, "no line about the second signal"
            second += line
        assert proc.poll() is None
        sf.release(abort)
        sf.release(statement)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        sf.release(abort)
        sf.release(statement)
    record(out + second + err)
    remember_secrets(aws)
    assert "SIGQUIT (Ctrl-\\) stops at once" in second, second
    # It ends as after one signal: both stores put back, the last line saying so.
    assert (proc.returncode, out) == (130, "")
    assert ("Tidewheel terminated with error: interrupted by SIGINT; " + PUT_BACK
            in err.splitlines()[-1]), err
    assert key_statements(sf) == [ALTERED, DESCRIBED, ALTERED]
    tidewheel_support.check_read_only_user(aws, sf, original, seeded_slots,
                                           "original keys reverted")


def test_sigquit_stops_at_once_without_a_core(tidewheel, world):
    aws, sf = world
    tidewheel_support.seed(aws, sf)
    statement = sf.hold("query", sql_prefix="ALTER USER")
    proc = subprocess.Popen([tidewheel], env=tidewheel_environment(aws, sf),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        sf.wait_held(statement)
        proc.send_signal(signal.SIGQUIT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
        sf.release(statement)
    record(out + err)
    # An exit with 131, not a death by the signal (which would show as -3 and may dump a core).
    assert proc.returncode == 131 and out == "", err
    assert "Tidewheel terminated" not in err


WRITTEN = ("the admin secret corvane-managed-accountadmin-secret was written, account acme was "
           "not created")


@pytest.mark.parametrize("where, signo, created, notice, said", [
    ("CreateSecret", signal.SIGTERM, True,
     "keelmark: interrupted; finishing the write of the admin secret "
     "corvane-managed-accountadmin-secret first, for at most 60 s\n", WRITTEN),
    # Released after its abort: the statement may run before the read-back or after it.
    ("CREATE ACCOUNT", signal.SIGINT, True,
     "keelmark: interrupted; ending CREATE ACCOUNT and asking Snowflake whether the account was "
     "made, for at most 60 s\n",
     "the admin secret corvane-managed-accountadmin-secret was written, "),
    ("SHOW ACCOUNTS", signal.SIGTERM, False, "", "nothing was written: "),
])
def test_keelmark_interrupted_at_a_step_prints_what_was_done(keelmark, emulators, where, signo,
                                                             created, notice, said):
    aws, sf = emulators
    status, out, err = interrupted(keelmark, keelmark_environment(aws, sf), aws, sf, where,
                                   signo)
    remember_secrets(aws)
    # Only a step that the signal does not cut short says what it is finishing.
    assert (status, err) == (128 + signo, notice)
    error, record_ = envelope(out)
    # The interruption first, then what was written, whatever step it cut.
    assert error.startswith(f"interrupted by {signal.Signals(signo).name}; {said}"), error
    assert record_["Success"] is False
    assert record_["SecretCreated"] == created
    assert (aws.secret(ADMIN_SECRET) is not None) == created
    if where == "CREATE ACCOUNT":
        assert sf.state()["aborts"], "the statement in flight was not aborted"
        # Found by the read-back, or not yet: then never "not created", as it may still run.
        if record_["AccountCreated"]:
            assert "account acme was created: " in error, error
            assert len(sf.state()["accounts"]) == 1
        else:
            assert "whether account acme was created is unknown: " in error, error
            assert "the statement may still complete" in error, error
        return
    assert record_["AccountCreated"] is False and sf.state()["accounts"] == []


def test_keelmark_started_with_sigint_ignored_completes(keelmark, emulators):
    aws, sf = emulators
    status, out, err = interrupted(keelmark, keelmark_environment(aws, sf), aws, sf,
                                   "CREATE ACCOUNT", signal.SIGINT, ignore_sigint=True)
    remember_secrets(aws)
    error, record_ = envelope(out)
    assert (status, err, error) == (0, "", None)
    assert (record_["Success"], record_["AccountCreated"], record_["SecretCreated"]) == (
        True, True, True)
    assert len(sf.state()["accounts"]) == 1


# ----- -verbose ---------------------------------------------------------------------------------

def debug_lines(stderr):
    return [line.split("\t", 2)[2] for line in stderr.splitlines() if "DEBUG" in line]


def test_verbose_provisioning_shows_each_step_and_request(keelmark, emulators):
    aws, sf = emulators
    status, out, err = keelmark_support.run(keelmark, aws, sf, "-verbose")
    assert status == 0 and envelope(out)[0] is None
    lines = debug_lines(err)
    for step in ("logging in to the parent organization account", "checking whether account acme",
                 "drawing the admin password from KMS", "finding the KMS key",
                 "creating the admin secret", "creating account acme: CREATE ACCOUNT acme"):
        assert any(line.startswith(step) for line in lines), (step, lines)
    for request in ("AWS KMS GenerateRandom: HTTP 200 in ", "AWS Secrets Manager CreateSecret: ",
                    "snowflake login as user ORGADMIN_USER (POST /session/v1/login-request): "
                    "HTTP 200 in ",
                    "snowflake statement CREATE ACCOUNT (POST /queries/v1/query-request): "
                    "HTTP 200 in "):
        assert any(line.startswith(request) for line in lines), (request, lines)
    # Without -verbose not one line more.
    keelmark_support.fresh((aws, sf))
    assert keelmark_support.run(keelmark, aws, sf)[2] == ""


def test_verbose_rotation_shows_each_step_retry_and_key_fingerprint(tidewheel, world):
    aws, sf = world
    tidewheel_support.seed(aws, sf)
    sf.fault(on="login", http_status=503)
    status, _, lines = tidewheel_support.run(tidewheel, aws, sf, "-verbose")
    assert status == 0 and tidewheel_support.final_error(lines) is None
    debug = [message for level, message in lines if level == "DEBUG"]
    name = secret_name(aws, READONLY)
    new = tidewheel_support.stored(aws, READONLY)[-1]
    new_fp = "SHA256:" + base64.b64encode(
        hashlib.sha256(base64.b64decode(new["publicKey1"])).digest()).decode()
    new = re.escape(new_fp)
    # Every step line names its user; every login its user, every statement its kind.
    for pattern in (
            r"reading the secrets in AWS region us-west-2$",
            rf"{READONLY}: rotating the read-only user with secret {name}$",
            rf"{READONLY}: slot 1 with SHA256:\S+ logs in",
            rf"{READONLY}: key check done; action: rotate",
            rf"{READONLY}: read its secret {name}: key 1 SHA256:\S+, key 2 SHA256:\S+",
            rf"{READONLY}: made new key {new}",
            rf"{READONLY}: secret written \(rotate.*\): key 1 {new}, key 2 SHA256:",
            rf"{READONLY}: snowflake set \(rotate.*\): key 1 {new}",
            rf"{READONLY}: validating the new keys",
            rf"{ADMIN}: rotated",
            rf"snowflake login as user {READONLY} \(",
            r"snowflake login as user CORVANE_USERADMIN \(",
            r"snowflake statement USE ROLE \(",
            r"snowflake statement ALTER USER \(",
            r"AWS Secrets Manager UpdateSecret: HTTP 200 in \d+ ms"):
        assert any(re.match(pattern, line) for line in debug), (pattern, debug)
    # One summary line per user, an INFO line shown at the default level too, as soon as that
    # user's rotation ends; the last line comes after both.
    assert lines[-1] == ("INFO", "Credentials rotation complete.")
    at = [i for i, (_, message) in enumerate(lines) if tidewheel_support.SUMMARY.fullmatch(message)]
    summary = [lines[i][1] for i in at]
    assert len(at) == 2 and all(lines[i][0] == "INFO" for i in at), summary
    admin_begun = next(i for i, (_, message) in enumerate(lines)
                       if message.startswith(f"{ADMIN}: rotating the admin user"))
    assert at[0] < admin_begun < at[1]
    assert re.fullmatch(rf"{READONLY}: rotate \(new primary, old primary as secondary\): rotated, "
                        rf"\d+\.\d s; slot 1 (SHA256:\S+) -> {new}, slot 2 SHA256:\S+ -> \1",
                        summary[0]), summary
    assert re.fullmatch(rf"{ADMIN}: rotate \(new primary, old primary as secondary\): rotated, "
                        r"\d+\.\d s; slot 1 (SHA256:\S+) -> SHA256:\S+, slot 2 SHA256:\S+ -> \1",
                        summary[1]), summary
    # The retry is a warning, shown with or without -verbose.
    [warning] = [message for level, message in lines if level == "WARN"]
    assert re.fullmatch(r"snowflake login as user CORVANE_USERADMIN: attempt 1 failed after "
                        r"\d+\.\d s \(snowflake answered HTTP status 503\); attempt 2 in "
                        r"\d+\.\d s", warning), warning
