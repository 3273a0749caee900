"""tidewheel under faults against the local emulators: each call of a rotation failing in
turn, for a user whose keys both work, whose slot-1 key is refused, and whose keys are both
refused; then the calls that put the stores back failing too. Each run must end with the
error line and status 1 and leave the stores as that way out says."""
import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests.fakes.world import ADMIN, emulated_world, secret_name  # noqa: E402
from tests.tidewheel_support import (SCENARIOS, check_read_only_user,  # noqa: E402
                                     final_error, run, seed)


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
    # The forward ALTER USER, and the validation's reading of the secret (the third
    # DescribeSecret after the forward UpdateSecret: the first two check the version written,
    # before and after ALTER USER).
    alter = calls["statements"].index("alter_user") + 1
    ops = calls["aws"]
    validation_read = ops[:ops.index("UpdateSecret")].count("DescribeSecret") + 3

    def fail_aws(op, nth):
        return lambda aws, sf: aws.fault(op, nth=nth, error="AccessDeniedException")

    def fail_query(nth):
        return lambda aws, sf: sf.fault(on="query", nth=nth, code="002003", sql_state="42501")

    cases = [
        ("Snowflake write fails, secret revert fails",
         [fail_query(alter), fail_aws("UpdateSecret", 2)], "error reverting secret: "),
        ("validation fails, both reverts done", [fail_aws("DescribeSecret", validation_read)],
         "post-rotation key validation failure in RotateCredentials, original keys reverted: "),
        ("validation fails, secret revert fails",
         [fail_aws("DescribeSecret", validation_read), fail_aws("UpdateSecret", 2)],
         "error reverting AWS secret after validation failure: "),
        # After the validation's admin ping: its USE ROLE, then the reverting ALTER USER.
        ("validation fails, Snowflake revert fails",
         [fail_aws("DescribeSecret", validation_read), fail_query(alter + 3)],
         "error reverting SF secret after validation failure: "),
    ]
    for name, injects, words in cases:
        original, seeded_slots = seed(aws, sf, scenario, admin_secret=False)
        for inject in injects:
            inject(aws, sf)
        status, out, lines = run(tidewheel, aws, sf)
        error = final_error(lines)
        assert (status, out) == (1, ""), name
        assert error.startswith("unable to rotate corvane read-only user credentials: " + words), \
            (name, error)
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
