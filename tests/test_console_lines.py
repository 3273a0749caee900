"""What the console says of waits, retries and who does what, against the emulators: a call that
hangs or is retried is a WARN line at the default level, a run without either prints exactly
what it always printed (tidewheel with its audit trail, a line per user), and -verbose names the
user of each Snowflake login and the kind of each statement, never its literals. Runs in a
private network where the Snowflake emulator serves HTTPS on 127.0.0.1:443."""
import re
import subprocess

import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests import keelmark_support, tidewheel_support  # noqa: E402
from tests.fakes.world import (ADMIN, ORGADMIN, READONLY, USERADMIN,  # noqa: E402
                               emulated_world, keelmark_environment, tidewheel_environment)
from tests.keelmark_support import envelope  # noqa: E402
from tests.leakcheck import record, remember_secrets  # noqa: E402

ANSI = re.compile(r"\x1b\[[0-9;]*m")
ADMIN_SECRET = "corvane-managed-accountadmin-secret"


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


def console(stderr):
    """[(level, message)] of a tool's console lines."""
    lines = []
    for line in stderr.splitlines():
        fields = line.split("\t")
        assert len(fields) == 3, line
        lines.append((ANSI.sub("", fields[1]), fields[2]))
    return lines


def run_held_login(binary, env, sf, *args):
    """Runs `binary` with the first Snowflake login held until the tool has written a WARN
    line; returns (stderr up to that line, status, stdout, the rest of stderr). The hold's own
    bound (60 s) lets the login go should the line never come, so such a run cannot hang."""
    hold = sf.hold("login")
    proc = subprocess.Popen([binary, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        sf.wait_held(hold)
        first = ""
        while line := proc.stderr.readline():
            first += line
            if "WARN" in line:
                break
        sf.release(hold)
        out, rest = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    record(out + first + rest)
    return first, proc.returncode, out, rest


# ----- waits and retries at the default level ---------------------------------------------------

# What tidewheel's entry says first, under the emulators' environment.
TIDEWHEEL_ENTRY = [
    ("INFO", "No AWS region argument provided, found AWS_REGION environment variable: us-west-2"),
    ("INFO", "No secret argument or env value provided, using default SECRET_NAME value: "
             "corvane-useradmin-secret")]
SLOW_LOGIN = (r"snowflake login as user {}: no answer after 10 s \(attempt 1\); still waiting, "
              r"for at most \d+ s more")


def test_a_hanging_login_is_warned_of_while_it_hangs(keelmark, tidewheel, world):
    aws, sf = keelmark_support.fresh(world)
    env = keelmark_environment(aws, sf, TZ="UTC")
    first, status, out, rest = run_held_login(keelmark, env, sf, "-dry-run")
    remember_secrets(aws)
    [(level, message)] = console(first)
    assert level == "WARN" and re.fullmatch(SLOW_LOGIN.format(ORGADMIN), message), first
    # Once answered, the run goes on as ever: the warning was the only line.
    assert (status, rest) == (0, "")
    assert envelope(out)[0] is None

    tidewheel_support.seed(aws, sf)
    first, status, _, rest = run_held_login(tidewheel, tidewheel_environment(aws, sf), sf)
    remember_secrets(aws)
    assert status == 0
    *entry, (level, message) = console(first)
    assert entry == TIDEWHEEL_ENTRY
    assert level == "WARN" and re.fullmatch(SLOW_LOGIN.format(USERADMIN), message), first
    # Then only the audit trail: each user's summary and the last line.
    rest = console(rest)
    assert len(rest) == 3, rest
    tidewheel_support.check_rotated_trail(rest)


def test_each_retry_is_one_warn_line_naming_service_operation_attempt_and_wait(keelmark, world):
    aws, sf = keelmark_support.fresh(world)
    aws.fault("GenerateRandom", error="ThrottlingException", message="Rate exceeded")
    sf.fault(on="login", http_status=503)
    status, out, err = keelmark_support.run(keelmark, aws, sf, "-dry-run")
    assert status == 0 and envelope(out)[0] is None
    lines = console(err)
    assert [level for level, _ in lines] == ["WARN", "WARN"], err
    assert re.fullmatch(rf"snowflake login as user {ORGADMIN}: attempt 1 failed after \d+\.\d s "
                        r"\(snowflake answered HTTP status 503\); attempt 2 in \d+\.\d s",
                        lines[0][1]), lines[0]
    assert re.fullmatch(r"AWS KMS GenerateRandom: attempt 1 of 3 failed after \d+\.\d s "
                        r"\(ThrottlingException: Rate exceeded \(status code: 400, request id: "
                        r"[^)]+\)\); attempt 2 in \d+\.\d s", lines[1][1]), lines[1]


def test_runs_without_waits_or_retries_print_what_they_always_printed(keelmark, tidewheel, world):
    aws, sf = keelmark_support.fresh(world)
    for args in ((), ("-dry-run",), ("-test-connection",)):
        status, out, err = keelmark_support.run(keelmark, aws, sf, *args)
        assert (status, err) == (0, ""), args
        assert envelope(out)[0] is None
        keelmark_support.fresh(world)

    tidewheel_support.seed(aws, sf)
    status, out, lines = tidewheel_support.run(tidewheel, aws, sf)
    assert (status, out) == (0, "")
    # The entry's lines, then the audit trail: one summary line per user and the last line.
    assert lines[:-3] == TIDEWHEEL_ENTRY, lines
    tidewheel_support.check_rotated_trail(lines)


# ----- -verbose: who and what --------------------------------------------------------------------

def debug_lines(lines):
    return [message for level, message in lines if level == "DEBUG"]


def requests_of(debug):
    """The Snowflake requests of -verbose in order, each as what it is called before its
    method and path: "login as user X", "statement USE ROLE", "session close"."""
    return [m.group(1) for m in (re.match(r"snowflake (.+) \((?:POST|GET) /[^)]*\): HTTP 200 in "
                                          r"\d+ ms$", line) for line in debug) if m]


def test_verbose_provisioning_names_the_login_user_each_statement_and_the_expected_not_found(
        keelmark, world):
    aws, sf = keelmark_support.fresh(world)
    status, out, err = keelmark_support.run(keelmark, aws, sf, "-verbose")
    assert status == 0 and envelope(out)[0] is None
    debug = debug_lines(console(err))
    assert requests_of(debug) == [f"login as user {ORGADMIN}", "statement USE ROLE",
                                  "statement SHOW ACCOUNTS", "statement CREATE ACCOUNT",
                                  "session close"], debug
    # The not-found of a first account reads as expected, not as a bare HTTP 400.
    at = next(i for i, line in enumerate(debug) if "DescribeSecret" in line)
    assert re.fullmatch(r"AWS Secrets Manager DescribeSecret: answered ResourceNotFoundException "
                        r"\(HTTP 400\) in \d+ ms", debug[at]), debug[at]
    assert debug[at + 1] == (f"the admin secret {ADMIN_SECRET} does not exist yet, as expected "
                             "before the first account: it will be created")
    assert not [line for line in debug if re.search(r": HTTP 4\d\d in", line)], debug


def test_verbose_rotation_names_the_user_of_every_login_and_each_statement(tidewheel, world):
    aws, sf = world
    tidewheel_support.seed(aws, sf)
    status, _, lines = tidewheel_support.run(tidewheel, aws, sf, "-verbose")
    assert status == 0 and tidewheel_support.final_error(lines) is None
    requests = requests_of(debug_lines(lines))
    logins = [r for r in requests if r.startswith("login as user ")]
    # The user-admin login comes first, whatever connection settings were shown before it; each
    # key slot's check logs in as the service user itself.
    assert logins[0] == f"login as user {USERADMIN}"
    assert {r[len("login as user "):] for r in logins} == {USERADMIN, READONLY, ADMIN}
    statements = [r for r in requests if r.startswith("statement ")]
    assert set(statements) == {"statement SELECT 1", "statement USE ROLE", "statement ALTER USER"}
    assert statements.count("statement ALTER USER") == 2  # one per service user
    assert "session close" in requests
    # Every Snowflake request is named; none is left as a bare method and path.
    assert not [line for line in debug_lines(lines) if re.match(r"snowflake (POST|GET) /", line)]
