"""What keelmark's process tests share: emulators made ready for a run, running it against
them (its output kept for the secret check of conftest.py) and reading its result envelope."""
import json
import re
import subprocess

from tests.fakes.world import ORGADMIN_PASSWORD, keelmark_environment, seed_orgadmin
from tests.leakcheck import SECRET_VALUES, record, remember_secrets


def fresh(world):
    """Resets both emulators of `world` (aws, sf) and seeds the ORGADMIN user; returns them."""
    aws, sf = world
    aws.reset()
    sf.reset()
    seed_orgadmin(sf)
    return aws, sf


def run(keelmark, aws, sf, *args, **variables):
    """Runs keelmark with the emulators' environment, the required variables set unless a test
    passes None for one, and returns (status, stdout, stderr)."""
    env = keelmark_environment(aws, sf, TZ="UTC", **variables)
    proc = subprocess.run([keelmark, *args], env=env, capture_output=True, text=True,
                          timeout=120)
    record(proc.stdout + proc.stderr)
    SECRET_VALUES.add(ORGADMIN_PASSWORD)
    if env.get("SNOWFLAKE_CREDENTIAL"):
        SECRET_VALUES.add(env["SNOWFLAKE_CREDENTIAL"])
    remember_secrets(aws)
    return proc.returncode, proc.stdout, proc.stderr


def envelope(stdout):
    """The error line (or None) and the record of a result envelope."""
    m = re.fullmatch(r"\n(?:Error: (.*)\n)?OPSTOOL_OUTPUT: (\{.*\})\n?", stdout, re.S)
    assert m, repr(stdout)
    return m.group(1), json.loads(m.group(2))
