"""The lab's JSON callback (callback_plugins/lab_json.py) with this
machine's ansible-playbook, over hosts on local connections and one that
cannot be reached: what it writes is what fleetlab.py reads, and it makes
the controller print no warning."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import fleetlab  # noqa: E402

CALLBACKS = pathlib.Path(__file__).resolve().parent / "callback_plugins"

PLAYBOOK = """\
- name: A run like the role's
  hosts: all
  gather_facts: false
  tasks:
    - name: Write a config.txt
      ansible.builtin.copy:
        content: "arm_freq=1000\\n"
        dest: "{{ dir }}/config-{{ inventory_hostname }}.txt"
        mode: "0600"
      check_mode: false
      changed_when: false
    - name: Run bootclock
      ansible.builtin.copy:
        content: "arm_freq=1000\\n# block\\n"
        dest: "{{ dir }}/config-{{ inventory_hostname }}.txt"
        mode: "0600"
      check_mode: true
      delegate_to: localhost
    - name: Run the tool
      ansible.builtin.command:
        argv: [sh, -c, "echo 'Error: Not running on a Raspberry Pi' >&2; exit 1"]
      when: inventory_hostname == 'b'
"""


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    if shutil.which("ansible-playbook") is None:
        pytest.skip("ansible-playbook is missing (scripts/ci-fleet.sh installs ansible)")
    work = tmp_path_factory.mktemp("lab-json")
    (work / "local").mkdir()
    (work / "ansible.cfg").write_text(
        "[defaults]\nhost_key_checking = False\nretry_files_enabled = False\nnocolor = True\n"
        f"local_tmp = {work}/local\ncallback_plugins = {CALLBACKS}\ncallbacks_enabled = lab_json\n")
    python = "ansible_connection=local ansible_python_interpreter=/usr/bin/python3"
    (work / "inventory.ini").write_text(
        f"[all]\na {python}\nb {python}\n"
        # Nothing listens on port 1: the host is unreachable at once.
        "c ansible_host=127.0.0.1 ansible_port=1 ansible_connection=ssh\n")
    (work / "playbook.yml").write_text(PLAYBOOK)
    env = dict(os.environ, ANSIBLE_CONFIG=str(work / "ansible.cfg"), LAB_JSON_FILE=str(work / "run.json"))
    done = subprocess.run(["ansible-playbook", "-i", "inventory.ini", "playbook.yml", "--diff",
                           "-e", f"dir={work}"], cwd=work, env=env, capture_output=True, text=True)
    assert (work / "run.json").is_file(), f"no results; ansible-playbook says:\n{done.stdout}{done.stderr}"
    return done, fleetlab.read_results(work / "run.json")


def test_counts_per_host_and_the_exit_status(run):
    done, results = run
    assert done.returncode == 4, done.stdout + done.stderr
    counts = fleetlab.host_counts(results)
    assert fleetlab.count_mismatches(counts["a"], {"changed": 1, "failed": 0, "unreachable": 0}) == []
    assert fleetlab.count_mismatches(counts["b"], {"changed": 1, "failed": 1, "unreachable": 0}) == []
    assert fleetlab.count_mismatches(counts["c"], {"ok": 0, "unreachable": 1}) == []


def test_the_diff_the_failure_and_no_warning(run):
    done, results = run
    # The delegated task's result is the inventory host's.
    assert fleetlab.shown_diff(results, "a") == ("arm_freq=1000\n", "arm_freq=1000\n# block\n")
    assert fleetlab.shown_diff(results, "c") is None
    ((name, failed),) = fleetlab.failed_results(results, "b")
    assert name == "Run the tool" and failed["rc"] == 1
    assert failed["stderr"] == "Error: Not running on a Raspberry Pi"
    assert fleetlab.warnings(done.stdout + done.stderr) == []
    # The default callback still writes the human log.
    assert "PLAY RECAP" in done.stdout
