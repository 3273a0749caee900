"""The repository's own scripts: scripts/stage, which times each stage of CI, must pass on the
status of the command it runs, or a failed stage would leave CI green; and each script says
what failed before it exits non-zero."""
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.parametrize("status", [0, 1, 3])
def test_stage_passes_on_the_status_and_says_how_long_it_took(status):
    run = subprocess.run([str(ROOT / "scripts" / "stage"), "sh", "-c", f"echo out; exit {status}"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == status
    assert run.stdout == "out\n"
    # Whole seconds: a run that starts just before a second ends ticks over it.
    failed = f"failed with status {status}; " if status else ""
    assert re.fullmatch(rf"stage: sh -c echo out; exit {status} {failed}took 0 min [01] s\n",
                        run.stderr)


def fake_tree(tmp_path, scripts, commands):
    """A copy of `scripts` in a tree of their own, with the node driver's lock file, and a bin
    folder first on PATH whose `commands` (name: shell body) stand in for the real ones. Every
    Debian package reads as installed, so nothing is installed for real."""
    (tmp_path / "scripts").mkdir()
    for name in scripts:
        target = tmp_path / "scripts" / name
        target.write_text((ROOT / "scripts" / name).read_text())
        target.chmod(0o755)
    node = tmp_path / "tests" / "fakes" / "snowflake" / "node"
    node.mkdir(parents=True)
    for name in ("package.json", "package-lock.json"):
        (node / name).write_text((ROOT / "tests/fakes/snowflake/node" / name).read_text())
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    commands = {"dpkg-query": "printf 'install ok installed'", **commands}
    for name, body in commands.items():
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    return {"PATH": f"{bin_dir}:/usr/bin:/bin", "LOG": str(tmp_path / "called")}


def run_script(tmp_path, env, *args):
    return subprocess.run([str(tmp_path / "scripts" / args[0]), *args[1:]], env=env,
                          capture_output=True, text=True, timeout=60)


def test_an_unreachable_npm_registry_is_said_and_the_demo_does_not_need_it(tmp_path):
    # npm ci --silent with the registry out of reach fails without a word.
    env = fake_tree(tmp_path, ["install-deps"], {"npm": 'echo "npm $*" >>"$LOG"; exit 1'})
    run = run_script(tmp_path, env, "install-deps")
    assert run.returncode == 1
    assert "install-deps: npm ci could not install the Snowflake driver" in run.stderr
    assert "is the npm registry reachable?" in run.stderr
    (tmp_path / "called").unlink()
    run = run_script(tmp_path, env, "install-deps", "--demo")
    assert (run.returncode, run.stderr) == (0, "")
    assert not (tmp_path / "called").exists()  # npm never ran


@pytest.mark.parametrize("failing", ["cmake", "apt-get"])
def test_every_step_of_the_demo_says_what_failed(tmp_path, failing):
    commands = {"cmake": "exit 0", "python3": "exit 0"}
    if failing == "apt-get":
        # A package missing, as root: the install itself fails, quietly on standard output.
        commands = {**commands, "dpkg-query": "exit 1", "id": "echo 0", "apt-get": "exit 100"}
    else:
        commands["cmake"] = "exit 3"
    env = fake_tree(tmp_path, ["demo", "install-deps"], commands)
    run = run_script(tmp_path, env, "demo")
    assert run.returncode != 0
    said = {"cmake": "demo: failed (status 3): cmake --preset default",
            "apt-get": "install-deps: failed (status 100): $sudo apt-get update -qq"}[failing]
    assert said in run.stderr, run.stderr
