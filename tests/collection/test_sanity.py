"""Tests of the sanity runner's own logic: the requirements ansible-test's
environments get from Debian (ansible_test_debian.py) and how a sanity
test's run is judged (sanity.py)."""

import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import ansible_test_debian  # noqa: E402
import sanity  # noqa: E402


@pytest.mark.parametrize("text, names", [
    ("PyYAML==6.0.3\nvoluptuous==0.16.0\n", ["PyYAML", "voluptuous"]),
    # A URL, a marker, extras, comments, options and blank lines.
    ("dill @ https://example.invalid/dill.zip#sha256=00\n", ["dill"]),
    ("tomli==2.0.1 ; python_version < '3.11'  # pylint\n\n# a comment\n", ["tomli"]),
    ("-c constraints.txt\nrequests[socks]>=2\n", ["requests"]),
    ("", []),
])
def test_requirement_names_are_the_distributions_before_versions_and_urls(text, names):
    assert ansible_test_debian.requirement_names(text) == names


@pytest.fixture
def site(tmp_path):
    """A dist-packages directory as Debian lays it out: PyYAML with its
    top_level.txt (two packages, one a compiled module), Jinja2 with no
    top_level.txt and no RECORD, an egg-info with a RECORD, and a
    distribution whose name has other separators."""
    site = tmp_path / "dist-packages"
    (site / "pyyaml-6.0.3.dist-info").mkdir(parents=True)
    (site / "pyyaml-6.0.3.dist-info" / "top_level.txt").write_text("_yaml\nyaml\n")
    (site / "yaml").mkdir()
    (site / "_yaml.cpython-314-x86_64-linux-gnu.so").write_text("")
    (site / "jinja2-3.1.6.dist-info").mkdir()
    (site / "jinja2").mkdir()
    (site / "mock-5.2.0.egg-info").mkdir()
    (site / "mock-5.2.0.egg-info" / "RECORD").write_text("mock/__init__.py,,\nmock/mock.py,,\n../../bin/x,,\n")
    (site / "mock").mkdir()
    (site / "pytest_mock-3.15.1.dist-info").mkdir()
    (site / "pytest_mock").mkdir()
    return site


@pytest.mark.parametrize("name, info, paths", [
    ("PyYAML", "pyyaml-6.0.3.dist-info", ["pyyaml-6.0.3.dist-info", "_yaml.cpython-314-x86_64-linux-gnu.so", "yaml"]),
    ("Jinja2", "jinja2-3.1.6.dist-info", ["jinja2-3.1.6.dist-info", "jinja2"]),
    ("mock", "mock-5.2.0.egg-info", ["mock-5.2.0.egg-info", "mock"]),
    ("pytest-mock", "pytest_mock-3.15.1.dist-info", ["pytest_mock-3.15.1.dist-info", "pytest_mock"]),
])
def test_a_distribution_is_found_by_its_name_with_what_it_installs(site, name, info, paths):
    found = ansible_test_debian.find_distribution(name, [site])
    assert found == site / info
    assert sorted(path.name for path in ansible_test_debian.distribution_paths(found)) == sorted(paths)


def test_a_distribution_debian_lacks_is_not_found(site):
    assert ansible_test_debian.find_distribution("antsibull-docs-parser", [site]) is None


def venv(tmp_path, label):
    """A virtual environment as ansible-test lays its out: LABEL/VERSION/HASH."""
    path = tmp_path / "venv" / label / "3.14" / "0123abcd"
    (path / "lib" / "python3.14" / "site-packages").mkdir(parents=True)
    (path / "pyvenv.cfg").write_text("home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.14.10\n")
    return path


def install(*requirements, packages=()):
    return types.SimpleNamespace(requirements=[("requirements/sanity.x.txt", "\n".join(requirements))],
                                 packages=list(packages))


def test_the_import_tests_environment_gets_exactly_what_it_asked_for(tmp_path, site):
    path = venv(tmp_path, "sanity.import.plugin")
    ansible_test_debian.provide_requirements(path, [install("Jinja2==3.1.6", "PyYAML==6.0.3")], [site])
    target = path / "lib" / "python3.14" / "site-packages"
    assert sorted(link.name for link in target.iterdir()) == sorted(
        ["jinja2-3.1.6.dist-info", "jinja2", "pyyaml-6.0.3.dist-info", "yaml", "_yaml.cpython-314-x86_64-linux-gnu.so"])
    assert (target / "yaml").resolve() == site / "yaml"
    assert "include-system-site-packages = false" in (path / "pyvenv.cfg").read_text()


def test_other_environments_see_debians_packages(tmp_path, site):
    path = venv(tmp_path, "sanity.pylint")
    ansible_test_debian.provide_requirements(path, [install("mock==5", packages=["Jinja2"])], [site])
    assert "include-system-site-packages = true" in (path / "pyvenv.cfg").read_text()
    assert list((path / "lib" / "python3.14" / "site-packages").iterdir()) == []


def test_a_requirement_debian_lacks_ends_the_run_naming_it(tmp_path, site, capsys):
    path = venv(tmp_path, "sanity.validate-modules")
    with pytest.raises(SystemExit) as stop:
        ansible_test_debian.provide_requirements(path, [install("PyYAML", "antsibull-docs-parser==1.0.0")], [site])
    assert stop.value.code == ansible_test_debian.CANNOT_RUN
    line = capsys.readouterr().err.strip()
    assert line == "ansible-test-debian: cannot run: Debian has no antsibull-docs-parser (sanity.x.txt)"
    assert sanity.cannot_run_reason(line) == "Debian has no antsibull-docs-parser (sanity.x.txt)"
    # Nothing was changed before the run ended.
    assert "include-system-site-packages = false" in (path / "pyvenv.cfg").read_text()


def junit(tmp_path, name, inner):
    path = tmp_path / f"{name}.xml"
    path.write_text('<?xml version="1.0" ?><testsuites><testsuite name="ansible-test">'
                    f'<testcase classname="sanity" name="{name}">{inner}</testcase></testsuite></testsuites>')
    return path


@pytest.mark.parametrize("status, log, cases, outcome, detail", [
    (0, "", [("pep8", "")], "passed", ""),
    (1, "", [("pep8", '<failure message="failed with 1 error:">a.py:1:1: E302</failure>')],
     "failed", "failed with 1 error:\na.py:1:1: E302"),
    (0, "", [("pslint", "<skipped>No tests applicable.</skipped>")], "not applicable", ""),
    (0, "", [("x", "<skipped>Skipping sanity test x: python 2.7 not found.</skipped>")],
     "could not run", "Skipping sanity test x: python 2.7 not found."),
    (77, "ansible-test-debian: cannot run: Debian has no y (sanity.y.txt)\n", [],
     "could not run", "Debian has no y (sanity.y.txt)"),
    # A run that ends without a result, or without its JUnit file, failed.
    (1, "Traceback\nFATAL: boom\n", [], "failed", "ansible-test exited with status 1, no result:\nTraceback\nFATAL: boom"),
    (0, "", [], "failed", "ansible-test exited with status 0, no result:\n"),
    (77, "exit 77 of its own\n", [], "failed", "ansible-test exited with status 77, no result:\nexit 77 of its own"),
    # One version passed, another did not: the test failed.
    (1, "", [("import-3.11", ""), ("import-3.14", "<error message='x'>y</error>")], "failed", "x\ny"),
])
def test_a_sanity_tests_result(tmp_path, status, log, cases, outcome, detail):
    files = [junit(tmp_path, name, inner) for name, inner in cases]
    assert sanity.sanity_result(status, log, files) == (outcome, detail)
