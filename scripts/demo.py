"""Runs keelmark against the local emulators, in a private network namespace of its own, and
shows what each run printed and what it changed. Usage: demo.py BUILD_DIR"""
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.netns import enter_private_network  # noqa: E402

enter_private_network()

from tests.fakes.world import emulated_world, keelmark_environment  # noqa: E402


def banner(text):
    print(f"\n=== {text} ===", flush=True)


def keelmark(build, aws, sf, title, *args):
    banner(f"keelmark {' '.join(args)}  ({title})")
    proc = subprocess.run([str(build / "cmd/opstools/keelmark/keelmark"), *args],
                          env=keelmark_environment(aws, sf), capture_output=True, text=True)
    sys.stdout.write(proc.stderr + proc.stdout + "\n")
    print(f"(exit status {proc.returncode})")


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


if __name__ == "__main__":
    main()
