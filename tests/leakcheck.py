"""Keeps the console output of the tools run by a test module and every secret value the
module used or the tools wrote; conftest.py fails the module when one shows in the other.

    from tests.leakcheck import record, remember_secrets, SECRET_VALUES
    record(proc.stdout + proc.stderr); remember_secrets(aws); SECRET_VALUES.add(password)
"""
import json

OUTPUT = []
SECRET_VALUES = set()


def record(text):
    OUTPUT.append(text)


def remember_secrets(aws):
    """Adds every password, public key and private-key line of every stored secret version."""
    for region in aws.state()["regions"].values():
        for secret in region["secrets"]:
            for version in secret["Versions"]:
                try:
                    value = json.loads(version.get("SecretString") or "{}")
                except ValueError:
                    continue
                if not isinstance(value, dict):
                    continue
                for key in ("password", "publicKey1", "publicKey2"):
                    if isinstance(value.get(key), str) and len(value[key]) >= 8:
                        SECRET_VALUES.add(value[key])
                for key in ("privateKey1", "privateKey2"):
                    for line in str(value.get(key) or "").splitlines():
                        if len(line) >= 40:
                            SECRET_VALUES.add(line)


def checked_module():
    """Starts a module's record, and after the module fails it on any secret in its output."""
    OUTPUT.clear()
    SECRET_VALUES.clear()
    yield
    leaks = sorted({v[:12] + "..." for v in SECRET_VALUES for out in OUTPUT if v in out})
    assert not leaks, f"secret values on the console: {leaks}"
