"""Shared pytest setup: the repository root on sys.path, and where the built binaries are."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    """The CMake build folder whose binaries the process tests run."""
    return pathlib.Path(os.environ.get("OPS_BUILD_DIR", ROOT / "build" / "default"))


@pytest.fixture(scope="module", autouse=True)
def no_secret_in_any_output():
    """No tool run by a module may print a secret value the module used or the tool stored."""
    from tests.leakcheck import checked_module
    yield from checked_module()


def _tool(build_dir, name) -> str:
    path = build_dir / "cmd" / "opstools" / name / name
    assert path.exists(), f"build {name} first: {path}"
    return str(path)


@pytest.fixture(scope="module")
def keelmark(build_dir) -> str:
    return _tool(build_dir, "keelmark")


@pytest.fixture(scope="module")
def tidewheel(build_dir) -> str:
    return _tool(build_dir, "tidewheel")
