"""Both emulators started together, seeded with the parent account's ORGADMIN user, and the
environment under which the tools reach them. Shared by the process tests, the demo and the
benchmarks. Call tests.netns.enter_private_network() first: Snowflake takes 127.0.0.1:443."""
import contextlib
import os

from tests.fakes.aws.harness import AwsEmulator
from tests.fakes.snowflake.harness import SnowflakeEmulator

ORGADMIN = "ORGADMIN_USER"
ORGADMIN_PASSWORD = "Org-admin-pa55"


def seed_orgadmin(sf):
    sf.seed_user(ORGADMIN, password=ORGADMIN_PASSWORD, roles=["ORGADMIN"])


@contextlib.contextmanager
def emulated_world(region="us-west-2"):
    """Yields (aws, sf): the AWS emulator and the Snowflake emulator on HTTPS port 443."""
    with AwsEmulator(region=region) as aws, \
            SnowflakeEmulator(tls=True, port=443, hosts=["localhost"]) as sf:
        seed_orgadmin(sf)
        yield aws, sf


def keelmark_environment(aws, sf, **variables):
    """A clean environment for keelmark against the emulators, with the required variables
    set; a variable given as None is left out."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": os.environ.get("TZ", "UTC"),
           **aws.env(), **sf.env(),
           "SNOWFLAKE_HOST": "localhost", "SNOWFLAKE_ACCOUNT": sf.account,
           "SNOWFLAKE_USERNAME": ORGADMIN, "SNOWFLAKE_CREDENTIAL": ORGADMIN_PASSWORD,
           "NEW_ACCOUNT_NAME": "acme"}
    for name, value in variables.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env
