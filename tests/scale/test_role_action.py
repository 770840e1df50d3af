"""The collection's action for bootclock_board, which sends the module's
script and arguments on one command's standard input: the arguments reach
the script exactly as given, whatever they hold, and nothing in them runs;
the script does not read its own standard input; what comes back becomes
the task's result or a failure that shows it. Runs the board's side with
this machine's /bin/sh; needs ansible-core (the action imports it)."""

import base64
import pathlib
import runpy
import subprocess
import types

import pytest

pytest.importorskip("ansible.plugins.action", reason="ansible-core is not installed")

REPO = pathlib.Path(__file__).resolve().parents[2]
PLUGINS = REPO / "ansible" / "collection" / "plugins"
# The action's file, run as a module of its own (it is no package's).
action = types.SimpleNamespace(**runpy.run_path(str(PLUGINS / "action" / "bootclock_board.py")))


def board_side(script, args, tmp_path, check_mode=False):
    """The action's command run by /bin/sh in tmp_path, with its input."""
    return subprocess.run(["/bin/sh", "-c", action.COMMAND], input=action.script_input(script, args, check_mode),
                          capture_output=True, text=True, cwd=tmp_path, timeout=60)


HOSTILE = ["$(touch ran)", "`touch ran`", "'; touch ran; '", '"', "a b\tc\nd", "x=y", "\\", "--lotto", ""]


@pytest.mark.parametrize("value", HOSTILE)
def test_arguments_reach_the_module_verbatim_and_nothing_in_them_runs(tmp_path, value):
    run = board_side(pathlib.Path(action.MODULE).read_text(), {"command": value}, tmp_path)
    found = action.parse_result(run.returncode, run.stdout, run.stderr)
    assert found == {"failed": True, "msg": f"bootclock_board: unknown command: {value}"}
    assert not (tmp_path / "ran").exists()


def test_the_script_reads_nothing_of_its_own_from_standard_input(tmp_path):
    # Anything that reads standard input must find /dev/null, not the rest
    # of the script.
    script = 'rest=$(cat)\nprintf \'{"rest": "%s", "check": "%s"}\\n\' "$rest" "$bootclock_board_args"\n'
    run = board_side(script, {"command": "state"}, tmp_path, check_mode=True)
    found = action.parse_result(run.returncode, run.stdout, run.stderr)
    assert found == {"rest": "", "check": "command=state _ansible_check_mode=True"}


@pytest.mark.parametrize("stdout, expected", [
    ('{"changed": true, "diff": {"before": "a", "after": "b"}}\n', {"changed": True, "diff": {"before": "a", "after": "b"}}),
    ('sudo: a note first\n{"changed": false}\n', {"changed": False}),
])
def test_the_result_is_the_modules_json(stdout, expected):
    assert action.parse_result(0, stdout, "") == expected


@pytest.mark.parametrize("rc, stdout, stderr", [
    (127, "", "/bin/sh: 1: dpkg: not found"),
    (0, '{"changed": tru', ""),
    (0, "", ""),
    (1, '["a list"]', ""),
])
def test_no_json_object_is_a_failure_that_shows_what_came_back(rc, stdout, stderr):
    found = action.parse_result(rc, stdout, stderr)
    assert found["failed"] is True and found["rc"] == rc
    assert found["msg"] == f"bootclock_board: no result from the board (exit status {rc})"
    assert (found["module_stdout"], found["module_stderr"]) == (stdout, stderr)


def b64(text):
    return base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("before, after, changed", [
    ("arm_boost=1\n", "arm_boost=1\n#UC8776832\narm_freq=900\n", True),
    ("# caf\u00e9\n", "# caf\u00e9\n", False),
])
def test_show_reports_a_check_runs_change_as_the_run_would(before, after, changed):
    found = action.show({"command": "show", "path": "/boot/firmware/config.txt", "before": b64(before),
                         "after": b64(after)})
    assert found == {"changed": changed, "diff": {
        "before_header": "/boot/firmware/config.txt (before)", "after_header": "/boot/firmware/config.txt (after)",
        "before": before, "after": after}}
