"""Tests of labrun.py (scripts/lab): CI's picks by the date, the board lab's
cases as CTest lists them, the choice of cases by name and label, the list
and the runs. No build, no root."""

import datetime
import json
import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import labrun  # noqa: E402

# A small listing of ctest --show-only=json-v1, as the boards preset's build
# gives it: the 6.1 part, the 6.12 part with the Pi 4 and the Zero, and a
# test of the lab's own code.
CTEST = [
    ("boards.pi3.scenarios.rpios", ["boards", "kernel-6.1"]),
    ("boards.pi3.explore.rpios", ["boards", "kernel-6.1"]),
    ("boards.pi3.scenarios.rpios-upgraded", ["boards", "kernel-6.1"]),
    ("boards.pi3.power_cuts", ["boards", "kernel-6.1"]),
    ("boards.pi3-6.12.scenarios.rpios", ["boards-6.12", "kernel-6.12"]),
    ("boards.pi3-6.12.explore.rpios", ["boards-6.12", "kernel-6.12"]),
    ("boards.pi3-6.12.scenarios.fat16", ["boards-6.12", "kernel-6.12"]),
    ("boards.pi2-6.12.scenarios.fat16", ["boards-6.12", "kernel-6.12"]),
    ("boards.pi0-6.12.scenarios.rpios", ["boards-6.12", "kernel-6.12"]),
    ("boards.pi4.scenarios.rpios", ["boards-6.12", "kernel-6.12"]),
    ("boards.pi4.explore.rpios", ["boards-6.12", "kernel-6.12"]),
    ("boards.pi4.scenarios.fat16", ["boards-6.12", "kernel-6.12"]),
    ("boards.protocol", ["boards"]),
]


def ctest_listing(tests=CTEST):
    return json.dumps({"kind": "ctestInfo", "version": {"major": 1, "minor": 0}, "tests": [
        {"name": name, "command": ["/usr/bin/python3", "-m", "pytest"],
         "properties": [{"name": "LABELS", "value": labels}, {"name": "TIMEOUT", "value": 900.0}]}
        for name, labels in tests]})


def day_of(text):
    return labrun.parse_day(text)


# --- days and CI's picks ---------------------------------------------------------

@pytest.mark.parametrize("text, day", [
    ("1970-01-01", 0), ("0", 0), ("2027-01-04", 20822), ("20822", 20822), ("2028-02-29", 21243),
])
def test_a_day_is_a_date_or_a_day_number(text, day):
    assert labrun.parse_day(text) == day


@pytest.mark.parametrize("text", ["16.12.2026", "-3", "", "2027-02-30", "day 3", "2027-1-4"])
def test_a_day_that_is_neither_is_refused_naming_it(text):
    with pytest.raises(ValueError, match=re.escape(repr(text))):
        labrun.parse_day(text)


PAIRS = labrun.board_pairs(labrun.ctest_tests(ctest_listing()))


def test_the_pairs_are_the_6_12_scenarios_in_ctest_order():
    assert PAIRS == [("pi3-6.12", "rpios"), ("pi3-6.12", "fat16"), ("pi2-6.12", "fat16"),
                     ("pi0-6.12", "rpios"), ("pi4", "rpios"), ("pi4", "fat16")]


@pytest.mark.parametrize("day, pair", [
    (0, ("pi3-6.12", "rpios")), (1, ("pi4", "rpios")),
    (2, ("pi3-6.12", "fat16")), (3, ("pi4", "fat16")),
    (4, ("pi2-6.12", "fat16")), (5, ("pi4", "rpios")),
    (6, ("pi3-6.12", "rpios")), (20823, ("pi4", "fat16")),
])
def test_even_days_take_the_next_pi3_or_pi2_pair_odd_days_the_next_pi4_card(day, pair):
    assert labrun.board_pick(day, PAIRS) == pair


def test_every_pair_but_the_zeros_comes_round_and_the_zero_never():
    picked = {labrun.board_pick(day, PAIRS) for day in range(1000, 1012)}
    assert picked == set(PAIRS) - {("pi0-6.12", "rpios")}


@pytest.mark.parametrize("pairs", [[], [("pi4", "rpios")], [("pi3-6.12", "rpios"), ("pi0-6.12", "rpios")]])
def test_no_pick_without_both_kinds_of_pair(pairs):
    with pytest.raises(ValueError, match="no 6.12 tests"):
        labrun.board_pick(0, pairs)


# What main's scripts picked on these dates (ci-fleet.sh, fleet-cuts.sh --ci).
@pytest.mark.parametrize("date, fleet, cuts_board", [
    ("2027-01-04", ("2.22", "bookworm", ["pi3"]), "pi3"),
    ("2027-01-05", ("2.14", "bookworm", ["pi2"]), "pi2"),
    ("2027-01-10", ("2.22", "bookworm", ["pi0"]), "pi0"),
    ("2027-01-11", ("2.14", "trixie", ["pi3"]), "pi2"),
    ("2027-01-12", ("2.19", "trixie", ["pi3"]), "pi2"),
])
def test_the_days_fleet_proof_rollout_and_power_cuts(date, fleet, cuts_board):
    picks = labrun.ci_picks(day_of(date))
    assert picks.date.isoformat() == date
    assert picks.fleet == fleet
    assert picks.rollout == (fleet[0], "bookworm", ["pi3", "pi2"])
    assert picks.cuts == (cuts_board, fleet[0], date.replace("-", ""), 2)
    assert picks.boards_612 is None


def test_the_picks_print_one_line_each_as_the_ci_scripts_read_them():
    picks = labrun.ci_picks(day_of("2027-01-11"), PAIRS)
    assert labrun.pick_lines(picks, labrun.PICK_PARTS) == [
        "day 20829 2027-01-11",
        "boards-6.12 pi4 rpios",
        "fleet 2.14 trixie pi3",
        "rollout 2.14 bookworm pi3,pi2",
        "cuts pi2 2.14 20270111 2",
    ]


# --- the board lab's cases -------------------------------------------------------

BOARD_CASES = {c.name: c for c in labrun.board_cases(labrun.ctest_tests(ctest_listing()))}


@pytest.mark.parametrize("name, labels, preset", [
    ("boards.pi3.scenarios.rpios", ("ci", "kernel-6.1", "pi3"), "boards"),
    ("boards.pi3.power_cuts", ("ci", "kernel-6.1", "pi3"), "boards"),
    ("boards.pi2-6.12.scenarios.fat16", ("day", "kernel-6.12", "pi2"), "boards-6.12"),
    ("boards.pi4.explore.rpios", ("day", "kernel-6.12", "pi4"), "boards-6.12"),
    ("boards.protocol", ("ci", "quick"), "boards"),
])
def test_a_board_test_is_a_case_run_by_ctest_with_its_preset(name, labels, preset):
    case = BOARD_CASES[name]
    assert case.labels == labels
    assert case.steps[0] == ["scripts/boards-prepare.sh"]
    assert case.steps[-1][:3] == ["ctest", "--preset", preset]


def test_the_regex_of_a_board_case_matches_that_test_alone():
    for name, case in BOARD_CASES.items():
        regex = case.steps[-1][-1]
        # As ctest -R matches: anywhere in the name.
        assert [n for n, _ in CTEST if re.search(regex, n)] == [name]


def test_the_board_tests_are_read_from_the_boards_build_configured_first_when_missing(tmp_path, monkeypatch):
    monkeypatch.setattr(labrun, "BOARDS_BUILD", tmp_path / "boards")
    calls = []

    def run(argv, **kwargs):
        calls.append(argv)
        return subprocess.CompletedProcess(argv, 0, stdout=ctest_listing())

    assert labrun.read_board_tests(run) == CTEST
    assert calls[0] == ["cmake", "--preset", "boards"]
    assert calls[1][:3] == ["ctest", "--test-dir", str(tmp_path / "boards")]


# --- choosing and listing --------------------------------------------------------

CASES = labrun.all_cases(labrun.ctest_tests(ctest_listing()))


def test_names_choose_in_the_order_given_and_an_unknown_name_is_named():
    chosen = labrun.select(CASES, ["fleet.ci", "suite.test"], [])
    assert [c.name for c in chosen] == ["fleet.ci", "suite.test"]
    with pytest.raises(ValueError, match="no such case: boards.pi9 suite.nope"):
        labrun.select(CASES, ["suite.test", "boards.pi9", "suite.nope"], [])


def test_labels_choose_the_cases_that_have_them_all():
    quick_boards = labrun.select(CASES, [], ["quick", "ci"])
    assert {c.name for c in quick_boards} >= {"suite.test", "suite.try", "boards.protocol"}
    assert all({"quick", "ci"} <= set(c.labels) for c in quick_boards)
    assert [c.name for c in labrun.select(CASES, [], ["pi4", "day"])] == [
        "boards.pi4.scenarios.rpios", "boards.pi4.explore.rpios", "boards.pi4.scenarios.fat16"]
    with pytest.raises(ValueError, match="no case has the labels long quick"):
        labrun.select(CASES, [], ["long", "quick"])


def test_every_case_is_listed_once_under_its_group_and_the_days_pair_is_marked():
    picks = labrun.ci_picks(1, PAIRS)
    lines = labrun.list_lines(CASES, picks)
    assert lines[1:5] == ["  " + line for line in labrun.pick_lines(picks, labrun.PICK_PARTS[1:])]
    groups, listed = [], []
    for line in lines[5:]:
        if line.startswith("  "):
            listed.append((groups[-1], line.split()[0]))
        else:
            groups.append(line.split(":")[0])
    assert groups == [g for g in labrun.GROUPS if any(c.group == g for c in CASES)]
    assert sorted(listed) == sorted((c.group, c.name) for c in CASES)
    marked = [line.split()[0] for line in lines if "CI's pick of 1970-01-02" in line]
    controller, release, _ = picks.fleet
    assert marked == ["boards.pi4.scenarios.rpios", "boards.pi4.explore.rpios",
                      f"fleet.proof.{controller}.{release}"]


def test_every_case_runs_a_script_or_tool_that_is_there():
    for case in CASES:
        for argv in case.commands(labrun.ci_picks(0, PAIRS)):
            program = argv[1] if argv[0] == "bash" else argv[0]
            if "/" in program and not program.startswith("/"):
                assert (labrun.REPO / program).is_file(), f"{case.name}: {program}"
            for arg in argv:
                if arg.startswith("tests/") and arg.endswith(".py"):
                    assert (labrun.REPO / arg).is_file(), f"{case.name}: {arg}"


# --- runs ------------------------------------------------------------------------

def fake_case(name, *statuses):
    return labrun.Case(name, "suite", ("quick",), [["step", str(s)] for s in statuses])


def test_a_case_stops_at_its_first_failing_command_and_the_others_still_run():
    ran = []

    def run(argv, **kwargs):
        ran.append(argv)
        return subprocess.CompletedProcess(argv, int(argv[1]))

    said = []
    cases = [fake_case("a", 0, 3, 0), fake_case("b", 0)]
    assert labrun.run_cases(cases, labrun.ci_picks(0), False, said.append, run) == 1
    assert ran == [["step", "0"], ["step", "3"], ["step", "0"]]
    assert "=== lab: a: FAILED (exit status 3)" in said
    assert "=== lab: b: passed" in said
    assert said[-1] == "=== lab: 1 of 2 failed: a"


def test_one_case_ends_with_its_own_status_so_that_a_lab_that_cannot_run_says_77():
    def run(argv, **kwargs):
        return subprocess.CompletedProcess(argv, int(argv[1]))

    picks = labrun.ci_picks(0)
    assert labrun.run_cases([fake_case("a", 0, 77)], picks, False, lambda line: None, run) == 77
    assert labrun.run_cases([fake_case("a", 77), fake_case("b", 0)], picks, False, lambda line: None, run) == 1


def test_a_dry_run_shows_the_days_commands_and_runs_nothing():
    def run(argv, **kwargs):
        raise AssertionError(f"ran {argv}")

    said = []
    picks = labrun.ci_picks(day_of("2027-01-11"), PAIRS)
    chosen = labrun.select(CASES, ["boards.ci", "fleet.cuts-ci"], [])
    assert labrun.run_cases(chosen, picks, True, said.append, run) == 0
    assert said == ["=== lab: boards.ci", "    BOOTCLOCK_BOARDS_DAY=20829 bash scripts/ci-boards.sh",
                    "=== lab: fleet.cuts-ci", "    bash scripts/fleet-cuts.sh --ci --date 2027-01-11"]


# --- the command line ------------------------------------------------------------

@pytest.mark.parametrize("argv", [
    [], ["list"], ["--list", "suite.test"], ["run"], ["run", "suite.test", "--label", "quick"],
    ["run", "--label"], ["run", "--bogus", "suite.test"], ["picks", "nothing"], ["picks", "--dry-run"],
    ["run", "--day", "16.12.2026", "suite.test"], ["run", "suite.test", "suite.try", "--", "-x"],
    ["run", "--label", "quick", "--", "-x"], ["picks", "--", "fleet"],
])
def test_usage_errors_end_with_status_2_before_anything_runs(argv, monkeypatch, capsys):
    monkeypatch.setattr(labrun, "read_board_tests", lambda: pytest.fail("read the board tests"))
    assert labrun.main(argv) == 2
    assert capsys.readouterr().err


def test_args_after_the_name_go_after_the_last_command_of_that_case(capsys):
    assert labrun.main(["run", "--dry-run", "--day", "0", "fleet.proof.2.19.trixie", "--", "--boards", "pi2"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[-1].endswith(" --controller 2.19 --release trixie --boards pi3,pi2 --work build/fleet-long/2.19-trixie"
                            " --junitxml build/fleet-long/2.19-trixie/junit.xml --boards pi2")
    assert labrun.main(["run", "--dry-run", "boards.ci", "--"]) == 0


def test_the_fleets_picks_and_cis_steps_need_no_board_lab(monkeypatch, capsys):
    # .ci/run starts the fleet's roots before cmake is installed.
    monkeypatch.setattr(labrun, "read_board_tests", lambda: pytest.fail("read the board tests"))
    assert labrun.main(["picks", "--day", "2027-01-05", "fleet", "cuts"]) == 0
    assert capsys.readouterr().out == "fleet 2.14 bookworm pi2\ncuts pi2 2.14 20270105 2\n"
    assert labrun.main(["run", "--dry-run", "--day", "2027-01-05", "fleet.roots", "boards.ci"]) == 0
    assert "    bash scripts/ci-fleet.sh --roots-only --date 2027-01-05" in capsys.readouterr().out


def test_today_is_the_utc_date():
    utc = datetime.datetime.now(datetime.timezone.utc).date()
    assert labrun.today() in ((utc - labrun.EPOCH).days, (utc - labrun.EPOCH).days + 1)
