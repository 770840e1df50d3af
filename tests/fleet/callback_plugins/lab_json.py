# lab_json: a notification callback of the fleet lab that writes a playbook
# run's results as JSON, beside the default callback's human output. The
# file is named by the environment variable LAB_JSON_FILE (nothing is
# written without it). Its shape:
#
#   {"plays": [{"play": {"name": ...},
#               "tasks": [{"task": {"name": ..., "action": ...},
#                          "hosts": {HOST: {"status": "ok" | "changed" |
#                                           "failed" | "unreachable" |
#                                           "skipped", RESULT...}}}]}],
#    "stats": {HOST: {"ok": N, "changed": N, "failures": N,
#                     "unreachable": N, "skipped": N, "rescued": N,
#                     "ignored": N}}}
#
# A result keeps what the module returned (rc, msg, stdout, stderr, diff,
# ...) as plain JSON values, without Ansible's internal keys and the module's
# invocation. Results are listed under the inventory host they belong to,
# also when the task was delegated. Works with ansible-core 2.14 and 2.19.
from __future__ import annotations

import json
import os
from collections.abc import Mapping

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: lab_json
    type: notification
    short_description: the fleet lab's playbook results as JSON
    description:
      - Writes every task's result per host and the per-host counts of a
        playbook run to the file named by LAB_JSON_FILE.
    requirements:
      - enabled in callbacks_enabled
"""


def plain(value):
    """The value as plain JSON types: mappings, lists, strings, numbers."""
    if isinstance(value, Mapping):
        return {
            str(key): plain(item)
            for key, item in value.items()
            if not str(key).startswith("_ansible") and key != "invocation"
        }
    if isinstance(value, (list, tuple, set, frozenset)):
        return [plain(item) for item in value]
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "lab_json"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._plays = []

    def v2_playbook_on_play_start(self, play):
        self._plays.append({"play": {"name": str(play.get_name())}, "tasks": []})

    def _task_entry(self, task):
        tasks = self._plays[-1]["tasks"] if self._plays else []
        uuid = str(task._uuid)
        if not tasks or tasks[-1]["task"]["id"] != uuid:
            tasks.append(
                {
                    "task": {"id": uuid, "name": str(task.get_name()), "action": str(task.action)},
                    "hosts": {},
                }
            )
        return tasks[-1]

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._task_entry(task)

    def v2_playbook_on_handler_task_start(self, task):
        self._task_entry(task)

    def _record(self, result, status):
        if not self._plays:
            return
        entry = self._task_entry(result._task)
        record = plain(result._result)
        record["status"] = status
        if status == "ok" and record.get("changed"):
            record["status"] = "changed"
        entry["hosts"][str(result._host.get_name())] = record

    def v2_runner_on_ok(self, result):
        self._record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, "failed")

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    def v2_runner_on_skipped(self, result):
        self._record(result, "skipped")

    def v2_playbook_on_stats(self, stats):
        path = os.environ.get("LAB_JSON_FILE")
        if not path:
            return
        fields = ("ok", "changed", "failures", "unreachable", "skipped", "rescued", "ignored")
        counts = {}
        for host in sorted(stats.processed):
            summary = stats.summarize(host)
            counts[str(host)] = {field: int(summary.get(field, 0)) for field in fields}
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"plays": self._plays, "stats": counts}, f, indent=1, sort_keys=True)
            f.write("\n")
