"""Both emulators started together, seeded with the parent account's ORGADMIN user or with
tidewheel's user-admin and service users, and the environment under which the tools reach them.
Shared by the process tests, the demo and the benchmarks. Call
tests.netns.enter_private_network() first: Snowflake takes 127.0.0.1:443."""
import contextlib
import json
import os

from cryptography.hazmat.primitives.asymmetric import rsa

from tests.fakes.aws.harness import AwsEmulator
from tests.fakes.snowflake.harness import SnowflakeEmulator, private_key_pem, public_key_b64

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


def sanitizer_settings():
    """The sanitizers' settings of a suite run under them (scripts/asan), for the tools it starts."""
    return {name: value for name, value in os.environ.items()
            if name.endswith("SAN_OPTIONS") or name == "ASAN_SYMBOLIZER_PATH"}


def tool_environment(aws, sf, **variables):
    """A clean environment for a tool against the emulators with `variables` added; a variable
    given as None is left out."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": os.environ.get("TZ", "UTC"),
           **sanitizer_settings(), **aws.env(), **sf.env()}
    for name, value in variables.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def keelmark_environment(aws, sf, **variables):
    """tool_environment with keelmark's required variables set."""
    return tool_environment(aws, sf, **{
        "SNOWFLAKE_HOST": "localhost", "SNOWFLAKE_ACCOUNT": sf.account,
        "SNOWFLAKE_USERNAME": ORGADMIN, "SNOWFLAKE_CREDENTIAL": ORGADMIN_PASSWORD,
        "NEW_ACCOUNT_NAME": "acme", **variables})


# tidewheel's users and secrets.
USERADMIN = "CORVANE_USERADMIN"
USERADMIN_SECRET = "corvane-useradmin-secret"
READONLY = "corvane_readonly"
ADMIN = "corvane_admin"
SECRET_PREFIX = {READONLY: "corvane-managed-readonly-secret-",
                 ADMIN: "corvane-managed-admin-secret-"}
KEY_TIME = "2026-01-01T00:00:00Z"


def new_key():
    """An RSA key for a seeded slot (2048 bits: the tool itself makes 4096-bit keys)."""
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def stored_private_key(key) -> str:
    """The private key text as the rotation stores it: PKCS#8 under "RSA PRIVATE KEY"."""
    return private_key_pem(key).replace("PRIVATE KEY-----", "RSA PRIVATE KEY-----")


def connection_secret(sf, user, key1=None, key2=None, **extra) -> dict:
    """A connection secret of the eleven keys for `user` on the emulator, slots from the keys
    (None: empty), with `extra` keys added or replaced."""
    secret = {"account": sf.account, "host": "localhost", "port": "443"}
    for n, key in ((1, key1), (2, key2)):
        secret[f"privateKey{n}"] = stored_private_key(key) if key else ""
        secret[f"privateKey{n}CreateTimestamp"] = KEY_TIME if key else ""
        secret[f"publicKey{n}"] = public_key_b64(key) if key else ""
    secret.update({"user": user, "warehouse": "CORVANE_WH", **extra})
    return secret


def secret_name(aws, user) -> str:
    return SECRET_PREFIX[user] + aws.account_id


def seed_tidewheel(aws, sf, keys=None, users=(READONLY, ADMIN), kms_key_id=None):
    """Seeds the user-admin login (key pair, SECURITYADMIN) and each of `users` with two keys,
    in Snowflake and in their secrets, which are encrypted under `kms_key_id` when given.
    `keys` hands out the keys (a callable, new_key by default). Returns {user: (key1, key2)}
    with USERADMIN: (key, None)."""
    keys = keys or new_key
    admin_key = keys()
    sf.seed_user(USERADMIN, public_key=public_key_b64(admin_key), roles=["SECURITYADMIN"])
    aws.seed_secret(USERADMIN_SECRET, kms_key_id=kms_key_id,
                    string=json.dumps(connection_secret(sf, USERADMIN, admin_key)))
    seeded = {USERADMIN: (admin_key, None)}
    for user in users:
        k1, k2 = keys(), keys()
        sf.seed_user(user, public_key=public_key_b64(k1), public_key_2=public_key_b64(k2))
        aws.seed_secret(secret_name(aws, user), kms_key_id=kms_key_id,
                        string=json.dumps(connection_secret(sf, user, k1, k2)))
        seeded[user] = (k1, k2)
    return seeded


# tidewheel needs no variable of its own: the user-admin secret has its default name.
tidewheel_environment = tool_environment
