"""tidewheel under faults against the local emulators: each call of a rotation failing in
turn, for a user whose keys both work, whose slot-1 key is refused, and whose keys are both
refused; then the calls that put the stores back failing too, and writes whose answer never
came. Each run must end with the error line and status 1 and leave the stores as that way out
says."""
import json

import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.world import (ADMIN, READONLY, USERADMIN_SECRET, emulated_world,  # noqa: E402
                               secret_name)
from tests.tidewheel_support import (ACTION_WORDS, SCENARIOS,  # noqa: E402
                                     check_read_only_user, final_error, run, seed, summaries)

DISAGREE = "; the two may not agree until tidewheel runs again"


@pytest.fixture(scope="module")
def world():
    """(aws, sf): both emulators for the module; each test seeds them afresh."""
    with emulated_world() as both:
        yield both


# ----- faults, one call at a time -------------------------------------------------------------

def baseline(tidewheel, aws, sf, scenario):
    """Runs the scenario without faults and no admin user's secret, so that the run ends after
    the read-only user's rotation; returns the calls it made: AWS operations in order, and the
    counts of Snowflake logins, statements and session closes."""
    original, seeded_slots = seed(aws, sf, scenario, admin_secret=False)
    status, _, lines = run(tidewheel, aws, sf)
    error = final_error(lines)
    assert status == 1 and error.startswith(
        "unable to retrieve corvane admin user information: cannot find secret "
        f"{secret_name(aws, ADMIN)}: ")
    check_read_only_user(aws, sf, original, seeded_slots, error, scenario)
    state = sf.state()
    return {"aws": [c["operation"] for c in aws.calls()],
            "login": len(state["logins"]), "query": len(state["statements"]),
            "close": len([s for s in state["sessions"] if not s["open"]]),
            "statements": [s["kind"] for s in state["statements"]]}


def faults_of(calls):
    """One fault for each call of the run, each as (name, inject)."""
    faults = []
    seen = {}
    for op in calls["aws"]:
        seen[op] = seen.get(op, 0) + 1
        nth = seen[op]
        faults.append((f"{op} #{nth}", lambda aws, sf, op=op, nth=nth: aws.fault(
            op, nth=nth, error="AccessDeniedException", message="not allowed")))
    for on, code in (("login", "390100"), ("query", "002003")):
        for nth in range(1, calls[on] + 1):
            faults.append((f"snowflake {on} #{nth}", lambda aws, sf, on=on, nth=nth, code=code:
                           sf.fault(on=on, nth=nth, code=code, sql_state="42501")))
    # A close that fails for good: a 5xx asking for a wait beyond the close's time limit, or a
    # connection dropped on every attempt within it (some attempts may be left for the closes
    # after it). 390111 would not do: it means the session is already closed.
    for nth in range(1, calls["close"] + 1):
        faults.append((f"snowflake close #{nth} 503", lambda aws, sf, nth=nth: sf.fault(
            on="close", nth=nth, http_status=503, retry_after=60)))
        faults.append((f"snowflake close #{nth} dropped", lambda aws, sf, nth=nth: sf.fault(
            on="close", nth=nth, drop="before", times=5)))
    return faults


# Each scenario's faults in PARTS slices, so that the slices can run at once (see --shard).
PARTS = 3


@pytest.mark.parametrize("part", range(PARTS))
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_every_call_failing_in_turn(tidewheel, world, scenario, part):
    aws, sf = world
    calls = baseline(tidewheel, aws, sf, scenario)
    problems = []
    for name, inject in faults_of(calls)[part::PARTS]:
        original, seeded_slots = seed(aws, sf, scenario, admin_secret=False)
        inject(aws, sf)
        status, out, lines = run(tidewheel, aws, sf)
        try:
            assert (status, out) == (1, "")
            check_read_only_user(aws, sf, original, seeded_slots, final_error(lines))
        except AssertionError as e:
            problems.append(f"{name}: {final_error(lines)!r}: {e}")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_revert_calls_failing(tidewheel, world, scenario):
    aws, sf = world
    calls = baseline(tidewheel, aws, sf, scenario)
    # The validation's reading of the secret: the third DescribeSecret after the forward
    # UpdateSecret (the first two check the version written, before and after ALTER USER).
    ops = calls["aws"]
    validation_read = ops[:ops.index("UpdateSecret")].count("DescribeSecret") + 3

    def fail_aws(op, nth):
        return lambda aws, sf: aws.fault(op, nth=nth, error="AccessDeniedException")

    def fail_alter(nth):
        """Snowflake refuses the nth ALTER USER: 1 the forward one, 2 the one putting it back."""
        return lambda aws, sf: sf.fault(on="query", sql_prefix="ALTER USER", nth=nth,
                                        code="002003", sql_state="42501")

    # Both stores hold the keys the secret was read with, Snowflake set to them again.
    put_back = {"secret put back, snowflake has its old keys"}
    # Each case: faults, the words that begin the error, where the read-only user's summary
    # may say its stores were left, and the ALTER USERs Snowflake ran (a refused one is not
    # run). A refused forward ALTER USER changed nothing in Snowflake: only the secret is put
    # back.
    cases = [
        ("Snowflake write fails, secret revert fails",
         [fail_alter(1), fail_aws("UpdateSecret", 2)], "error reverting secret: ",
         {"secret has the new keys, snowflake not written" + DISAGREE}, 0),
        ("validation fails, both reverts done", [fail_aws("DescribeSecret", validation_read)],
         "post-rotation key validation failure in RotateCredentials, original keys reverted: ",
         put_back, 2),
        ("validation fails, secret revert fails",
         [fail_aws("DescribeSecret", validation_read), fail_aws("UpdateSecret", 2)],
         "error reverting AWS secret after validation failure: ",
         {"secret has the new keys, snowflake has the new keys"}, 1),
        ("validation fails, Snowflake revert fails",
         [fail_aws("DescribeSecret", validation_read), fail_alter(2)],
         "error reverting SF secret after validation failure: ",
         {"secret put back, snowflake has the new keys" + DISAGREE}, 1),
    ]
    for name, injects, words, left, alters in cases:
        original, seeded_slots = seed(aws, sf, scenario, admin_secret=False)
        for inject in injects:
            inject(aws, sf)
        status, out, lines = run(tidewheel, aws, sf)
        error = final_error(lines)
        assert (status, out) == (1, ""), name
        assert error.startswith("unable to rotate corvane read-only user credentials: " + words), \
            (name, error)
        action, said, _ = summaries(lines)[READONLY]
        assert action == ACTION_WORDS[scenario] and said in left, (name, said)
        assert [s["kind"] for s in sf.state()["statements"]].count("alter_user") == alters, name
        check_read_only_user(aws, sf, original, seeded_slots, error, scenario)


# ----- writes whose answer never came ------------------------------------------------------------

def test_a_secret_write_applied_without_an_answer_is_read_back_and_the_run_goes_on(tidewheel,
                                                                                   world):
    aws, sf = world
    original, seeded_slots = seed(aws, sf, "rotate", admin_secret=False)
    # Every attempt of the forward write is applied (the same version each time) and its reply
    # lost: the client gives up, and only reading the secret back tells that it was written.
    aws.fault("UpdateSecret", nth=1, times=5, drop=True, after=True)
    status, _, lines = run(tidewheel, aws, sf)
    error = final_error(lines)
    assert status == 1 and error.startswith(
        "unable to retrieve corvane admin user information: "), error
    check_read_only_user(aws, sf, original, seeded_slots, error, "rotate")


def test_an_alter_user_whose_answer_was_lost_is_settled_by_reading_the_user_back(tidewheel,
                                                                                 world):
    aws, sf = world
    lost = {"on": "query", "sql_prefix": "ALTER USER", "drop": "after", "times": 50}
    # Each case: the faults, where the read-only user's summary says its stores were left, the
    # start of the error, and the statements that set or read back its keys.
    cases = [
        # Every attempt runs and loses its answer: DESC USER shows the new keys, set.
        ("applied", [lost], "rotated", "unable to retrieve corvane admin user information: ",
         ["ALTER", "DESC"]),
        # DESC USER is refused too: the keys may be set, so both stores are put back; the
        # revert's answer is lost as well, and DESC USER then shows the old keys back.
        ("applied, the user unreadable",
         [lost, {"on": "query", "sql_prefix": "DESC USER", "code": "002003",
                 "sql_state": "42501"}],
         "secret put back, snowflake has its old keys",
         "unable to rotate corvane read-only user credentials: could not set corvane_readonly new "
         "RSA 1 value: reading the user back failed too (002003 (42501): ",
         ["ALTER", "ALTER", "DESC"]),
    ]
    for name, faults, left, words, statements in cases:
        original, seeded_slots = seed(aws, sf, "rotate", admin_secret=False)
        # Each statement's attempts give up after 5 s.
        ua = json.loads(aws.secret(USERADMIN_SECRET)["Versions"][-1]["SecretString"])
        aws.seed_secret(USERADMIN_SECRET, string=json.dumps({**ua, "requestTimeout": 5}))
        for fault in faults:
            sf.fault(**fault)
        status, _, lines = run(tidewheel, aws, sf, "-verbose")
        error = final_error(lines)
        assert status == 1 and error.startswith(words), (name, error)
        assert summaries(lines)[READONLY][1] == left, name
        assert [st["sql"].split()[0] for st in sf.state()["statements"]
                if st["sql"].startswith(("ALTER USER", "DESC USER"))] == statements, name
        # What DESC USER found is said, at least with -verbose.
        assert ("DEBUG", f"{READONLY}: its answer was lost, but DESC USER shows the keys set"
                ) in lines, name
        check_read_only_user(aws, sf, original, seeded_slots, error, "rotate")
