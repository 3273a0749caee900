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


def pytest_addoption(parser):
    parser.addoption("--shard", metavar="I/N", default=None,
                     help="run only the tests whose place in the collected order is I modulo N")


def pytest_collection_modifyitems(config, items):
    """A long file runs as N CTest tests at once, each with every N-th of its tests: together they
    run each test exactly once, whatever the tests are named."""
    shard = config.getoption("--shard")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    config.hook.pytest_deselected(
        items=[item for place, item in enumerate(items) if place % count != index])
    items[:] = [item for place, item in enumerate(items) if place % count == index]
