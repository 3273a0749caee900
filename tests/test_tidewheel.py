"""tidewheel end to end against the local AWS and Snowflake emulators, in a private network
where the Snowflake emulator serves HTTPS on 127.0.0.1:443 with a test CA: the command line,
the console, whole rotations, and secrets the tool must refuse."""
import json
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import serialization

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.snowflake.harness import public_key_b64  # noqa: E402
from tests.fakes.world import (ADMIN, READONLY, USERADMIN, USERADMIN_SECRET,  # noqa: E402
                               emulated_world, secret_name, tidewheel_environment)
from tests.tidewheel_support import (ACTION_WORDS, POOL, check_read_only_user,  # noqa: E402
                                     check_rotated_trail, final_error, fingerprint, key_fields,
                                     logs_in, run, seed, slots, stored, summaries)


@pytest.fixture(scope="module")
def world():
    """(aws, sf): both emulators for the module; each test seeds them afresh."""
    with emulated_world() as both:
        yield both


# ----- command line and console -----------------------------------------------------------------

def test_help_and_command_line_errors(tidewheel, world):
    aws, sf = world
    proc = subprocess.run([tidewheel, "-h"], env=tidewheel_environment(aws, sf),
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "")
    assert proc.stderr == (
        "tidewheel uses an account-admin enabled SF user to rotate the credentials for the two "
        "Corvane\n\tusers. If no arguments are given, it will attempt to use AWS_REGION, "
        "AWS_ACCOUNT and SECRET_NAME environment variables. If the\n\tenvironmental variables "
        "are also not configured, it will look for \"corvane-useradmin-secret\" and get the "
        "region and account from an sts\n\tidentity call in the current account.\nUsage:\n"
        "  -region string\n    \tIndicates the AWS region to check for UserAdmin SF credentials\n"
        "  -user-admin-secret string\n    \tIndicates the name of the AWS Secret containing "
        "UserAdmin Credentials\n  -verbose\n    \tEnable verbose logging\n")

    proc = subprocess.run([tidewheel, "-rotate-now"], env=tidewheel_environment(aws, sf),
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith("flag provided but not defined: -rotate-now\ntidewheel uses")


def test_info_lines_choose_region_and_secret_name(tidewheel, world):
    aws, sf = world
    aws.reset()
    sf.reset()
    default = ("INFO", "No secret argument or env value provided, using default SECRET_NAME "
                       "value: corvane-useradmin-secret")
    # Each case: arguments, variables, info lines, the secret's name and the region it is
    # looked up in.
    cases = [
        ((), {}, [("INFO", "No AWS region argument provided, found AWS_REGION environment "
                           f"variable: {aws.region}"), default], "corvane-useradmin-secret",
         aws.region),
        (("-region", aws.region), {"AWS_REGION": "eu-west-1"}, [default],
         "corvane-useradmin-secret", aws.region),
        ((), {"AWS_REGION": None, "AWS_DEFAULT_REGION": "eu-west-1"},
         [("INFO", "No AWS region argument or env value provided, using sts identity info "
                   "eu-west-1"), default], "corvane-useradmin-secret", "eu-west-1"),
        (("-region", aws.region), {"SECRET_NAME": "ops-ua"},
         [("INFO", "No secret argument provided, found SECRET_NAME environment variable "
                   "ops-ua")], "ops-ua", aws.region),
        (("-region", aws.region, "-user-admin-secret", "flag-ua"), {"SECRET_NAME": "ops-ua"}, [],
         "flag-ua", aws.region),
        (("-region", aws.region, "-user-admin-secret", ""), {"SECRET_NAME": ""}, [default],
         "corvane-useradmin-secret", aws.region),
    ]
    for args, variables, info, name, region in cases:
        status, out, lines = run(tidewheel, aws, sf, *args, **variables)
        assert (status, out) == (1, ""), (args, variables)
        assert lines[:-1] == info, (args, variables)
        assert final_error(lines).startswith(
            f"unable to retrieve user admin credentials: cannot find secret {name}: ")
        assert aws.calls("DescribeSecret")[-1]["region"] == region, (args, variables)

    # No region from any source: the line says so, and the first call fails for want of one.
    status, _, lines = run(tidewheel, aws, sf, AWS_REGION=None, AWS_DEFAULT_REGION=None)
    assert status == 1
    assert lines[0] == ("INFO", "No AWS region argument or env value provided, using sts "
                                "identity info ")

    # A session that cannot be opened: its message alone, status 2.
    proc = subprocess.run([tidewheel], capture_output=True, text=True, timeout=60,
                          env=tidewheel_environment(aws, sf, AWS_PROFILE="no-such-profile"))
    assert (proc.returncode, proc.stdout) == (2, "")
    assert "no-such-profile" in proc.stderr and "\t" not in proc.stderr


# ----- whole rotations ----------------------------------------------------------------------------

def test_both_users_rotated_and_the_new_keys_log_in(tidewheel, world):
    aws, sf = world
    seed(aws, sf)
    before = {u: stored(aws, u)[0] for u in (READONLY, ADMIN)}
    status, out, lines = run(tidewheel, aws, sf)
    assert (status, out) == (0, "")
    assert lines[-1] == ("INFO", "Credentials rotation complete.")
    # One connection to each endpoint for the whole run: every handle shares the transport.
    assert aws.connections()["total"] == 1
    assert sf.connections()["api"] == 1

    for user in (READONLY, ADMIN):
        versions = stored(aws, user)
        assert len(versions) == 2
        now = versions[-1]
        assert list(now) == ["account", "host", "port", "privateKey1", "privateKey2",
                             "privateKey1CreateTimestamp", "privateKey2CreateTimestamp",
                             "publicKey1", "publicKey2", "user", "warehouse"]
        assert len(now["publicKey1"]) == 736 and now["publicKey1"].endswith("==")  # 4096 bits
        assert now["privateKey1"].startswith("-----BEGIN RSA PRIVATE KEY-----\n")
        assert now["privateKey2"] == before[user]["privateKey1"]
        assert slots(sf, user) == (now["publicKey1"], now["publicKey2"])
        assert logs_in(sf, user, now["privateKey1"]) and logs_in(sf, user, now["privateKey2"])
        assert not logs_in(sf, user, before[user]["privateKey2"])
        secret = aws.secret(secret_name(aws, user))
        assert secret["Description"] == f"Stores the Corvane Snowflake credentials for the {user} user"

    state = sf.state()
    alters = [s for s in state["statements"] if s["kind"] == "alter_user"]
    assert [(s["user"], s["role"]) for s in alters] == [(USERADMIN, "SECURITYADMIN")] * 2
    # Every session of the tool (not those of the login checks above) was ended by its exit.
    assert not [s for s in state["sessions"] if s["open"] and s["client_app_id"] != "check"]


def test_replace_primary_keeps_the_working_secondary(tidewheel, world):
    aws, sf = world
    original, seeded_slots = seed(aws, sf, "replace_primary")
    status, _, lines = run(tidewheel, aws, sf)
    assert (status, final_error(lines)) == (0, None)
    check_read_only_user(aws, sf, original, seeded_slots, None, "replace_primary")
    # The check found slot 1 refused and slot 2 good; the validation logged in with the new key.
    ro_logins = [(l["key_slot"], l["ok"]) for l in sf.state()["logins"]
                 if l["user"] == READONLY.upper()]
    assert ro_logins == [(None, False), (2, True), (1, True)]


def test_user_admin_key_that_no_longer_logs_in_touches_nobody(tidewheel, world):
    aws, sf = world
    seed(aws, sf)
    sf.seed_user(USERADMIN, public_key=public_key_b64(POOL[-1]), roles=["SECURITYADMIN"])
    status, _, lines = run(tidewheel, aws, sf)
    assert status == 1
    assert final_error(lines).startswith("unable to rotate corvane read-only user credentials: ")
    assert aws.calls("UpdateSecret") == []
    assert [s for s in sf.state()["statements"] if s["kind"] == "alter_user"] == []


def test_throttled_aws_call_and_slow_snowflake_statement(tidewheel, world):
    aws, sf = world
    seed(aws, sf)
    aws.fault("UpdateSecret", error="ThrottlingException")
    status, _, lines = run(tidewheel, aws, sf)
    assert (status, final_error(lines)) == (0, None)
    assert len(aws.calls("UpdateSecret")) == 3  # one retried, two good

    # A statement that does not answer is given up at the secret's time limit; reading the user
    # back shows it did not run, so only the secret is put back.
    original, seeded_slots = seed(aws, sf)
    ua = json.loads(aws.secret(USERADMIN_SECRET)["Versions"][-1]["SecretString"])
    aws.seed_secret(USERADMIN_SECRET, string=json.dumps({**ua, "requestTimeout": 2}))
    sf.fault(on="query", sql_prefix="ALTER USER", delay=20)  # the read-only user's
    started = time.monotonic()
    status, _, lines = run(tidewheel, aws, sf, timeout=120)
    assert time.monotonic() - started < 60
    assert status == 1
    error = final_error(lines)
    assert error.startswith(
        "unable to rotate corvane read-only user credentials: could not set corvane_readonly new "
        "RSA 1 value: DESC USER shows other keys "
        f"({fingerprint(seeded_slots[0])}, {fingerprint(seeded_slots[1])}), so they were not "
        "set; a statement Snowflake could not abort may still set them, and the next run checks "
        "the keys: snowflake statement did not finish within the time limit of 2000 ms"), error
    assert summaries(lines)[READONLY][1] == "secret put back, snowflake not written"
    check_read_only_user(aws, sf, original, seeded_slots, error)


# ----- the audit trail ----------------------------------------------------------------------------

def test_the_default_output_says_what_each_users_rotation_did(tidewheel, world):
    aws, sf = world
    fp = fingerprint
    # The read-only user's key 1 is refused, so only its primary is replaced; the admin user's
    # keys rotate.
    ro_before, _ = seed(aws, sf, "replace_primary")
    admin_before = stored(aws, ADMIN)[0]
    status, _, lines = run(tidewheel, aws, sf)
    # The entry's two lines, a line per user, the last line.
    assert status == 0 and len(lines) == 5, lines
    found = check_rotated_trail(lines)
    ro, admin = stored(aws, READONLY)[-1], stored(aws, ADMIN)[-1]
    assert found[READONLY] == (
        ACTION_WORDS["replace_primary"], "rotated",
        f"slot 1 {fp(ro_before['publicKey1'])} -> {fp(ro['publicKey1'])}, "
        f"slot 2 {fp(ro_before['publicKey2'])}")
    assert found[ADMIN] == (
        ACTION_WORDS["rotate"], "rotated",
        f"slot 1 {fp(admin_before['publicKey1'])} -> {fp(admin['publicKey1'])}, "
        f"slot 2 {fp(admin_before['publicKey2'])} -> {fp(admin_before['publicKey1'])}")

    # A failed run names where each user was left: the read-only user rotated, the admin user
    # whose ALTER USER Snowflake refused with only its secret put back.
    seed(aws, sf)
    admin_before, admin_slots = stored(aws, ADMIN)[0], slots(sf, ADMIN)
    sf.fault(on="query", sql_prefix=f"ALTER USER {ADMIN}", code="003001", sql_state="42501")
    status, _, lines = run(tidewheel, aws, sf)
    assert status == 1 and final_error(lines).startswith(
        "unable to rotate corvane admin user credentials: "
        f"could not set {ADMIN} new RSA 1 value: ")
    found = summaries(lines[:-1])
    assert list(found) == [READONLY, ADMIN] and found[READONLY][1] == "rotated"
    admin = stored(aws, ADMIN)
    assert found[ADMIN] == (
        ACTION_WORDS["rotate"], "secret put back, snowflake not written",
        f"slot 1 {fp(admin_before['publicKey1'])}, slot 2 {fp(admin_before['publicKey2'])}; "
        f"new key {fp(admin[1]['publicKey1'])}")
    assert len(admin) == 3 and key_fields(admin[-1]) == key_fields(admin_before)
    assert slots(sf, ADMIN) == admin_slots

    # Nothing written, for a user whose key 1 Snowflake refuses: the line says that the two
    # stores may not agree, and the admin user, never begun, has no line.
    ro_before, _ = seed(aws, sf, "replace_primary")
    aws.fault("UpdateSecret", error="AccessDeniedException")
    status, _, lines = run(tidewheel, aws, sf)
    assert status == 1 and final_error(lines).startswith(
        "unable to rotate corvane read-only user credentials: error in RotateCredentials while "
        "updating AWS secret: ")
    found = summaries(lines[:-1])
    assert list(found) == [READONLY]
    action, left, keys = found[READONLY]
    assert (action, left) == (ACTION_WORDS["replace_primary"], "nothing was written; the two may "
                              "not agree until tidewheel runs again")
    assert keys.startswith(f"slot 1 {fp(ro_before['publicKey1'])}, "
                           f"slot 2 {fp(ro_before['publicKey2'])}; new key SHA256:"), keys
    assert len(stored(aws, READONLY)) == 1


# ----- bad input ----------------------------------------------------------------------------------

def test_malformed_read_only_secret_changes_nothing(tidewheel, world):
    aws, sf = world
    name = None
    cases = [
        ("not JSON", lambda s: "{\"user\": corvane_readonly}",
         "unable to retrieve corvane read-only user information: cannot get snowflake master "
         "credentials: connection secret is not valid JSON: "),
        ("port as a number", lambda s: json.dumps({**s, "port": 443}),
         "unable to retrieve corvane read-only user information: cannot get snowflake master "
         "credentials: connection secret is not readable: the value of \"port\" at offset "),
        ("warehouse missing", lambda s: json.dumps({k: v for k, v in s.items()
                                                     if k != "warehouse"}),
         "unable to rotate corvane read-only user credentials: error in RotateCredentials while "
         "retrieving AWS secret: snowflake config information missing for {name}"),
        ("slot 1 not PKCS#8", lambda s: json.dumps({**s, "privateKey1": POOL[0].private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption()).decode()}),
         "unable to retrieve corvane read-only user information: cannot get snowflake master "
         "credentials: failed to parse primary private key: "),
        ("slot 1 empty, no password", lambda s: json.dumps({**s, "privateKey1": ""}),
         "unable to retrieve corvane read-only user information: cannot get snowflake master "
         "credentials: both private key and password fields are nil, check credential setup"),
        ("user not a plain identifier",
         lambda s: json.dumps({**s, "user": "corvane_readonly SET PASSWORD='x'"}),
         "unable to rotate corvane read-only user credentials: error in RotateCredentials while "
         "retrieving AWS secret: snowflake user name in {name} is not a plain identifier"),
    ]
    for label, rewrite, expected in cases:
        original, seeded_slots = seed(aws, sf)
        name = secret_name(aws, READONLY)
        aws.seed_secret(name, string=rewrite(original))
        before = aws.secret(name)["Versions"]
        status, out, lines = run(tidewheel, aws, sf)
        assert (status, out) == (1, ""), label
        assert final_error(lines).startswith(expected.format(name=name)), (label, lines[-1])
        assert aws.secret(name)["Versions"] == before, label
        assert slots(sf, READONLY) == seeded_slots, label
        assert [s for s in sf.state()["statements"] if s["kind"] == "alter_user"] == [], label
