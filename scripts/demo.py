"""Runs keelmark and tidewheel against the local emulators, in a private network namespace of
its own, and shows what each run printed and what it changed. Usage: demo.py BUILD_DIR"""
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.netns import enter_private_network  # noqa: E402

enter_private_network()

from tests.fakes.snowflake.harness import public_key_b64  # noqa: E402
from tests.fakes.snowflake.keypair import fingerprint  # noqa: E402
from tests.fakes.world import (ADMIN, READONLY, emulated_world, keelmark_environment,  # noqa: E402
                               new_key, secret_name, seed_tidewheel, tidewheel_environment)


def banner(text):
    print(f"\n=== {text} ===", flush=True)


def keelmark(build, aws, sf, title, *args):
    banner(f"keelmark {' '.join(args)}  ({title})")
    proc = subprocess.run([str(build / "cmd/opstools/keelmark/keelmark"), *args],
                          env=keelmark_environment(aws, sf), capture_output=True, text=True)
    sys.stdout.write(proc.stderr + proc.stdout + "\n")
    print(f"(exit status {proc.returncode})")


def tidewheel(build, aws, sf, title):
    banner(f"tidewheel  ({title})")
    proc = subprocess.run([str(build / "cmd/opstools/tidewheel/tidewheel")],
                          env=tidewheel_environment(aws, sf), capture_output=True, text=True)
    sys.stdout.write(proc.stdout + proc.stderr)
    print(f"(exit status {proc.returncode})")


def short(public_key):
    return fingerprint(public_key)[:19] + "..." if public_key else "(empty)"


def key_slots(aws, sf, title):
    """The fingerprints of both users' key slots, in their secrets and in Snowflake."""
    banner(f"Key slots {title}")
    users = {u["name"]: u for u in sf.state()["users"]}
    for user in (READONLY, ADMIN):
        stored = json.loads(aws.secret(secret_name(aws, user))["Versions"][-1]["SecretString"])
        sf_user = users[user.upper()]
        print(f"{user}:")
        print(f"  secret     key 1 {short(stored['publicKey1'])}  key 2 {short(stored['publicKey2'])}"
              f"  (made {stored['privateKey1CreateTimestamp']} / "
              f"{stored['privateKey2CreateTimestamp']})")
        print(f"  Snowflake  slot 1 {short(sf_user['rsa_public_key'])}  "
              f"slot 2 {short(sf_user['rsa_public_key_2'])}")


def main():
    build = (ROOT / sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT / "build/default"
    with emulated_world() as (aws, sf):
        print(f"AWS emulator at {aws.url}; Snowflake emulator at https://localhost:443")
        keelmark(build, aws, sf, "connectivity check", "-test-connection")
        keelmark(build, aws, sf, "dry run", "-dry-run")
        keelmark(build, aws, sf, "account creation", "-new-account-name", "acme_demo")

        banner("What changed")
        region = aws.state()["regions"][aws.region]
        for alias in region["aliases"]:
            print(f"KMS alias {alias['AliasName']} -> key {alias['TargetKeyId']}")
        for secret in region["secrets"]:
            stored = json.loads(secret["Versions"][-1]["SecretString"])
            stored["password"] = f"<{len(stored['password'])} characters>"
            print(f"secret {secret['Name']}: {len(secret['Versions'])} versions, "
                  f"current {json.dumps(stored)}")
        for account in sf.state()["accounts"]:
            print(f"Snowflake account {account['name']} created by {account['created_by']} "
                  f"as {account['role']}: {account['result']['url']}")

        seed_tidewheel(aws, sf)
        key_slots(aws, sf, "before the rotation")
        tidewheel(build, aws, sf, "both users' keys work: a new primary, the old one second")
        key_slots(aws, sf, "after the rotation")

        # A slot-1 key that Snowflake no longer takes: the working secondary is kept.
        users = {u["name"]: u for u in sf.state()["users"]}
        sf.seed_user(READONLY, public_key=public_key_b64(new_key()),
                     public_key_2=users[READONLY.upper()]["rsa_public_key_2"])
        key_slots(aws, sf, f"after {READONLY}'s slot-1 key was made unusable")
        tidewheel(build, aws, sf, f"{READONLY}'s primary refused: a new primary, secondary kept")
        key_slots(aws, sf, "after the second rotation")


if __name__ == "__main__":
    main()
