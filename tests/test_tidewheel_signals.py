"""tidewheel and an operator's signals once a write has begun: a second SIGINT or SIGTERM is only
acknowledged, and the run still ends as after one; SIGQUIT stops at once and says what each store
may hold."""
import signal
import subprocess

import pytest

from tests.netns import enter_private_network

enter_private_network()

from tests import tidewheel_support  # noqa: E402
from tests.fakes.world import emulated_world, tidewheel_environment  # noqa: E402
from tests.leakcheck import record, remember_secrets  # noqa: E402
from tests.tidewheel_support import can_log_in, slots, stored  # noqa: E402

READONLY = "corvane_readonly"
ACKNOWLEDGED = "SIGQUIT (Ctrl-\\) stops at once"


@pytest.fixture(scope="module")
def world():
    with emulated_world() as both:
        yield both


def start(tidewheel, aws, sf):
    return subprocess.Popen([tidewheel], env=tidewheel_environment(aws, sf),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_until(proc, words):
    """The standard error read up to the line holding `words`."""
    seen = ""
    while words not in seen:
        line = proc.stderr.readline()
        assert line, f"no line with {words!r}: {seen}"
        seen += line
    return seen


@pytest.mark.parametrize("where", ["the secret's write", "the secret's revert"])
def test_a_second_signal_is_acknowledged_and_the_run_ends_as_after_one(tidewheel, world, where):
    aws, sf = world
    original, seeded_slots = tidewheel_support.seed(aws, sf)
    remember_secrets(aws)
    if where == "the secret's write":
        # The write is held in flight while both signals come: it completes after them.
        write = aws.hold("UpdateSecret")
        statement = None
        first = signal.SIGINT
    else:
        # The ALTER USER runs and its answer is held; the first signal sends the run back, and the
        # secret's revert is held while the second comes.
        statement = sf.hold("query", sql_prefix="ALTER USER", after=True)
        write = None
        first = signal.SIGTERM
    proc = start(tidewheel, aws, sf)
    try:
        if statement is not None:
            sf.wait_held(statement)
            write = aws.hold("UpdateSecret")
            proc.send_signal(first)
            sf.release(statement)
        else:
            aws.wait_held(write)
            proc.send_signal(first)
        aws.wait_held(write)
        read_until(proc, "tidewheel: interrupted; seeing through the write in flight")
        proc.send_signal(first)
        second = read_until(proc, ACKNOWLEDGED)
        assert proc.poll() is None, "a second signal ended the run"
        aws.release(write)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        if write is not None:
            aws.release(write)
        if statement is not None:
            sf.release(statement)
    record(out + second + err)
    remember_secrets(aws)
    assert "tidewheel: already interrupted; still putting back what this run changed" in second
    assert "s left" in second
    last = err.splitlines()[-1]
    assert proc.returncode == 128 + first, err
    assert f"Tidewheel terminated with error: interrupted by {first.name}; {READONLY}: secret put " \
           "back" in last, last
    secret = stored(aws, READONLY)[-1]
    assert tidewheel_support.key_fields(secret) == tidewheel_support.key_fields(original)
    assert slots(sf, READONLY) == seeded_slots
    assert can_log_in(secret, slots(sf, READONLY))


def test_sigquit_while_every_revert_hangs_says_what_each_store_may_hold(tidewheel, world):
    aws, sf = world
    tidewheel_support.seed(aws, sf)
    statement = sf.hold("query", sql_prefix="ALTER USER", after=True)
    proc = start(tidewheel, aws, sf)
    revert = None
    try:
        sf.wait_held(statement)
        revert = aws.hold("UpdateSecret")
        proc.send_signal(signal.SIGINT)
        sf.release(statement)
        aws.wait_held(revert)
        proc.send_signal(signal.SIGQUIT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
        sf.release(statement)
        if revert is not None:
            aws.release(revert)
    record(out + err)
    # An exit with 131, not a death by the signal (which would show as -3 and may dump a core).
    assert proc.returncode == 131 and out == "", err
    # The Snowflake statement ran (read back with DESC USER); the secret's revert is in flight.
    assert err.splitlines()[-1] == (
        "tidewheel: stopped by SIGQUIT; corvane_readonly: secret may have the new keys, snowflake "
        "has the new keys; the two may not agree until tidewheel runs again; corvane_admin: not "
        "started"), err
