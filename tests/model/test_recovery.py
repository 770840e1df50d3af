"""The recovery of a card on another Raspberry Pi (docs/recovery.md):
bootclock --undo in a private mount namespace where the card's partition
stands over the Pi's own /boot/firmware, on a simulated board with the real
binary. The card's block goes, exactly as an undo on the board takes it out;
the Pi's own config.txt and its read-only mount stay as they were. Needs
root and a binary, as test_bootclock_model.py.
"""

import bootclock_model as model
from test_bootclock_model import OLD, board_work, on_board

OWN = "dtparam=audio=on\n[all]\n"
CARD = "dtparam=audio=on\n[pi4]\narm_boost=1\n[all]" + model.settings_block("extreme", OLD, cores=True)


def test_undo_on_another_pi_mends_the_card_and_leaves_the_pi_as_it_was(tmp_path_factory):
    work, binary = board_work(tmp_path_factory, "recovery", "recover.sh")
    (work / "own").write_text(OWN)
    (work / "card").write_text(CARD)
    out = work / "card-after"
    on_board(work, binary, [work / "card", out], "--undo", "--debug", model="Raspberry Pi 4 Model B Rev 1.4",
             mode="ro", config=work / "own")
    log = (work / "card-after.log").read_text()
    assert (work / "card-after.status").read_text().strip() == "0", log
    assert "Successfully removed settings" in log, log
    assert out.read_text() == model.after_run(CARD, ["--undo"])
    assert "#UC8776832" not in out.read_text()
    # The Pi's own boot partition: untouched, and read-only as before.
    assert (work / "out" / "config-after").read_text() == OWN
    assert (work / "out" / "mount-state").read_text().strip() == "ro"
