"""What tidewheel's process tests share: running the tool against the emulators, reading its
console, and checking what the read-only user's secret and Snowflake key slots hold after each
way out of a rotation. Import after tests.netns.enter_private_network()."""
import base64
import hashlib
import http.client
import json
import re
import ssl
import subprocess
import time

import jwt
from cryptography.hazmat.primitives import serialization

from tests.fakes.snowflake.harness import public_key_b64
from tests.fakes.world import (ADMIN, KEY_TIME, READONLY, connection_secret, new_key,
                               secret_name, seed_tidewheel, tidewheel_environment)
from tests.leakcheck import record, remember_secrets

ANSI = re.compile(r"\x1b\[[0-9;]*m")
SCENARIOS = ("rotate", "replace_primary", "replace_both")
# How each user's summary line names the action its key check chose.
ACTION_WORDS = {"rotate": "rotate (new primary, old primary as secondary)",
                "replace_primary": "replace the primary key", "replace_both": "replace both keys"}
# The one INFO line per user that says what its rotation did: "corvane_readonly: <action>:
# <rotated, or where the stores were left>, 4.2 s; <the slots' fingerprints>".
SUMMARY = re.compile(r"(corvane_[a-z]+): ([^:]+): (.+?), \d+\.\d s(?:; (.*))?")

# Seeded keys are drawn from a small pool made once: the emulators are reset between runs.
POOL = [new_key() for _ in range(8)]


# ----- helpers --------------------------------------------------------------------------------

def run(tidewheel, aws, sf, *args, timeout=300, **variables):
    """Runs tidewheel against the emulators; returns (status, stdout, console lines), each line
    (level, message)."""
    remember_secrets(aws)
    env = tidewheel_environment(aws, sf, **variables)
    proc = subprocess.run([tidewheel, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)
    record(proc.stdout + proc.stderr)
    remember_secrets(aws)
    lines = []
    for line in proc.stderr.splitlines():
        fields = line.split("\t")
        assert len(fields) == 3 and re.fullmatch(r"\d{4}-\d\d-\d\dT[\d:.]+Z", fields[0]), line
        lines.append((ANSI.sub("", fields[1]), fields[2]))
    return proc.returncode, proc.stdout, lines


def final_error(lines):
    """The error of a failed run's last line, or None when the rotation completed."""
    level, message = lines[-1]
    if message == "Credentials rotation complete.":
        assert level == "INFO"
        return None
    assert level == "ERROR" and message.startswith("Tidewheel terminated with error: "), lines
    return message[len("Tidewheel terminated with error: "):]


def summaries(lines):
    """{user: (action, where it was left, fingerprints)} of a run's per-user summary lines;
    each user's line must be an INFO line, and come once."""
    found = {}
    for level, message in lines:
        if m := SUMMARY.fullmatch(message):
            assert level == "INFO" and m.group(1) not in found, (level, message)
            found[m.group(1)] = (m.group(2), m.group(3), m.group(4))
    return found


def check_rotated_trail(lines):
    """A successful run's default output ends with one summary line per user, each saying it
    was rotated, then its last line; returns the summaries."""
    *_, first, second, last = lines
    assert last == ("INFO", "Credentials rotation complete."), lines
    found = summaries([first, second])
    assert list(found) == [READONLY, ADMIN], lines
    assert [left for _, left, _ in found.values()] == ["rotated", "rotated"], lines
    return found


def fingerprint(public_key):
    """The "SHA256:..." fingerprint of a stored public key text (base64 DER SPKI), as the
    login JWT and DESC USER name it."""
    return "SHA256:" + base64.b64encode(hashlib.sha256(base64.b64decode(public_key)).digest()
                                        ).decode()


def der_of(pem):
    """The DER body of a PEM text, whatever its label."""
    body = "".join(l for l in pem.strip().splitlines() if not l.startswith("-----"))
    return base64.b64decode(body)


def public_of(pem):
    """The public key text (base64 DER SPKI) of a stored private key text."""
    return public_key_b64(serialization.load_der_private_key(der_of(pem), None))


def stored(aws, user):
    """Every version of the user's secret, oldest first, as dicts."""
    secret = aws.secret(secret_name(aws, user))
    return [json.loads(v["SecretString"]) for v in secret["Versions"]]


def slots(sf, user):
    u = next(u for u in sf.state()["users"] if u["name"] == user.upper())
    return u["rsa_public_key"], u["rsa_public_key_2"]


def can_log_in(secret, snowflake_slots):
    """Whether a key stored in the secret is one that Snowflake takes for the user."""
    return any(secret.get(f"privateKey{n}") and public_of(secret[f"privateKey{n}"])
               in snowflake_slots for n in (1, 2))


def key_fields(secret):
    return {k: secret.get(k, "") for k in ("privateKey1", "privateKey1CreateTimestamp",
                                            "privateKey2", "privateKey2CreateTimestamp",
                                            "publicKey1", "publicKey2")}


def logs_in(sf, user, private_pem):
    """Logs in to the emulator as `user` with the key, as a client would: True on success."""
    key = serialization.load_der_private_key(der_of(private_pem), None)
    sub = f"{sf.account}.{user.upper()}"
    fp = fingerprint(public_key_b64(key))
    now = int(time.time())
    token = jwt.encode({"iss": f"{sub}.{fp}", "sub": sub, "iat": now, "exp": now + 60}, key,
                       algorithm="RS256")
    conn = http.client.HTTPSConnection(sf.host, sf.port, timeout=30,
                                       context=ssl.create_default_context(cafile=sf.ca_file))
    body = {"data": {"ACCOUNT_NAME": sf.account, "LOGIN_NAME": user, "CLIENT_APP_ID": "check",
                     "CLIENT_APP_VERSION": "1.0", "AUTHENTICATOR": "SNOWFLAKE_JWT",
                     "TOKEN": token}}
    conn.request("POST", "/session/v1/login-request?requestId=1", json.dumps(body),
                 {"Content-Type": "application/json", "Accept": "application/snowflake"})
    answer = json.loads(conn.getresponse().read())
    conn.close()
    return answer["success"]


def seed(aws, sf, scenario="rotate", admin_secret=True, customer_key=False):
    """Resets both emulators and seeds the users, their secrets under a customer-managed KMS
    key when `customer_key`; for the replace scenarios the read-only user's slot 1 (and slot
    2) in Snowflake hold keys that its secret does not. Returns the read-only user's seeded
    secret and Snowflake slots."""
    aws.reset()
    sf.reset()
    pool = iter(POOL)
    seed_tidewheel(aws, sf, keys=lambda: next(pool),
                   users=(READONLY, ADMIN) if admin_secret else (READONLY,),
                   kms_key_id=aws.seed_key("secrets")["Arn"] if customer_key else None)
    if not admin_secret:
        sf.seed_user(ADMIN, public_key=public_key_b64(next(pool)))
    k1, k2 = slots(sf, READONLY)
    if scenario in ("replace_primary", "replace_both"):
        k1 = public_key_b64(next(pool))
    if scenario == "replace_both":
        k2 = public_key_b64(next(pool))
    sf.seed_user(READONLY, public_key=k1, public_key_2=k2)
    return stored(aws, READONLY)[0], (k1, k2)


# ----- what each way out leaves behind ----------------------------------------------------------

def expected_row(error):
    """(secret, Snowflake) for the read-only user after a run that ended with `error`:
    unchanged, restored (from the secret as read), or new (the forward write)."""
    if error is None or error.startswith("unable to retrieve corvane admin user information"):
        return "new", "new"
    if "original keys reverted" in error:
        return "restored", "restored"
    if "error reverting AWS secret after validation failure" in error:
        return "new", "new"
    if "error reverting SF secret after validation failure" in error:
        return "restored", "new"
    if "error reverting secret: " in error:
        return "new", "unchanged"
    if "snowflake is set, but" in error:
        return "restored", "restored"
    # The forward write failed (the role is taken before it): nothing was written.
    if "error in RotateCredentials while updating AWS secret" in error:
        return "unchanged", "unchanged"
    if re.search(r"could not extablish connection to Snowflake to rotate keys|"
                 r"could not assume useradmin role|could not set \w+ new RSA 1 value|"
                 r"could not check the \S+ secret before setting snowflake", error):
        return "restored", "unchanged"
    return "unchanged", "unchanged"


def check_read_only_user(aws, sf, original, seeded_slots, error, scenario=None):
    """Checks the read-only user's secret and Snowflake slots against the way out. The action
    is the scenario's when given; else, as a fault in the key check can change it, the one
    the forward write shows."""
    want_secret, want_sf = expected_row(error)
    versions = stored(aws, READONLY)
    now, sf_now = versions[-1], slots(sf, READONLY)
    forward = versions[1] if len(versions) > 1 else None
    if forward is not None:
        old = key_fields(original)
        assert forward["publicKey1"] not in (old["publicKey1"], old["publicKey2"])
        assert public_of(forward["privateKey1"]) == forward["publicKey1"]
        assert forward["privateKey1CreateTimestamp"] not in ("", KEY_TIME)
        action = ("rotate" if forward["publicKey2"] == old["publicKey1"] else
                  "replace_primary" if forward["publicKey2"] == old["publicKey2"] else
                  "replace_both")
        assert action == (scenario or action)
        if action == "rotate":
            assert (forward["privateKey2"], forward["publicKey2"],
                    forward["privateKey2CreateTimestamp"]) == (
                old["privateKey1"], old["publicKey1"], old["privateKey1CreateTimestamp"])
        elif action == "replace_primary":
            assert (forward["privateKey2"], forward["publicKey2"]) == (
                old["privateKey2"], old["publicKey2"])
        else:
            assert forward["publicKey2"] not in (old["publicKey2"], forward["publicKey1"])
            assert public_of(forward["privateKey2"]) == forward["publicKey2"]
        assert set(forward) == set(connection_secret(sf, READONLY))  # exactly the eleven keys

    if want_secret == "unchanged":
        assert len(versions) == 1
    elif want_secret == "restored":
        assert len(versions) == 3 and key_fields(now) == key_fields(original)
    else:
        assert forward is not None and now == forward
    if want_sf == "unchanged":
        assert sf_now == seeded_slots
    elif want_sf == "restored":
        assert sf_now == (original["publicKey1"], original["publicKey2"])
    else:
        assert sf_now == (forward["publicKey1"], forward["publicKey2"])

    # Whoever could log in with a key of the secret before the run still can.
    if can_log_in(original, seeded_slots):
        assert can_log_in(now, sf_now)
