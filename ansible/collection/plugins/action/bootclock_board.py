# bootclock_board's action: runs the module on the board in one round trip.
#
# The module is a POSIX shell script. Ansible pipes only Python modules to
# the board; a script module costs a run of its own for each of: making a
# temporary directory, copying the script, copying its arguments, making the
# script executable, running it and removing the directory. Over a fleet
# those round trips are most of what an unchanged board costs. This action
# sends the script and its arguments on the standard input of one command
# instead, which the board's shell reads whole before it runs the script
# (with its standard input then /dev/null), and nothing is written to the
# board's disk for it.
#
# The arguments reach the script as they reach a script module: key=value
# words, each value quoted for a POSIX shell, which the script takes apart
# with "set --" (see the end of plugins/modules/bootclock_board).
#
# One command runs here on the controller and never reaches the board:
# show, a check run's report of the change a dry run found (path, and the
# texts before and after in base64): changed when they differ, with their
# diff.
from __future__ import annotations

import base64
import json
import os
import shlex

from ansible.plugins.action import ActionBase

DOCUMENTATION = r"""
    name: bootclock_board
    short_description: run the module bootclock_board in one round trip
    description:
      - Sends the module's script and arguments on the standard input of one
        command on the board, with become as the task asks.
"""

MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modules", "bootclock_board")

# The board's side: the script arrives after one line that sets its
# arguments; the shell reads it all, then runs it with nothing on its
# standard input.
COMMAND = 'script=$(cat) && /bin/sh -c "$script" bootclock_board </dev/null'


def script_input(script, args, check_mode):
    """The standard input for COMMAND: the arguments' line, then the script."""
    words = [f"{key}={shlex.quote(str(value))}" for key, value in args.items()]
    words.append(f"_ansible_check_mode={check_mode}")
    return f"bootclock_board_args={shlex.quote(' '.join(words))}\n{script}"


def parse_result(rc, stdout, stderr):
    """The task's result from what the command printed: the module's JSON
    object, or a failure that says what came back."""
    start = stdout.find("{")
    if start >= 0:
        try:
            result = json.loads(stdout[start:])
        except ValueError:
            result = None
        if isinstance(result, dict):
            return result
    return {
        "failed": True,
        "rc": rc,
        "msg": f"bootclock_board: no result from the board (exit status {rc})",
        "module_stdout": stdout,
        "module_stderr": stderr,
    }


def show(args):
    """A check run's result for the change from the text before to the text
    after (base64 in args), as a run would report it."""
    before, after = (base64.b64decode(args[key]).decode("utf-8", "replace") for key in ("before", "after"))
    path = args["path"]
    return {
        "changed": before != after,
        "diff": {"before_header": f"{path} (before)", "after_header": f"{path} (after)",
                 "before": before, "after": after},
    }


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        if self._task.args.get("command") == "show":
            result.update(show(self._task.args))
            return result
        with open(MODULE, encoding="utf-8") as module:
            script = module.read()
        stdin = script_input(script, self._task.args, bool(self._play_context.check_mode))
        run = self._low_level_execute_command(COMMAND, sudoable=True, in_data=stdin)
        result.update(parse_result(run.get("rc"), run.get("stdout", ""), run.get("stderr", "")))
        return result
