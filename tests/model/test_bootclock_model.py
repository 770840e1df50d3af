"""The model of bootclock's text against the real binary, and the fsck.fat
classifier against fsck.fat's own reports.

The real binary runs on simulated boards (tests/e2e/board.sh: a private
mount namespace, needs root): every fixture below goes through a chain of
runs, each fed the text the previous run left, and after every run the text
must be what the model predicts from the same input, its new timestamps
masked. The binary is BOOTCLOCK_BIN, else build/default/bootclock, else the
amd64 package's in build/packages; these tests are skipped without one, or
without root.
"""

import datetime
import difflib
import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(HERE))
import bootclock_model as model  # noqa: E402

BOARD = REPO / "tests" / "e2e" / "board.sh"
OLD = "20200102030405"  # a timestamp of an earlier run

# Texts the chains start from: the end-to-end suite's realistic config.txt
# files, the fuzzers' seed texts (blocks of every kind, CR line ends, a text
# that is not UTF-8, NUL bytes, repeated sections) and a few more.
CRAFTED = {
    "empty": "",
    "no-final-line-feed": "dtparam=audio=on",
    "filter-without-line-feed": "dtparam=audio=on\n[pi4]\narm_boost=1",
    "all-with-blanks": "a=1\n[pi4]\nb=2\n  [ all ]  \nc=3\n",
    "comment-header": "a=1\n[pi4]\nb=2\n#[all]\n",
    "state-in-comment": "# see mm_update=1 in the notes\ndtparam=audio=on\n",
    "block-in-all": "[all]\n" + model.settings_block("standard", OLD).lstrip("\n"),
    "block-after-later-section": "[all]\nx=1\n[pi4]\ny=1\n" + model.settings_block("extreme", OLD, True),
    "other-digits-in-state-line": "[all]\n#UC8776832\nnote\nmm_update=\u0663\u0664\n"
                                  + model.settings_block("standard", OLD),
    "record-before-block": "a=1\n" + model.lotto_record(OLD) + model.settings_block("standard", OLD),
    "record-with-empty-stamp": "a=1\n\n#UC8776832\n#\nmm_update=3\n",
    "user-lines-behind-text": "x=1 arm_freq=900\n#arm_freq=800\narm_freq=\n" + model.settings_block("standard", OLD),
}


def fixtures():
    texts = {}
    for path in sorted(glob.glob(str(REPO / "tests" / "e2e" / "fixtures" / "config-*.txt"))
                       + glob.glob(str(REPO / "tests" / "fuzz" / "corpus" / "config" / "*.txt"))):
        texts[pathlib.Path(path).stem] = pathlib.Path(path).read_bytes()
    for name, text in CRAFTED.items():
        texts[name] = text.encode()
    return texts


FIXTURES = fixtures()
# The chain of runs on a four-core board, and the one on a single-core board.
# The first run refreshes the records of the fixtures that hold one: their
# timestamps are old, so a record left as it was shows.
CHAIN = [["--lotto"], ["--undo"], ["--extreme"], [], ["--singlecore"], ["--lotto"], ["--lotto"],
         ["--lotto", "--force"], ["--force", "--extreme"], ["--undo"], ["--undo"]]
SINGLE_CORE_CHAIN = [["--singlecore"], ["--singlecore", "--extreme"], ["--lotto", "--force"]]
BOARDS = {  # model text: (cores, chain)
    "Raspberry Pi 3 Model B Rev 1.2": (4, CHAIN),
    "Raspberry Pi Zero W Rev 1.1": (1, SINGLE_CORE_CHAIN),
}


def find_binary(work):
    """The binary under test (see above); a package is unpacked into work."""
    if os.environ.get("BOOTCLOCK_BIN"):
        return pathlib.Path(os.environ["BOOTCLOCK_BIN"]).resolve()
    built = REPO / "build" / "default" / "bootclock"
    if built.exists():
        return built
    debs = sorted((REPO / "build" / "packages").glob("bootclock_*_amd64.deb"))
    if debs:
        subprocess.run(["dpkg-deb", "-x", str(debs[-1]), str(work / "deb")], check=True)
        return work / "deb" / "usr" / "sbin" / "bootclock"
    return None


def board_work(tmp_path_factory, name, runner):
    """A work directory for simulated boards, with the runner script (the
    board sees the machine's /tmp, not this tree) copied in as runner.sh,
    and the binary under test: (work, binary). Skips without root or a
    binary."""
    if os.geteuid() != 0:
        pytest.skip("the simulated boards need root")
    work = tmp_path_factory.mktemp(name)
    binary = find_binary(work)
    if binary is None:
        pytest.skip("no bootclock binary: build it or put the amd64 package in build/packages")
    shutil.copy(HERE / runner, work / "runner.sh")
    return work, binary


def on_board(work, binary, launcher, *args, model="Raspberry Pi 3 Model B Rev 1.2", mode="rw",
             config=None):
    """One simulated board (board.sh, results in WORK/out) running the work
    directory's runner.sh with the launcher's arguments in bootclock's
    place; config.txt holds config's bytes (by default the runner's: the
    runner's own tests care not). Fails when board.sh itself fails."""
    done = subprocess.run(
        [str(BOARD), "--out", str(work / "out"), "--model", model, "--mode", mode,
         "--config", str(config or work / "runner.sh"), "--bootclock", str(binary),
         "--launcher", " ".join(["/bin/sh", str(work / "runner.sh"), *map(str, launcher)]), "--", *args],
        capture_output=True, text=True)
    assert done.returncode == 0, f"board.sh failed:\n{done.stdout}\n{done.stderr}"


@pytest.fixture(scope="module")
def real_runs(tmp_path_factory):
    """{(board model, fixture): [(switches, before, status, after, from, to)]}
    of the real binary, each run's before being the text the previous left."""
    work, binary = board_work(tmp_path_factory, "real", "run-chains.sh")
    results = {}
    for number, (board, (_, chain)) in enumerate(BOARDS.items()):
        cases = work / f"board{number}"
        names = {}
        for index, (name, text) in enumerate(FIXTURES.items()):
            case = cases / f"{index:03}"
            case.mkdir(parents=True)
            (case / "config").write_bytes(text)
            (case / "steps").write_text("".join(" ".join(step) + "\n" for step in chain))
            names[name] = case
        done = subprocess.run(
            [str(BOARD), "--out", str(work / f"out{number}"), "--model", board, "--mode", "rw",
             "--config", str(work / "runner.sh"), "--bootclock", str(binary),
             "--launcher", f"/bin/sh {work / 'runner.sh'} {cases}"],
            capture_output=True, text=True)
        assert done.returncode == 0, f"board.sh failed:\n{done.stdout}\n{done.stderr}"
        for name, case in names.items():
            before = FIXTURES[name]
            runs = []
            for n, switches in enumerate(chain, 1):
                after = (case / f"{n}.text").read_bytes()
                runs.append((switches, before, int((case / f"{n}.status").read_text()), after,
                             second_before((case / f"{n}.from").read_text().strip()),
                             (case / f"{n}.to").read_text().strip()))
                before = after
            results[board, name] = runs
    return results


def second_before(stamp):
    """The timestamp one second before STAMP. bootclock reads the clock with
    time(), which on Linux is the coarse clock: up to a tick behind the
    precise clock that date read just before the run, so at a turn of the
    second its timestamp can be the second before the one date showed."""
    moment = datetime.datetime.strptime(stamp, "%Y%m%d%H%M%S") - datetime.timedelta(seconds=1)
    return moment.strftime("%Y%m%d%H%M%S")


def diff(expected, actual):
    return "".join(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                        "model", "bootclock"))


@pytest.mark.parametrize("board", BOARDS)
@pytest.mark.parametrize("name", FIXTURES)
def test_every_run_writes_what_the_model_says(real_runs, board, name):
    cores = BOARDS[board][0]
    for step, (switches, before, status, after, since, until) in enumerate(real_runs[board, name], 1):
        what = f"{name}, run {step} (bootclock {' '.join(switches)}, {cores} core(s))"
        try:
            text = before.decode("utf-8")
        except UnicodeDecodeError:
            # bootclock refuses a text that is not UTF-8 and leaves it alone.
            assert (status, after) == (1, before), what
            continue
        assert status == 0, f"{what}: exit status {status}"
        # The run's timestamp lies in the window; so may those of earlier
        # runs, masked alike in both texts.
        actual = model.mask(after.decode("utf-8"), since, until)
        expected = {model.mask(t, since, until)
                    for t in model.possible_texts(text, switches, since, cores)}
        assert actual in expected, f"{what}:\n" + diff(sorted(expected)[0], actual)


def test_the_chains_reach_every_path(real_runs):
    """The fixtures take every road the model has: an update and an undo by
    the "[all]" section and by the line patterns, the "[all]" line, a lost
    draw's record and its refresh, a won draw, a refused text."""
    seen = set()
    for runs in real_runs.values():
        for switches, before, status, after, _, _ in runs:
            if status:
                seen.add("refused")
                continue
            text, written = before.decode(), after.decode()
            state = model.detect_state(text)
            drawn = "--lotto" in switches and not {"--force", "--undo"} & set(switches)
            # A draw that was lost, now or before, keeps the blocks.
            kept = drawn and (state.lotto or model.detect_state(written).lotto)
            removes = state.modified and not kept
            if removes:
                start = text.find("[all]")
                section = start >= 0 and model.remove_marked_stretches(text[start:]) != text[start:]
                seen.add(("undo " if "--undo" in switches else "update ")
                         + ("by section" if section else "by patterns"))
            if "--undo" not in switches and written.count("[all]") > text.count("[all]"):
                seen.add("all line")
            if drawn:
                seen.add("refresh" if state.lotto else
                         "record" if model.detect_state(written).lotto else "won draw")
    assert seen >= {"refused", "update by section", "update by patterns", "undo by section",
                    "undo by patterns", "all line", "refresh", "record"}


# ---------------------------------------------------------------------------
# What the binary cannot show: the masks, the removal's two paths
# separately, the classifier.

BLOCK = model.settings_block("standard", "20261216080604")


@pytest.mark.parametrize("text, since, until, expected", [
    # A block's timestamp line, with and without bounds.
    ("a\n" + BLOCK, None, None, "a\n" + model.settings_block("standard")),
    ("a\n" + BLOCK, "20261216080604", "20261216080604", "a\n" + model.settings_block("standard")),
    ("a\n" + BLOCK, "20261216080605", "20261216090000", "a\n" + BLOCK),
    ("a\n" + BLOCK, "20261216000000", "20261216080603", "a\n" + BLOCK),
    # Only the line after a marker line, only "#" and 14 digits, and the
    # text's last bytes as they were.
    ("#20261216080604\n", None, None, "#20261216080604\n"),
    ("#UC8776832\n#202612160806045\n", None, None, "#UC8776832\n#202612160806045\n"),
    ("#UC8776832\n#2026121608060\u0664", None, None, "#UC8776832\n#2026121608060\u0664"),
    ("#UC8776832\n#20261216080604", None, None, "#UC8776832\n#@TS@"),
    ("x #UC8776832\n#20261216080604\n", None, None, "x #UC8776832\n#20261216080604\n"),
])
def test_mask(text, since, until, expected):
    assert model.mask(text, since, until) == expected


@pytest.mark.parametrize("before, after", [
    # The section path keeps the line feeds around a block: an update of a
    # block right under "[all]" adds empty lines.
    ("[all]\n" + BLOCK.lstrip("\n"), "[all]\n\n"),
    # A block after a later section: the line patterns, also a user's own
    # settings and timestamp-like comments; then one empty line at most.
    ("[all]\na=1\n[pi4]\narm_freq=900\n#20200101000000 x\n\n\n" + BLOCK, "[all]\na=1\n[pi4]\n\n"),
    # No "[all]": the line patterns; a last line without a line feed stays.
    ("a=1\n" + BLOCK.rstrip("\n"), "a=1\n\nmm_update=1"),
    # A marker without a state line after it in the section: the stretch
    # runs to the next block's state line.
    ("[all]\n#UC8776832\nx=1\n" + BLOCK + "y=2\n", "[all]\n\ny=2\n"),
    # The section's text everywhere it occurs.
    ("[all]" + BLOCK + "[x]\n[all]" + BLOCK + "[", "[all]\n\n[x]\n[all]\n\n["),
])
def test_removal(before, after):
    assert model.remove_settings(before) == after


def test_refresh_restamps_lotto_records_only():
    text = "a\n" + model.lotto_record(OLD) + BLOCK + "\n#UC8776832\n#\nmm_update=3"
    assert model.refresh_lotto(text, "20261216090000") == (
        "a\n" + model.lotto_record("20261216090000") + BLOCK + "\n#UC8776832\n#20261216090000\nmm_update=3")


@pytest.mark.parametrize("text, words", [
    ("", ["none"]),
    ("a=1\n# x mm_update=7\n", ["mm_update"]),
    ("a=1 #UC8776832\n", ["marker"]),
    (model.settings_block("extreme", OLD, cores=True), ["marker", "mm_update", "extreme", "cores"]),
    (model.lotto_record(OLD), ["marker", "mm_update", "lotto"]),
])
def test_state_words(text, words):
    assert model.state_words(text) == words


FSCK_FIXTURES = sorted((REPO / "tests" / "boards" / "fixtures" / "fsck").glob("*.txt"))


@pytest.mark.parametrize("report", FSCK_FIXTURES, ids=lambda path: path.name)
def test_fsck_class_of_fsck_fat_reports(report):
    """fsck.fat's own reports (-n on the host, -a at a board's boot:
    NAME.at-boot.txt) get the class their name begins with."""
    assert model.fsck_class(report.read_text()) == report.name.split(".")[0]


def test_fsck_class_is_the_worst_finding():
    dirty = "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\n"
    shared = "/CONFIG.TXT and\n/.config.txt.bootclock-AbC123\n  share clusters.\n"
    assert model.fsck_class("fsck.fat 4.2 (2021-01-31)\n" + dirty) == "dirty-bit"
    assert model.fsck_class(dirty + shared) == "shared-clusters"
    assert model.fsck_class(dirty + "Something new.\n") == "damaged"
    assert model.fsck_class("fsck.fat 4.2 (2021-01-31)\n\n") == "clean"


def test_fsck_classes_file_errors(tmp_path):
    bad = tmp_path / "classes.txt"
    bad.write_text("dirty-bit\t^x$\n")
    with pytest.raises(ValueError, match="first class"):
        model.load_fsck_classes(bad)
    bad.write_text("- ^x$\n")
    with pytest.raises(ValueError, match=":1: no tab"):
        model.load_fsck_classes(bad)


# ---------------------------------------------------------------------------
# The command line the shell scripts use.

def cli(*args, check=True):
    return subprocess.run([sys.executable, str(HERE / "bootclock_model.py"), *map(str, args)],
                          capture_output=True, check=check)


def test_command_line(tmp_path):
    config = tmp_path / "config.txt"
    config.write_bytes(b"a=1\n[pi4]\nb=2")
    assert cli("after", config, "--extreme", "--timestamp", OLD).stdout.decode() == (
        "a=1\n[pi4]\nb=2\n[all]" + model.settings_block("extreme", OLD))
    assert cli("after", config, "--singlecore", "--cores", 1).stdout.decode().endswith(
        model.settings_block("standard"))
    assert cli("after", config, "--lotto", "--lucky", "--core-draw").stdout.decode().endswith(
        model.settings_block("standard", cores=True))
    assert cli("needs-all-line", config).returncode == 0
    assert cli("block", "extreme", "--core-lines").stdout.decode() == model.settings_block("extreme", cores=True)

    config.write_bytes(("a=1\n" + BLOCK + model.lotto_record(OLD)).encode())
    assert cli("state", config).stdout == b"marker mm_update standard lotto\n"
    assert cli("mask", config, "--from", "20261216000000", "--to", "20261217000000").stdout.decode() == (
        "a=1\n" + model.settings_block("standard") + model.lotto_record(OLD))
    assert cli("needs-all-line", config, check=False).returncode == 1

    config.write_bytes(b"x=\xe9\n#UC8776832\n#20261216080604")
    assert cli("mask", config).stdout == b"x=\xe9\n#UC8776832\n#@TS@"
    refused = cli("after", config, check=False)
    assert refused.returncode == 1 and b"not valid UTF-8" in refused.stderr
    assert cli("after", config, "--timestamp", "2026", check=False).returncode == 2

    reports = [FSCK_FIXTURES[0], FSCK_FIXTURES[-1]]
    assert cli("fsck-class", *reports).stdout.decode().split() == [
        path.name.split(".")[0] for path in reports]
