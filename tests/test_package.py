"""The Debian package that scripts/package makes, checked without installing anything: its files
extracted into a scratch folder, the tools' usage run from there, the control data, the manual
pages against the usage text, and an apt-get simulation of its installation."""
import gzip
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = "corvane-snowflake-opstools"
DOC = pathlib.Path("usr/share/doc") / PACKAGE
SETTINGS = ("KEELMARK_DEFAULT_PARENT_ACCOUNT", "SNOWFLAKE_SERVICE_DOMAIN", "KEELMARK_CONTACT_EMAIL")


@pytest.fixture(scope="module")
def package_build() -> pathlib.Path:
    return pathlib.Path(os.environ.get("OPS_PACKAGE_BUILD_DIR", ROOT / "build" / "package"))


@pytest.fixture(scope="module")
def deb(package_build) -> pathlib.Path:
    debs = sorted(package_build.glob(f"{PACKAGE}_*.deb"))
    if not debs:
        # scripts/test always makes the package, so CI never skips here.
        if os.environ.get("CI"):
            pytest.fail(f"no package in {package_build}: scripts/package did not run")
        pytest.skip(f"no package in {package_build}: run scripts/package first")
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def tree(deb, tmp_path_factory) -> pathlib.Path:
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root


def usage(binary: pathlib.Path) -> str:
    proc = subprocess.run([str(binary), "-h"], capture_output=True, text=True, env={}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    return proc.stderr


def flags_of(usage_text: str) -> list[tuple[str, str]]:
    """The (flag with its argument word, help text) pairs that the usage text lists."""
    lines = usage_text.split("Usage:\n", 1)[1].splitlines()
    return [(lines[i].strip(), lines[i + 1].strip()) for i in range(0, len(lines), 2)]


def rendered(page: pathlib.Path) -> tuple[str, str]:
    """The manual page as plain text on wide lines without hyphenation, and groff's warnings."""
    source = subprocess.run(["zcat", str(page)], capture_output=True, text=True, check=True).stdout
    proc = subprocess.run(["groff", "-man", "-ww", "-Tascii", "-P-bcou", "-rLL=250n", "-rHY=0"],
                          input=source, capture_output=True, text=True, check=True,
                          env={"LC_ALL": "C.UTF-8", "PATH": os.environ["PATH"]})
    return " ".join(proc.stdout.split()), proc.stderr


def project_version() -> str:
    cmake = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\S+ VERSION (\S+)", cmake).group(1)


def build_settings(package_build: pathlib.Path) -> dict[str, str]:
    """The settings that scripts/test passed to scripts/package, else those of the build."""
    if os.environ.get("OPS_PACKAGE_SETTINGS"):
        return dict(line.split("=", 1) for line in os.environ["OPS_PACKAGE_SETTINGS"].splitlines())
    cache = (package_build / "CMakeCache.txt").read_text()
    return {name: re.search(rf"^{name}:STRING=(.*)$", cache, re.M).group(1) for name in SETTINGS}


def test_the_package_holds_the_tools_their_pages_and_the_guide_and_they_run_from_it(tree):
    expected = [pathlib.Path(p) for p in (
        "usr/bin/keelmark", "usr/bin/tidewheel",
        "usr/share/man/man1/keelmark.1.gz", "usr/share/man/man1/tidewheel.1.gz")] + [
        DOC / p for p in ("operator-guide.md", "copyright", "changelog.gz",
                          "iam/keelmark-policy.json", "iam/tidewheel-policy.json",
                          "examples/tidewheel.service", "examples/tidewheel.timer")]
    missing = [str(p) for p in expected if not (tree / p).is_file()]
    assert missing == []
    newest = gzip.decompress((tree / DOC / "changelog.gz").read_bytes()).decode().splitlines()[0]
    assert newest.startswith(f"{PACKAGE} ({project_version()}) "), newest
    for tool in ("keelmark", "tidewheel"):
        assert os.access(tree / "usr/bin" / tool, os.X_OK)
        assert flags_of(usage(tree / "usr/bin" / tool)), tool


def test_control_data_names_the_package_version_architecture_and_computed_dependencies(deb):
    def field(name):
        return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                              check=True).stdout.strip()

    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert (field("Package"), field("Version"), field("Architecture")) == (
        PACKAGE, project_version(), arch)
    assert deb.name == f"{PACKAGE}_{project_version()}_{arch}.deb"
    # shlibdeps writes each library package with the lowest version the binaries need.
    depends = {d.split()[0]: d.strip() for d in field("Depends").split(",") if d.strip()}
    for library in ("libc6", "libcurl4", "libssl3", "libstdc++6", "libfmt9", "libpugixml1v5"):
        assert library in depends, depends
        assert re.search(r"\(>= [\w.~+:-]+\)$", depends[library]), depends[library]


@pytest.mark.parametrize("tool", ["keelmark", "tidewheel"])
def test_manual_page_renders_cleanly_and_shows_every_flag_and_variable_of_the_usage(tree, tool):
    text, warnings = rendered(tree / "usr/share/man/man1" / f"{tool}.1.gz")
    assert warnings == ""
    usage_text = usage(tree / "usr/bin" / tool)
    for flag, help_text in flags_of(usage_text):
        assert flag in text and help_text in text, flag
    for variable in sorted(set(re.findall(r"\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b", usage_text))):
        assert variable in text, variable
    for heading in ("SYNOPSIS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES", "EXAMPLES",
                    "SEE ALSO"):
        assert heading in text, heading


def test_keelmark_build_settings_reach_its_manual_page(tree, package_build):
    text, _ = rendered(tree / "usr/share/man/man1/keelmark.1.gz")
    settings = build_settings(package_build)
    assert sorted(settings) == sorted(SETTINGS)
    for name, value in settings.items():
        assert f"{name} {value}" in text, name


def test_apt_resolves_the_package_on_this_system(deb):
    proc = subprocess.run(["apt-get", "install", "--simulate", "--no-install-recommends",
                           str(deb.resolve())], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.search(rf"^Inst {PACKAGE} ", proc.stdout, re.M), proc.stdout


def test_the_example_systemd_units_load_without_a_complaint(tree, tmp_path):
    examples = tree / DOC / "examples"
    # The service as it would run the unpacked tidewheel, since nothing is installed here.
    service = (examples / "tidewheel.service").read_text()
    assert "ExecStart=/usr/bin/tidewheel -verbose\n" in service
    (tmp_path / "tidewheel.service").write_text(
        service.replace("/usr/bin/tidewheel", str(tree / "usr/bin/tidewheel")))
    (tmp_path / "tidewheel.timer").write_text((examples / "tidewheel.timer").read_text())
    proc = subprocess.run(["systemd-analyze", "verify", "--man=no", "tidewheel.service",
                           "tidewheel.timer"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, env={**os.environ, "SYSTEMD_LOG_LEVEL": "warning"})
    assert (proc.returncode, proc.stderr) == (0, "")
