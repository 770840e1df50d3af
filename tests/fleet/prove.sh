#!/usr/bin/env bash
# prove.sh [--controller 2.14|2.19] [--release bookworm|trixie]
#          [--boards pi3,pi2,pi0] [--packages DIR] [--collection TARBALL]
#          [--work DIR] [--port N]:
# the Ansible role bootclock with one controller over a fleet of emulated
# boards running one Debian release (build-root.sh): the Pi 3 with the arm64
# package, the Pi 2 with armhf and the Zero with armel, each reached over SSH
# on a loopback port. The controller is Ansible core 2.14 (this Debian 12
# machine's ansible, the default) or 2.19 (Debian 13's ansible-core, run
# through tests/trixie/run.sh, which shares this machine's network); the
# boards run Debian 12 with kernel 6.1 (bookworm, the default) or Debian 13
# with kernel 6.12 (trixie). When the example playbook names the role by
# its collection's name (bootclock.rpi.bootclock), the built collection
# (--collection, default build/packages/bootclock-rpi-*.tar.gz) is installed
# with the controller's ansible-galaxy into a collections path of the
# proof's own; otherwise the role comes from ansible/roles. Every run of the
# example playbook (ansible/playbook.yml) covers all the boards at once, and
# no run's output may hold a [WARNING] or [DEPRECATION WARNING] line
# (fleetlab.py warnings):
#
#   1  first run (standard, single-core): changed on every board; after a
#      power-off each card's config.txt (read with mtools) is what the
#      real binary writes, and the partition is clean
#   2  the same run again: changed on none
#   3  --check --diff with the extreme profile: each board's diff, applied
#      to its config.txt, gives what the real binary would write;
#      after a power-off the boot partitions are byte-identical to those
#      after step 1 (steps 2 and 3 wrote nothing)
#   4  (a third power-on; the boards stay on for 5 and 6) extreme (changed
#      on all), extreme with lotto (changed on none: the block a winning
#      draw writes is there), then absent: config.txt (read on the board)
#      holds no block and the package is gone
#   5  standard with reboot on, the last board left absent: the changed
#      boards reboot and come back with config.txt as written and
#      /boot/firmware mounted read-write as /etc/fstab says; the last board
#      does not reboot. Then lotto on all: the last board draws once (the
#      other boards hold the block a winning draw writes); the same run
#      again changes nothing
#   6  a board that is no Raspberry Pi (a model file bound over it): its
#      task fails with bootclock's exit status and --debug trace while
#      the others complete; then the first board powered off: it is
#      unreachable while the others complete; after a power-off the cards
#      hold what the real binary writes and are clean
#
# What the real binary writes comes from the armel package's bootclock run
# on a simulated board of the same model (tests/e2e/board.sh, under
# qemu-arm-static), from the same config.txt; timestamps are masked.
#
# Prints one line per check (ok/FAIL), the recap lines of every playbook
# run and the boot times; writes everything to the work directory (default
# build/fleet): each run's output (NAME.log) and recap lines (NAME.recap),
# the cards as read (cards/STEP-BOARD.*), times.tsv, and "cell" (controller,
# release, boards and, at the end, the exit status). Exit status 0 when
# every check passed, 1 otherwise, 77 when it cannot run here (not root,
# QEMU or ansible missing). Needs the packages bootclock_VERSION_ARCH.deb in
# --packages (default build/packages), the collection when the playbook
# names it, and what build-root.sh needs; scripts/ci-fleet.sh installs it
# all.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$here/fleet.sh"

boards=(pi3 pi2 pi0)
controller=2.14
release=bookworm
packages=$repo/build/packages
collection=""
work=$repo/build/fleet
# The first loopback port tried for the boards' SSH; two proofs at once take
# ports apart.
first_port=22230
usage="usage: $0 [--controller 2.14|2.19] [--release bookworm|trixie] [--boards pi3,pi2,pi0] [--packages DIR] [--collection TARBALL] [--work DIR] [--port N]"
while [[ $# -gt 0 ]]; do
    [[ $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
    case $1 in
    --controller) controller=$2; shift 2 ;;
    --release) release=$2; shift 2 ;;
    --boards) IFS=, read -r -a boards <<<"$2"; shift 2 ;;
    --packages) packages=$2; shift 2 ;;
    --collection) collection=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --port) first_port=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
case $controller in
2.14 | 2.19) ;;
*) echo "unknown controller: $controller (2.14 or 2.19)" >&2; exit 2 ;;
esac
case $release in
bookworm | trixie) ;;
*) echo "unknown Debian release: $release (bookworm or trixie)" >&2; exit 2 ;;
esac

skip() {
    echo "skipped: $*"
    exit 77
}
[[ $EUID -eq 0 ]] || skip "the fleet lab needs root (board roots, binfmt_misc, namespaces)"
for tool in qemu-system-arm qemu-system-aarch64 qemu-arm-static ansible-playbook mmdebstrap \
    arch-test mtype fsck.fat sfdisk mkfs.ext4 mkfs.vfat cpio depmod patch ssh-keygen unshare; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/ci-fleet.sh installs what the lab needs)"
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
fleet_dir=$work/boards
rm -rf "$fleet_dir" "$work/cards" "$work"/*.log "$work"/*.recap "$work"/*.warnings "$work/diffs" \
    "$work/collections"
mkdir -p "$fleet_dir" "$work/cards" "$work/diffs" "$work/texts"
times=$work/times.tsv
printf 'what\tboard\tseconds\n' >"$times"
printf 'controller %s\nrelease %s\nboards %s\n' "$controller" "$release" "$(IFS=,; echo "${boards[*]}")" \
    >"$work/cell"

failures=0
say() { printf '%s\n' "$*"; }
pass() { say "ok: $*"; }
fail() {
    say "FAIL: $*"
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
abort() {
    say "FAIL: $*; stopping"
    echo "status 1" >>"$work/cell"
    exit 1
}
step() {
    say ""
    say "=== $*"
}

cleanup() {
    local board
    for board in "${boards[@]}"; do
        [[ -d $fleet_dir/$board ]] && fleet_pull_plug "$board"
    done
}
trap cleanup EXIT

# controller COMMAND [ARG...]: a command of the controller's Ansible, run
# in the caller's directory with the proof's ansible.cfg.
controller() {
    case $controller in
    2.14) env ANSIBLE_CONFIG="$work/ansible.cfg" "$@" ;;
    # run.sh starts the command with a clean environment: the setting goes
    # through env inside the Debian 13 root.
    2.19) "$repo/tests/trixie/run.sh" env ANSIBLE_CONFIG="$work/ansible.cfg" "$@" ;;
    esac
}

first=${boards[0]}
last=${boards[-1]}
declare -A model arch

# --- packages, roots, cards ---------------------------------------------------
version=$(sed -n 's/^project(bootclock VERSION \([^ ]*\).*/\1/p' "$repo/CMakeLists.txt")
mkdir -p "$work/packages"
rm -f "$work"/packages/*.deb
for board in "${boards[@]}"; do
    board_select "$board"
    model[$board]=$board_model
    arch[$board]=$board_arch
    deb=$packages/bootclock_${version}_$board_arch.deb
    [[ -f $deb ]] || abort "no package $deb (cmake --workflow --preset package-$board_arch)"
    cp "$deb" "$work/packages/"
done
armel_deb=$packages/bootclock_${version}_armel.deb
[[ -f $armel_deb ]] || abort "no package $armel_deb (cmake --workflow --preset package-armel)"
rm -rf "$work/expect-bin"
dpkg-deb -x "$armel_deb" "$work/expect-bin"
expect_bin=$work/expect-bin/usr/sbin/bootclock

step "board roots (Debian $release), controller (Ansible core $controller)"
declare -A root
started=$SECONDS
for board in "${boards[@]}"; do
    "$here/build-root.sh" "$board" "$release" >"$work/root-$board.out" 2>"$work/root-$board.log" &
done
# The Debian 13 tools root, built meanwhile when it is not cached.
if [[ $controller == 2.19 ]]; then
    "$repo/tests/trixie/build-root.sh" >"$work/root-trixie-tools.out" 2>"$work/root-trixie-tools.log" &
fi
wait
for board in "${boards[@]}"; do
    root[$board]=$(cat "$work/root-$board.out")
    [[ -f ${root[$board]}/done ]] || { cat "$work/root-$board.log"; abort "no root for $board"; }
    say "$board: ${root[$board]} ($(grep -E 'cached|built in' "$work/root-$board.log" | tail -n 1 | sed 's/^[^:]*: //'))"
done
printf 'roots\tall\t%s\n' $((SECONDS - started)) >>"$times"

original=$repo/tests/e2e/fixtures/config-rpios.txt
port=$first_port
for board in "${boards[@]}"; do
    mkdir -p "$fleet_dir/$board"
    fleet_make_card "${root[$board]}" "$fleet_dir/$board/card.img" "$original"
    # A free loopback port for each board.
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    echo "$port" >"$fleet_dir/$board/port"
    port=$((port + 1))
done

# --- helpers ----------------------------------------------------------------
# power_on NAME: start every board that is off, wait until each answers over
# SSH; the seconds each took go to times.tsv.
power_on() {
    local board seconds
    for board in "${boards[@]}"; do
        fleet_start "$board" "${root[$board]}" "$(cat "$fleet_dir/$board/port")"
    done
    for board in "${boards[@]}"; do
        seconds=$(fleet_wait_up "$board" 900) || abort "$board did not come up (console: $fleet_dir/$board/console.1)"
        printf 'boot %s\t%s\t%s\n' "$1" "$board" "$seconds" >>"$times"
        say "$board: up, answering over SSH $seconds s after power-on ($(fleet_ssh "$board" systemd-analyze 2>/dev/null | head -n 1))"
    done
}

# power_off_all NAME: power the boards off cleanly, then read their cards
# into cards/NAME-BOARD.*.
power_off_all() {
    local board
    for board in "${boards[@]}"; do
        [[ -e $fleet_dir/$board/off ]] || fleet_power_off "$board" || fail "$board: clean power-off"
    done
    for board in "${boards[@]}"; do
        fleet_read_card "$fleet_dir/$board/card.img" "$work/cards/$1-$board"
    done
}

# write_inventory FILE [BOARD=VARS...]: the boards of the fleet as group
# raspberries, each with the further host variables given.
write_inventory() {
    local file=$1 board
    shift
    declare -A extra=()
    local pair
    for pair; do extra[${pair%%=*}]=${pair#*=}; done
    {
        echo "[raspberries]"
        for board in "${boards[@]}"; do
            echo "$board ansible_host=127.0.0.1 ansible_port=$(cat "$fleet_dir/$board/port") ${extra[$board]:-}"
        done
        echo ""
        echo "[raspberries:vars]"
        echo "ansible_user=$fleet_user"
        echo "ansible_ssh_private_key_file=$(fleet_ssh_key)"
        echo "ansible_python_interpreter=/usr/bin/python3"
        echo "bootclock_packages=$work/packages"
    } >"$file"
}

mkdir -p "$work/ansible-local" "$work/ansible-cp"
cat >"$work/ansible.cfg" <<EOF
[defaults]
host_key_checking = False
retry_files_enabled = False
nocolor = True
timeout = 60
forks = 5
local_tmp = $work/ansible-local
collections_path = $work/collections
EOF
# How long each task takes, where the controller has the callback (Debian
# 12's ansible ships ansible.posix; Debian 13's ansible-core alone does not).
if controller test -d /usr/lib/python3/dist-packages/ansible_collections/ansible/posix; then
    echo "callbacks_enabled = ansible.posix.profile_tasks" >>"$work/ansible.cfg"
fi
cat >>"$work/ansible.cfg" <<EOF

[ssh_connection]
pipelining = True
control_path_dir = $work/ansible-cp
EOF
inventory=$work/inventory.ini
write_inventory "$inventory"

core=$(controller ansible --version 2>&1 | head -n 1)
[[ $core == *"[core $controller."* ]] || abort "the controller is not Ansible core $controller: '$core'"
say "controller: $core"

# The collection, when the playbook names the role by its collection's name.
if grep -q 'bootclock\.rpi\.bootclock' "$repo/ansible/playbook.yml"; then
    if [[ -z $collection ]]; then
        collection=$(find "$packages" -maxdepth 1 -name 'bootclock-rpi-*.tar.gz' | sort | tail -n 1)
    fi
    [[ -f $collection ]] ||
        abort "no collection bootclock-rpi-*.tar.gz in $packages (cmake --workflow --preset package-collection)"
    controller ansible-galaxy collection install --force -p "$work/collections" "$collection" \
        >"$work/collection.log" 2>&1 || { cat "$work/collection.log"; abort "ansible-galaxy collection install $collection"; }
    check "collection: $(basename "$collection") installed with Ansible core $controller's ansible-galaxy" \
        test -f "$work/collections/ansible_collections/bootclock/rpi/roles/bootclock/tasks/main.yml"
else
    say "role: ansible/roles/bootclock (the playbook names no collection)"
fi

# playbook NAME [ARGS...]: the example playbook over the fleet; its output
# goes to NAME.log, its recap lines to NAME.recap and are shown; its exit
# status is left in play_status.
playbook() {
    local name=$1 started=$SECONDS
    shift
    play_status=0
    controller ansible-playbook -i "$inventory" "$repo/ansible/playbook.yml" "$@" >"$work/$name.log" 2>&1 ||
        play_status=$?
    grep -E '^[^ ]+ +: ok=' "$work/$name.log" >"$work/$name.recap"
    printf 'playbook %s\tall\t%s\n' "$name" $((SECONDS - started)) >>"$times"
    say "$name: ansible-playbook $* (exit status $play_status, $((SECONDS - started)) s)"
    sed 's/^/    /' "$work/$name.recap"
    if python3 "$here/fleetlab.py" warnings "$work/$name.log" >"$work/$name.warnings"; then
        pass "$name: no warning in Ansible core $controller's output"
    else
        fail "$name: Ansible core $controller's output warns:"
        sed 's/^/    /' "$work/$name.warnings"
    fi
}

# recap NAME BOARD FIELD: the count FIELD (changed, failed, ...) of BOARD in
# the recap of the run NAME.
recap() {
    awk -v host="$2" -v field="$3" '$1 == host {
        for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == field) print kv[2] } }' \
        "$work/$1.recap"
}

# check_recap NAME BOARD EXPECTED...: each EXPECTED is FIELD=N or FIELD>0.
check_recap() {
    local name=$1 board=$2 expected field value ok=true
    shift 2
    for expected; do
        field=${expected%%[=>]*}
        value=$(recap "$name" "$board" "$field")
        case $expected in
        *'>0') [[ -n $value && $value -gt 0 ]] || ok=false ;;
        *) [[ $value == "${expected#*=}" ]] || ok=false ;;
        esac
    done
    check "$name: $board $* ($(grep -E "^$board " "$work/$name.recap" | tr -s ' ' | cut -d' ' -f3-))" $ok
}

# expect BOARD BEFORE OUT SWITCH...: what bootclock with the switches writes
# on BOARD's model into a config.txt holding BEFORE: the real binary on a
# simulated board.
expect() {
    local board=$1 before=$2 out=$3
    shift 3
    local dir=$work/expect.run
    "$repo/tests/e2e/board.sh" --out "$dir" --model "${model[$board]}" --mode rw \
        --config "$before" --bootclock "$expect_bin" --launcher "qemu-arm-static -cpu arm1176" \
        -- "$@" >"$dir.log" 2>&1 || abort "tests/e2e/board.sh failed (see $dir.log)"
    [[ $(cat "$dir/status") == 0 ]] || abort "bootclock $* on a simulated ${model[$board]} failed"
    cp "$dir/config-after" "$out"
}

# same_text A B: the two files are the same text, timestamps masked.
same_text() {
    cmp -s <(fleet_mask "$1") <(fleet_mask "$2")
}

# check_text WHAT BOARD TEXT BEFORE SWITCH...: TEXT is what bootclock with
# the switches writes into BEFORE on BOARD's model, timestamps masked.
check_text() {
    local what=$1 board=$2 text=$3 before=$4
    shift 4
    local expected=$work/texts/expected-$board
    expect "$board" "$before" "$expected" "$@"
    if same_text "$text" "$expected"; then
        pass "$what: $board's config.txt is what bootclock${*:+ $*} writes"
    else
        fail "$what: $board's config.txt is not what bootclock${*:+ $*} writes:"
        diff <(fleet_mask "$expected") <(fleet_mask "$text") | sed 's/^/    /'
    fi
}

# check_card NAME BOARD: the card read as NAME holds config.txt and
# cmdline.txt only and fsck.fat finds the partition clean.
check_card() {
    local out=$work/cards/$1-$2
    check "$1: $2's boot partition holds the card's own $(wc -l <"$out.names") names, no other" \
        cmp -s "$out.names" "$fleet_dir/$2/card.img.names"
    check "$1: fsck.fat -n finds $2's boot partition clean" \
        test "$(cat "$out.fsck-status")" = 0 -a -z "$(grep -v -e '^fsck.fat ' -e ' files, ' "$out.fsck")"
}

# lost_draw FILE: the text holds a lotto record, the mark of a lost draw.
lost_draw() {
    [[ " $("${fleet_model[@]}" state "$1") " == *" lotto "* ]]
}

# board_text BOARD OUT: config.txt as the board reads it now.
board_text() {
    fleet_ssh "$1" cat /boot/firmware/config.txt >"$2"
}

# boot_mount BOARD: the mount state of /boot/firmware on the board (rw/ro).
boot_mount() {
    fleet_ssh "$1" findmnt --noheadings --output OPTIONS /boot/firmware | cut -d, -f1
}

# --- 1: first run -------------------------------------------------------------
step "1: first run, standard profile with single-core, on ${boards[*]}"
power_on 1
playbook step1 -e '{"bootclock_profile": "standard", "bootclock_singlecore": true}'
for board in "${boards[@]}"; do
    check_recap step1 "$board" 'changed>0' failed=0 unreachable=0
    check "step1: $board has the package of its architecture ($(fleet_ssh "$board" dpkg-query -W -f "'\${Version} \${Architecture}'" bootclock))" \
        test "$(fleet_ssh "$board" dpkg-query -W -f "'\${Version} \${Architecture}'" bootclock)" = "$version ${arch[$board]}"
    check "step1: $board's /boot/firmware is read-write, as before the run" \
        test "$(boot_mount "$board")" = rw
done
power_off_all step1
for board in "${boards[@]}"; do
    [[ -f $work/cards/step1-$board.config ]] || abort "step1: no config.txt on $board's card"
    check_text step1 "$board" "$work/cards/step1-$board.config" "$original" --singlecore
    check_card step1 "$board"
done

# --- 2 and 3: the same run again, then a check run ------------------------------
step "2: the same run again; 3: --check --diff with the extreme profile"
power_on 2
playbook step2 -e '{"bootclock_profile": "standard", "bootclock_singlecore": true}'
for board in "${boards[@]}"; do
    check_recap step2 "$board" changed=0 failed=0 unreachable=0
done
playbook step3 --check --diff -e '{"bootclock_profile": "extreme"}'
# Each board's diff: the lines the default callback prints before the
# board's "changed" line of the task that shows it.
awk -v dir="$work/diffs" '
    # "TASK [bootclock : ...]", or with the collection "TASK [bootclock.rpi.bootclock : ...]".
    /^TASK \[(bootclock\.rpi\.)?bootclock : Show the change to config\.txt\]/ { inside = 1; next }
    inside && /^(TASK|RUNNING HANDLER|PLAY) / { inside = 0 }
    inside && /^changed: \[/ {
        # "changed: [pi3 -> localhost]": the task runs on the controller.
        host = $0; sub(/^changed: \[/, "", host); sub(/( -> [^]]*)?\].*/, "", host)
        printf "%s", chunk > (dir "/" host ".diff"); close(dir "/" host ".diff"); chunk = ""; next
    }
    inside { chunk = chunk $0 "\n" }
' "$work/step3.log"
for board in "${boards[@]}"; do
    check_recap step3 "$board" 'changed>0' failed=0 unreachable=0
    if [[ -s $work/diffs/$board.diff ]] &&
        patch --quiet --output="$work/texts/step3-$board" "$work/cards/step1-$board.config" \
            <"$work/diffs/$board.diff" >/dev/null; then
        check_text "step3: the diff shown, applied to the card's," "$board" "$work/texts/step3-$board" \
            "$work/cards/step1-$board.config" --extreme
    else
        fail "step3: no diff shown for $board, or it does not apply to its config.txt"
    fi
done
power_off_all step3
for board in "${boards[@]}"; do
    check "step2+3: $board's boot partition is byte for byte as after step 1" \
        test "$(cat "$work/cards/step3-$board.sha256")" = "$(cat "$work/cards/step1-$board.sha256")"
done

# --- 4: a profile change, lotto, then absent --------------------------------------
step "4: extreme; extreme with lotto; absent (read over SSH: the boards stay on for 5 and 6)"
power_on 3
playbook step4-extreme -e '{"bootclock_profile": "extreme"}'
for board in "${boards[@]}"; do
    check_recap step4-extreme "$board" 'changed>0' failed=0 unreachable=0
    board_text "$board" "$work/texts/step4-extreme-$board"
    check_text step4-extreme "$board" "$work/texts/step4-extreme-$board" \
        "$work/cards/step1-$board.config" --extreme
done
playbook step4-lotto -e '{"bootclock_profile": "extreme", "bootclock_lotto": true}'
for board in "${boards[@]}"; do
    check_recap step4-lotto "$board" changed=0 failed=0 unreachable=0
    board_text "$board" "$work/texts/step4-lotto-$board"
    check "step4-lotto: $board's config.txt is unchanged" \
        cmp -s "$work/texts/step4-lotto-$board" "$work/texts/step4-extreme-$board"
done
playbook step4-absent -e '{"bootclock_profile": "absent"}'
for board in "${boards[@]}"; do
    check_recap step4-absent "$board" 'changed>0' failed=0 unreachable=0
    check "step4-absent: the package is gone from $board" \
        test -z "$(fleet_ssh "$board" dpkg-query -W -f "'\${db:Status-Status}'" bootclock 2>/dev/null | grep -x installed)"
    check "step4-absent: $board's /boot/firmware is read-write, as before the run" \
        test "$(boot_mount "$board")" = rw
done
for board in "${boards[@]}"; do
    board_text "$board" "$work/texts/step4-absent-$board"
    check_text step4-absent "$board" "$work/texts/step4-absent-$board" \
        "$work/texts/step4-extreme-$board" --undo
    check "step4-absent: no bootclock line left in $board's config.txt" \
        test "$("${fleet_model[@]}" state "$work/texts/step4-absent-$board")" = none
done

# --- 5: reboot when changed; lotto ------------------------------------------------
# With several boards the last one is left absent, so that one run shows a
# changed board rebooting and an unchanged one not. A proof of one board
# shows the same in two runs: the board rebooting after standard, then not
# at the same run again; it is then made absent (no reboot) for the draw.
single=false
((${#boards[@]} == 1)) && single=true
if $single; then
    step "5: standard with reboot on, twice; absent; lotto"
else
    step "5: standard with reboot on ($last left absent); lotto on all"
fi
declare -A boot_id boots
pairs=()
for board in "${boards[@]}"; do
    boot_id[$board]=$(fleet_boot_id "$board")
    boots[$board]=$(wc -l <"$fleet_dir/$board/boots")
    if [[ $board == "$last" ]] && ! $single; then
        pairs+=("$board=bootclock_profile=absent")
    else
        pairs+=("$board=bootclock_profile=standard")
    fi
done
write_inventory "$inventory" "${pairs[@]}"
playbook step5-reboot -e '{"bootclock_reboot": true}'
for board in "${boards[@]}"; do
    board_text "$board" "$work/texts/step5-$board"
    if [[ $board == "$last" ]] && ! $single; then
        check_recap step5-reboot "$board" changed=0 failed=0 unreachable=0
        check "step5-reboot: $board did not reboot" test "$(fleet_boot_id "$board")" = "${boot_id[$board]}"
        check "step5-reboot: $board's config.txt is unchanged" \
            cmp -s "$work/texts/step5-$board" "$work/texts/step4-absent-$board"
    else
        check_recap step5-reboot "$board" 'changed>0' failed=0 unreachable=0
        check "step5-reboot: $board rebooted (a new boot id; boots of QEMU: ${boots[$board]}, now $(wc -l <"$fleet_dir/$board/boots"))" \
            test "$(fleet_boot_id "$board")" != "${boot_id[$board]}"
        check_text "step5-reboot: after the reboot" "$board" "$work/texts/step5-$board" \
            "$work/texts/step4-absent-$board"
    fi
    check "step5-reboot: $board's /boot/firmware is read-write, as /etc/fstab says" \
        test "$(boot_mount "$board")" = rw
done
if $single; then
    boot_id[$last]=$(fleet_boot_id "$last")
    playbook step5-reboot-again -e '{"bootclock_reboot": true}'
    check_recap step5-reboot-again "$last" changed=0 failed=0 unreachable=0
    check "step5-reboot-again: $last did not reboot" test "$(fleet_boot_id "$last")" = "${boot_id[$last]}"
    board_text "$last" "$work/texts/step5-again-$last"
    check "step5-reboot-again: $last's config.txt is unchanged" \
        cmp -s "$work/texts/step5-again-$last" "$work/texts/step5-$last"
    write_inventory "$inventory"
    playbook step5-absent -e '{"bootclock_profile": "absent"}'
    check_recap step5-absent "$last" 'changed>0' failed=0 unreachable=0
    board_text "$last" "$work/texts/step5-absent-$last"
    check_text step5-absent "$last" "$work/texts/step5-absent-$last" "$work/texts/step5-$last" --undo
    # The draw below starts from this text.
    draw_base=$work/texts/step5-absent-$last
else
    draw_base=$work/texts/step4-absent-$last
fi
write_inventory "$inventory"
playbook step5-lotto -e '{"bootclock_lotto": true}'
for board in "${boards[@]}"; do
    board_text "$board" "$work/texts/step5-lotto-$board"
    if [[ $board == "$last" ]]; then
        check_recap step5-lotto "$board" 'changed>0' failed=0 unreachable=0
        if lost_draw "$work/texts/step5-lotto-$board"; then
            say "$board lost its draw: a lotto record"
            # The real binary's lost draw: draw on a simulated board until one is lost.
            for _ in $(seq 1 40); do
                expect "$board" "$draw_base" "$work/texts/expected-lotto-$board" --lotto
                lost_draw "$work/texts/expected-lotto-$board" && break
            done
            check "step5-lotto: $board's config.txt is what a lost draw writes" \
                same_text "$work/texts/step5-lotto-$board" "$work/texts/expected-lotto-$board"
        else
            say "$board won its draw: the settings block"
            # The draw may add the core lines too.
            cores=()
            [[ " $("${fleet_model[@]}" state "$work/texts/step5-lotto-$board") " == *" cores "* ]] &&
                cores=(--singlecore)
            check_text "step5-lotto: a won draw" "$board" "$work/texts/step5-lotto-$board" \
                "$draw_base" "${cores[@]}"
        fi
    else
        check_recap step5-lotto "$board" changed=0 failed=0 unreachable=0
        check "step5-lotto: $board's config.txt is unchanged" \
            cmp -s "$work/texts/step5-lotto-$board" "$work/texts/step5-$board"
    fi
done
playbook step5-lotto-again -e '{"bootclock_lotto": true}'
for board in "${boards[@]}"; do
    check_recap step5-lotto-again "$board" changed=0 failed=0 unreachable=0
    board_text "$board" "$work/texts/step5-lotto-again-$board"
    check "step5-lotto-again: $board's config.txt is unchanged" \
        cmp -s "$work/texts/step5-lotto-again-$board" "$work/texts/step5-lotto-$board"
done

# --- 6: a failing board, an unreachable board -------------------------------------
step "6: $last is no Raspberry Pi; then $first powered off"
model_file=/sys/firmware/devicetree/base/model
fleet_ssh "$last" "sudo sh -c 'printf \"Not a Pi\\0\" >/run/not-a-pi && mount --bind /run/not-a-pi $model_file'" ||
    abort "cannot bind a model file over $last's"
playbook step6-failure -e '{"bootclock_profile": "extreme"}'
fleet_ssh "$last" sudo umount "$model_file" || fail "step6: cannot unbind $last's model file"
for board in "${boards[@]}"; do
    board_text "$board" "$work/texts/step6-$board"
    if [[ $board == "$last" ]]; then
        check_recap step6-failure "$board" failed=1 unreachable=0
        check "step6-failure: $board's task shows bootclock's exit status 1 and its trace" \
            grep -q "fatal: \[$board\]: FAILED!.*\"rc\": 1,.*Error: Not running on a Raspberry Pi" "$work/step6-failure.log"
        check "step6-failure: $board's config.txt is unchanged" \
            cmp -s "$work/texts/step6-$board" "$work/texts/step5-lotto-again-$board"
    else
        check_recap step6-failure "$board" 'changed>0' failed=0 unreachable=0
        check_text step6-failure "$board" "$work/texts/step6-$board" \
            "$work/texts/step5-lotto-again-$board" --extreme
    fi
done
check "step6-failure: ansible-playbook exits with 2 (a host failed)" test "$play_status" = 2

fleet_power_off "$first" || fail "$first: clean power-off"
fleet_read_card "$fleet_dir/$first/card.img" "$work/cards/step6-off-$first"
playbook step6-unreachable -e '{"bootclock_profile": "standard"}'
check_recap step6-unreachable "$first" unreachable=1
for board in "${boards[@]}"; do
    [[ $board == "$first" ]] && continue
    check_recap step6-unreachable "$board" failed=0 unreachable=0
done
check "step6-unreachable: ansible-playbook exits with 4 (a host unreachable)" test "$play_status" = 4
power_off_all step6
check "step6-unreachable: $first's boot partition is as it was powered off" \
    test "$(cat "$work/cards/step6-$first.sha256")" = "$(cat "$work/cards/step6-off-$first.sha256")"
for board in "${boards[@]}"; do
    [[ $board == "$first" ]] && continue
    # The failed board may hold the standard block already (a won draw).
    if [[ $(recap step6-unreachable "$board" changed) -gt 0 ]]; then
        check_text step6-unreachable "$board" "$work/cards/step6-$board.config" "$work/texts/step6-$board"
    else
        check "step6-unreachable: $board's config.txt is unchanged (nothing to change)" \
            cmp -s "$work/cards/step6-$board.config" "$work/texts/step6-$board"
    fi
    check_card step6 "$board"
done

# --- summary --------------------------------------------------------------------
step "times (seconds; boots: from power-on to the first SSH answer)"
column -t -s $'\t' "$times"
if ((failures > 0)); then
    say "$failures check(s) failed; the runs' output is in $work"
    echo "status 1" >>"$work/cell"
    exit 1
fi
echo "status 0" >>"$work/cell"
say "all checks passed (Ansible core $controller, Debian $release: ${boards[*]})"
