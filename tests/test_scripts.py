"""The repository's own scripts: scripts/stage, which times each stage of CI, must pass on the
status of the command it runs, or a failed stage would leave CI green."""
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
    assert re.fullmatch(rf"stage: sh -c echo out; exit {status} took 0 min [01] s\n", run.stderr)
