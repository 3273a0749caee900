"""tidewheel keeps every working key: a slot counts as failed only when Snowflake refuses it,
stored public keys give way to the ones their private keys make, two runs at once leave one
rotation in force, and a full rotation logs in no more often than the work needs. Against the
local emulators, in a private network where Snowflake is served on 127.0.0.1:443."""
import json
import subprocess

import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.snowflake.harness import public_key_b64  # noqa: E402
from tests.fakes.world import (READONLY, emulated_world, secret_name,  # noqa: E402
                               tidewheel_environment)
from tests.leakcheck import record, remember_secrets  # noqa: E402
from tests.tidewheel_support import (ACTION_WORDS, POOL, can_log_in,  # noqa: E402
                                     final_error, key_fields, logs_in, public_of, run, seed,
                                     slots, stored)


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


def rewrite(aws, user, **changes):
    name = secret_name(aws, user)
    value = json.loads(aws.secret(name)["Versions"][-1]["SecretString"])
    aws.seed_secret(name, string=json.dumps({**value, **changes}))


# ----- what a slot check may conclude -------------------------------------------------------------

@pytest.mark.parametrize("fault", [
    {"http_status": 503, "times": 100},
    {"http_status": 429, "times": 100},
    {"drop": "before", "times": 100},
    {"delay": 5},
], ids=["503", "429", "dropped", "timeout"])
def test_a_slot_snowflake_could_not_try_ends_the_run_with_nothing_written(tidewheel, world,
                                                                          fault):
    aws, sf = world
    original, seeded_slots = seed(aws, sf)
    # The slot's login gives up after 3 s instead of retrying for minutes.
    rewrite(aws, READONLY, loginTimeout=3)
    before = stored(aws, READONLY)
    sf.fault(on="login", nth=2, **fault)  # the admin's login is the first
    status, _, lines = run(tidewheel, aws, sf)
    error = final_error(lines)
    assert status == 1 and error.startswith(
        "unable to rotate corvane read-only user credentials: could not check the keys in "
        f"{secret_name(aws, READONLY)}, slot 1: "), error
    assert stored(aws, READONLY) == before
    assert slots(sf, READONLY) == seeded_slots


# ----- stored public keys ------------------------------------------------------------------------

@pytest.mark.parametrize("slot, scenario", [(1, "rotate"), (2, "replace_primary")])
def test_a_public_key_not_its_private_keys_gives_way_to_the_derived_one(tidewheel, world, slot,
                                                                        scenario):
    aws, sf = world
    original, _ = seed(aws, sf, scenario)
    derived = public_of(original[f"privateKey{slot}"])
    stranger = public_key_b64(POOL[-1])
    assert stranger != derived
    rewrite(aws, READONLY, **{f"publicKey{slot}": stranger})
    remember_secrets(aws)
    status, _, lines = run(tidewheel, aws, sf)
    assert status == 0 and final_error(lines) is None
    name = secret_name(aws, READONLY)
    assert ("WARN", f"{name}: the public key of slot {slot} is not the one of its private key; "
                    "the key derived from the private key is used and written back") in lines
    # The kept key is the derived one, in both stores, and still logs in.
    now, sf_now = stored(aws, READONLY)[-1], slots(sf, READONLY)
    assert now["publicKey2"] == derived and sf_now[1] == derived
    assert stranger not in sf_now and stranger not in (now["publicKey1"], now["publicKey2"])
    kept = original["privateKey1" if scenario == "rotate" else "privateKey2"]
    assert logs_in(sf, READONLY, kept)


# ----- two runs at once ---------------------------------------------------------------------------

def start(tidewheel, aws, sf):
    return subprocess.Popen([tidewheel], env=tidewheel_environment(aws, sf),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc):
    out, err = proc.communicate(timeout=300)
    record(out + err)
    return proc.returncode, err.splitlines()[-1]


def check_one_rotation_in_force(aws, sf, original, seeded_slots):
    """Both stores agree, the keys in them log in, and the primary from before the runs is
    still there, as the second slot of the one rotation that won."""
    now, sf_now = stored(aws, READONLY)[-1], slots(sf, READONLY)
    assert (now["publicKey1"], now["publicKey2"]) == sf_now
    assert can_log_in(now, sf_now) and logs_in(sf, READONLY, now["privateKey1"])
    assert key_fields(now)["publicKey2"] == original["publicKey1"] == seeded_slots[0]


def test_two_runs_released_together_leave_one_rotation(tidewheel, world):
    aws, sf = world
    original, seeded_slots = seed(aws, sf)
    hold = aws.hold("UpdateSecret", times=2)
    runs = [start(tidewheel, aws, sf) for _ in range(2)]
    try:
        aws.wait_held(hold, count=2)  # both read the same version and wrote nothing yet
        aws.release(hold)
        outcomes = sorted(finish(p) for p in runs)
    finally:
        for p in runs:
            p.kill()
    remember_secrets(aws)
    (won, _), (lost, line) = outcomes
    assert (won, lost) == (0, 1), outcomes
    assert "another rotation changed the secret since this one read it" in line
    check_one_rotation_in_force(aws, sf, original, seeded_slots)
    # The loser's write never took: one rotation of the read-only user's secret.
    assert len(stored(aws, READONLY)) == 2


def hold_after_the_write(aws, sf):
    """Holds the first run's check of the secret's version right after its write, before it
    sets Snowflake; returns the release."""
    written = aws.hold("UpdateSecret")
    aws.wait_held(written)
    check = aws.hold("DescribeSecret")  # the next one is that run's own
    aws.release(written)
    aws.wait_held(check)
    return lambda: aws.release(check)


def hold_the_alter_user(aws, sf):
    """Holds the first run's ALTER USER, sent after its check found its own write current."""
    statement = sf.hold("query", sql_prefix="ALTER USER")
    sf.wait_held(statement)
    return lambda: sf.release(statement)


@pytest.mark.parametrize("hold, statements", [
    # The first finds the second's write and sets nothing.
    (hold_after_the_write, 1),
    # Snowflake cannot compare and swap: the first's ALTER USER overwrites the second's keys,
    # and the first then finds the second's write and sets Snowflake to its keys again.
    (hold_the_alter_user, 3),
], ids=["before its version check", "at its ALTER USER"])
def test_a_run_that_started_while_another_waited_before_setting_snowflake_wins(tidewheel,
                                                                               world, hold,
                                                                               statements):
    aws, sf = world
    original, seeded_slots = seed(aws, sf)
    first = start(tidewheel, aws, sf)
    try:
        release = hold(aws, sf)  # the first wrote the secret and is about to set Snowflake
        second = start(tidewheel, aws, sf)
        status, line = finish(second)
        assert status == 0, line
        release()
        out, err = first.communicate(timeout=300)
    finally:
        first.kill()
    record(out + err)
    remember_secrets(aws)
    line = err.splitlines()[-1]
    assert first.returncode == 1 and (
        "another rotation changed the " + secret_name(aws, READONLY)) in line, line
    # Its audit line leaves both stores to the second run.
    assert (f"{READONLY}: {ACTION_WORDS['rotate']}: secret and snowflake left to another "
            "rotation, ") in err, err
    # The second found the first's new key refused, kept the old primary and replaced the rest;
    # the first put nothing back, and Snowflake holds the second's keys.
    now, sf_now = stored(aws, READONLY)[-1], slots(sf, READONLY)
    assert (now["publicKey1"], now["publicKey2"]) == sf_now
    assert sf_now[1] == seeded_slots[0] and logs_in(sf, READONLY, now["privateKey1"])
    assert len(stored(aws, READONLY)) == 3  # read, the first's write, the second's
    assert [s["sql"].startswith(f"ALTER USER {READONLY}")
            for s in sf.state()["statements"]].count(True) == statements


# ----- round trips ------------------------------------------------------------------------------

def test_a_full_rotation_logs_in_once_per_session_the_work_needs(tidewheel, world):
    aws, sf = world
    seed(aws, sf)
    status, _, lines = run(tidewheel, aws, sf)
    assert status == 0 and final_error(lines) is None
    state = sf.state()
    # The admin once; per user a login to check slot 1 and one to validate the new key.
    assert len(state["logins"]) == 5
    # Per user two checks (a ping of the admin session and of slot 1), ALTER USER and the
    # validation's two pings; USE ROLE only once, before the first secret's write: the admin
    # session keeps its role for the whole run.
    per_user = ["select1", "select1", "alter_user", "select1", "select1"]
    assert [s["kind"] for s in state["statements"]] == (
        per_user[:2] + ["use_role"] + per_user[2:] + per_user)
    # Every session is logged out by the end: no live token is left behind.
    assert not any(s["open"] for s in state["sessions"])


# ----- an operator's rollback ---------------------------------------------------------------------

def current_secret(aws, user):
    """The user's secret as AWSCURRENT labels it, and that version's id."""
    versions = aws.secret(secret_name(aws, user))["Versions"]
    now = next(v for v in versions if "AWSCURRENT" in v["VersionStages"])
    return json.loads(now["SecretString"]), now["VersionId"]


def roll_back(aws, user):
    """The Secrets Manager guide's rollback: AWSCURRENT back to the version before the current
    one. Returns (that version's id, the id of the one rolled back)."""
    import botocore.session
    name = secret_name(aws, user)
    stages = {v["VersionId"]: v["VersionStages"] for v in aws.secret(name)["Versions"]}
    rotated = next(v for v, s in stages.items() if "AWSCURRENT" in s)
    before = next(v for v, s in stages.items() if "AWSPREVIOUS" in s)
    operator = botocore.session.Session().create_client(
        "secretsmanager", region_name=aws.region, endpoint_url=aws.url,
        aws_access_key_id=aws.access_key, aws_secret_access_key=aws.secret_key)
    operator.update_secret_version_stage(SecretId=name, VersionStage="AWSCURRENT",
                                         MoveToVersionId=before, RemoveFromVersionId=rotated)
    return before, rotated


def test_a_rollback_while_the_new_keys_are_validated_leaves_both_stores_to_it(tidewheel, world):
    aws, sf = world
    original, seeded_slots = seed(aws, sf)
    written = aws.hold("UpdateSecret")
    proc = start(tidewheel, aws, sf)
    try:
        aws.wait_held(written)
        # After the write: the checks before and after ALTER USER, the validation's read of the
        # secret, then its last look at the version, held here.
        last_look = aws.hold("DescribeSecret", nth=4)
        aws.release(written)
        aws.wait_held(last_look)
        # The new key has logged in; the operator rolls the secret back meanwhile.
        before, _ = roll_back(aws, READONLY)
        aws.release(last_look)
        out, err = proc.communicate(timeout=300)
    finally:
        proc.kill()
    record(out + err)
    remember_secrets(aws)
    # The run does not report the keys it validated as in force, and puts nothing back over
    # the rollback.
    assert proc.returncode == 1, err
    assert ("another rotation changed the " + secret_name(aws, READONLY) + " secret after this "
            "one wrote it") in err.splitlines()[-1], err
    assert (f"{READONLY}: {ACTION_WORDS['rotate']}: secret and snowflake left to another "
            "rotation, ") in err, err
    assert current_secret(aws, READONLY) == (original, before)
    assert len(stored(aws, READONLY)) == 2
    # Snowflake keeps the run's keys, among them the rolled-back version's key 1.
    assert slots(sf, READONLY)[1] == seeded_slots[0] == original["publicKey1"]
    assert logs_in(sf, READONLY, original["privateKey1"])


def test_a_run_after_an_operators_rollback_rotates(tidewheel, world):
    aws, sf = world
    original, seeded_slots = seed(aws, sf)
    status, _, lines = run(tidewheel, aws, sf)
    assert status == 0 and final_error(lines) is None
    # Snowflake keeps the rotation's keys, among them the old primary, which still logs in.
    before, rotated = roll_back(aws, READONLY)
    assert current_secret(aws, READONLY) == (original, before)

    status, _, lines = run(tidewheel, aws, sf)
    remember_secrets(aws)
    assert status == 0 and final_error(lines) is None, final_error(lines)
    now, version = current_secret(aws, READONLY)
    assert version not in (before, rotated)
    sf_now = slots(sf, READONLY)
    assert (now["publicKey1"], now["publicKey2"]) == sf_now
    assert now["publicKey2"] == original["publicKey1"] == seeded_slots[0]
    assert logs_in(sf, READONLY, now["privateKey1"])
