"""Tests of tests/boards/campaign-part.sh, which runs one part of the board
lab's long campaign for its CTest test: the part's log, its line of the
campaign's table, its exit status. A fake part stands for the board."""

import pathlib
import subprocess

import pytest

PART = pathlib.Path(__file__).resolve().parents[2] / "tests" / "boards" / "campaign-part.sh"


def run_part(work, tag, card, part, script):
    return subprocess.run([str(PART), str(work), tag, "6.12" if "6.12" in tag else "6.1", card, part,
                           "bash", "-c", script], capture_output=True, text=True)


@pytest.mark.parametrize("part, script, status, result", [
    ("cuts", "echo cut 1 ok; echo; echo '=== 1 passed in 3.0s ==='", 0, "=== 1 passed in 3.0s ==="),
    ("cuts", "echo '=== 1 failed ==='; exit 3", 3, "=== 1 failed ==="),
    ("scenarios", "echo 'pairs of runs at once: 20 of 20 good'; echo '=== 9 passed ==='", 0,
     "pairs 20 of 20 good; === 9 passed ==="),
    ("times", "exit 77", 77, ""),
])
def test_a_part_keeps_its_log_and_says_its_line_of_the_table(tmp_path, part, script, status, result):
    done = run_part(tmp_path, "pi4", "fat16", part, script)
    assert done.returncode == status
    line = f"pi4\t6.1\tfat16\t{part}\t{status}\t0.0\t{result}\n"
    assert done.stdout == line
    assert (tmp_path / "summary.tsv").read_text() == line
    assert (tmp_path / f"pi4-{part}-fat16.log").exists()


def test_the_explorers_line_takes_its_summary_and_next_boots_and_lines_add_up(tmp_path):
    summary = tmp_path / "pi3-6.12-explore-rpios" / "summary.txt"
    summary.parent.mkdir()
    summary.write_text("412 states, 0 bad\nfsck.fat -n: 30 clean, 2 dirty bit\n")
    run_part(tmp_path, "pi3-6.12", "rpios", "cuts", "echo first")
    done = run_part(tmp_path, "pi3-6.12", "rpios", "explore",
                    "echo 'explorer 412 states; next boots 7 of 7 good'; echo '=== 2 passed ==='")
    assert done.stdout.split("\t")[:5] == ["pi3", "6.12", "rpios", "explore", "0"]
    assert done.stdout.rstrip("\n").split("\t")[6] == \
        "412 states, 0 bad; 30 clean, 2 dirty bit; next boots 7 of 7 good"
    assert len((tmp_path / "summary.tsv").read_text().splitlines()) == 2


def test_without_a_command_it_says_how_to_call_it(tmp_path):
    done = subprocess.run([str(PART), str(tmp_path), "pi3", "6.1", "rpios", "cuts"], capture_output=True, text=True)
    assert done.returncode == 2 and "usage" in done.stderr
