# shellcheck shell=bash
# cards.sh: the SD cards of the lab, built from the table below. Sourced,
# never run: lab.py calls card_make through bash, with lab_config_fixture
# (the path of the realistic config.txt) defined first.
#
# Every card is a raw image whose size is a power of two (QEMU's raspi SD
# card needs it), with an MBR and one FAT boot partition from 4 MiB to its
# end, holding what a Raspberry Pi OS boot partition holds: the firmware,
# the kernels, about 30 device trees with long names, overlays/, cmdline.txt,
# config.txt, the initramfs files and issue.txt, created in that order, the
# way an image builder leaves them. The contents are small filler; the
# names, their order and the free directory slots between them are what
# matter: they decide where the temporary file's entry lands, next to
# config.txt's, in another directory sector, or before it.
#
# The images are sparse: only what the files and the FAT take is stored, so
# a 512 MiB card costs a few hundred KiB on the host.

# The cards:
#   name        what the card is called in the lab (--card NAME)
#   fat         FAT type, 16 or 32
#   spc         sectors of 512 bytes per cluster
#   mib         size of the card in MiB (a power of two); FAT32 needs at
#               least 65525 clusters, FAT16 fewer
#   layout      image: as the image builder leaves it; upgraded: made
#               with some files a later upgrade removed and without some it
#               added: the removed ones leave free directory slots before
#               config.txt's entry, the added ones take the first runs of
#               free slots long enough for their names
#   config      the config.txt it starts with: rpios (the end-to-end suite's
#               realistic one, 1250 bytes), long (that one with many lines
#               more: 23792 bytes, 47 clusters of 512) or pi4-tail (an older
#               board's file that ends in a [pi4] section, so that bootclock
#               puts an [all] line before its block)
# The directory of this file: the fixtures of config.txt lie beside it.
card_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

card_table=(
    # name          fat spc mib layout   config
    "rpios          32  4   256 image    rpios"
    "rpios-upgraded 32  4   256 upgraded rpios"
    "fat16          16  4   64  upgraded rpios"
    "fat32-512      32  1   64  upgraded rpios"
    "fat32-4k       32  8   512 upgraded rpios"
    "long-config    32  1   64  upgraded long"
    "pi4-tail       32  4   256 upgraded pi4-tail"
)

# card_names: the names of the cards, one a line, in the table's order.
card_names() {
    local row
    for row in "${card_table[@]}"; do
        echo "${row%% *}"
    done
}

# card_select NAME: set card_name, card_fat, card_spc, card_mib, card_layout
# and card_config from the table.
card_select() {
    local row fields
    for row in "${card_table[@]}"; do
        read -r -a fields <<<"$row"
        if [[ ${fields[0]} == "$1" ]]; then
            # shellcheck disable=SC2034 # card_name: read by the lab's scripts
            card_name=${fields[0]} card_fat=${fields[1]} card_spc=${fields[2]}
            card_mib=${fields[3]} card_layout=${fields[4]} card_config=${fields[5]}
            return 0
        fi
    done
    echo "unknown card: $1 ($(card_names | tr '\n' ' '))" >&2
    return 1
}

# The partition starts at 4 MiB, as on a Raspberry Pi OS card.
card_part_start=8192 # sectors of 512 bytes
card_disk_id=5a7b2c3d

# The boot partition's files, in the order an image builder creates them,
# each with its size in bytes: before config.txt the firmware, the kernels,
# the device trees and overlays/, after it the initramfs files. Short names
# (8.3) take one directory slot; a long name one slot per 13 characters and
# one more. A third word marks the files of the "upgraded" layout's history:
# "old" ones the card was made with and an upgrade removed, "new" ones that
# upgrade added; the "image" layout has the new ones in their place and no
# old ones.
card_before_config=(
    "bootcode.bin 5200" "start.elf 9000" "start_cd.elf 3000" "start_db.elf 7000"
    "start_x.elf 8000" "start4.elf 9200" "start4cd.elf 3100" "start4db.elf 7100"
    "start4x.elf 8100" "fixup.dat 700" "fixup_cd.dat 300" "fixup_db.dat 1000"
    "fixup_x.dat 1000" "fixup4.dat 540" "fixup4cd.dat 310" "fixup4db.dat 900"
    "fixup4x.dat 900" "LICENCE.broadcom 1594"
    "kernel.img 24000" "kernel7.img 25000" "kernel7l.img 26000" "kernel8.img 30000"
    "kernel_2712.img 31000 new"
    "bcm2708-rpi-0-w.dtb 1260 old"
    "bcm2708-rpi-b.dtb 1300" "bcm2708-rpi-b-plus.dtb 1310" "bcm2708-rpi-b-rev1.dtb 1290"
    "bcm2708-rpi-cm.dtb 1280" "bcm2708-rpi-zero.dtb 1270" "bcm2708-rpi-zero-w.dtb 1400"
    "bcm2709-rpi-2-b.dtb 1500" "bcm2709-rpi-cm2.dtb 1450" "bcm2710-rpi-2-b.dtb 1510"
    "bcm2710-rpi-3-b.dtb 1600" "bcm2710-rpi-3-b-plus.dtb 1650" "bcm2710-rpi-cm3.dtb 1550"
    "bcm2710-rpi-zero-2.dtb 1560" "bcm2710-rpi-zero-2-w.dtb 1570"
    "bcm2711-rpi-4-b-rev1.dtb 2090 old" "bcm2711-rpi-400-rev1.dtb 2080 old"
    "bcm2711-rpi-cm4-rev1.dtb 2070 old" "bcm2711-rpi-cm4s-rev1.dtb 2060 old"
    "bcm2711-rpi-400.dtb 2100" "bcm2711-rpi-4-b.dtb 2110" "bcm2711-rpi-cm4.dtb 2120"
    "bcm2711-rpi-cm4-io.dtb 1900" "bcm2711-rpi-cm4s.dtb 2000"
    "bcm2712-rpi-5-b.dtb 2400" "bcm2712-rpi-500.dtb 2410"
    "bcm2712-rpi-cm5-cm4io.dtb 2420" "bcm2712-rpi-cm5-cm5io.dtb 2430"
    "bcm2712-rpi-cm5l-cm4io.dtb 2440" "bcm2712-rpi-cm5l-cm5io.dtb 2450"
    "bcm2712d0-rpi-5-b.dtb 2460 new"
)
card_overlays=(
    "README 3000" "overlay_map.dtb 900" "disable-bt.dtbo 300" "dwc2.dtbo 400"
    "i2c-rtc.dtbo 1200" "vc4-kms-v3d.dtbo 2000" "vc4-kms-v3d-pi4.dtbo 2100"
    "vc4-kms-v3d-pi5.dtbo 2200" "w1-gpio.dtbo 500"
)
card_after_config=(
    "initramfs7 33000" "initramfs7l 34000" "initramfs8 35000" "initramfs_2712 36000 new"
    "issue.txt 140"
)
# card_filler NAME SIZE: SIZE bytes of filler text that names the file.
card_filler() {
    # yes ends on the broken pipe once head has enough.
    { yes "$1 filler" || true; } | head -c "$2"
}

# card_long_config: the realistic config.txt with 22 KiB more lines in its
# [all] section (commented overlays and their parameters), so that the file
# spans many clusters.
card_long_config() {
    local i
    cat "$(lab_config_fixture)"
    for ((i = 0; i < 400; i++)); do
        printf '# dtoverlay=gpio-key,gpio=%d,keycode=%d,label="KEY_%d"\n' $((i % 28)) $((100 + i)) "$i"
    done
}

# card_make IMAGE DIR: a fresh card of the selected kind (card_select) in
# IMAGE, its files made in DIR. Writes IMAGE.names: the names in the
# partition's top directory, one a line, sorted: the card's own names, which
# every run must leave as they are.
card_make() {
    local image=$1 dir=$2 part=$1.part type
    rm -f "$image" "$part"
    mkdir -p "$dir"
    truncate -s "${card_mib}M" "$image"
    [[ $card_fat == 16 ]] && type=e || type=c
    printf 'label: dos\nlabel-id: 0x%s\nstart=%s, type=%s\n' "$card_disk_id" "$card_part_start" "$type" |
        sfdisk --quiet "$image"
    truncate -s $(((card_mib * 2048 - card_part_start) * 512)) "$part"
    mkfs.fat -F "$card_fat" -s "$card_spc" -n BOOTFS "$part" >/dev/null

    printf 'console=serial0,115200 console=tty1 root=PARTUUID=%s-02 rootfstype=ext4 fsck.repair=yes rootwait\n' \
        "$card_disk_id" >"$dir/cmdline.txt"
    case $card_config in
    long) card_long_config >"$dir/config.txt" ;;
    pi4-tail) cp "$card_here/../e2e/fixtures/config-legacy-pi4-tail.txt" "$dir/config.txt" ;;
    *) cp "$(lab_config_fixture)" "$dir/config.txt" ;;
    esac
    card_fill "$part" "$dir" "$dir/config.txt" "$dir/cmdline.txt"
    card_names_of "$part" >"$image.names"
    dd if="$part" of="$image" bs=1M seek=$((card_part_start * 512)) oflag=seek_bytes \
        conv=notrunc,sparse status=none
    rm -f "$part"
}

# card_names_of PART: the names in the top directory of the FAT file system
# image PART, one a line, sorted.
card_names_of() {
    # mdir fails on a damaged FAT after listing what it could.
    { mdir -i "$1" -a -b :: 2>/dev/null || true; } | sed 's|^::/||' | LC_ALL=C sort
}

# card_read_partition PART OUT: what the boot partition image PART holds,
# read with mtools and fsck.fat (this machine's kernel never mounts it):
#   OUT.config  config.txt (missing if there is none; mtype's complaint in
#               OUT.mtype-err)
#   OUT.names   the names in the partition's top directory, one a line
#   OUT.fsck    what fsck.fat -n says, and OUT.fsck-status its exit status
card_read_partition() {
    local part=$1 out=$2 status=0
    rm -f "$out.config"
    mtype -i "$part" ::config.txt >"$out.config" 2>"$out.mtype-err" || rm -f "$out.config"
    card_names_of "$part" >"$out.names"
    fsck.fat -n "$part" >"$out.fsck" 2>&1 || status=$?
    echo "$status" >"$out.fsck-status"
}

# card_fill PART DIR CONFIG CMDLINE: the files of the selected card's layout
# (card_select) on the empty FAT file system image PART, with the files
# CONFIG and CMDLINE as config.txt and cmdline.txt; the filler is made in DIR.
card_fill() {
    local part=$1 dir=$2 config=$3 cmdline=$4 entry name size mark

    # put NAME SIZE [TARGET]: a new file of filler on the partition.
    put() {
        card_filler "$1" "$2" >"$dir/file"
        mcopy -i "$part" "$dir/file" "::${3:-$1}"
    }
    # put_listed ENTRY...: the files of the list in its order, as the image
    # builder of this layout made them.
    put_listed() {
        for entry; do
            read -r name size mark <<<"$entry"
            case $card_layout:${mark:-} in
            image:old | upgraded:new) ;;
            *) put "$name" "$size" ;;
            esac
        done
    }
    put_listed "${card_before_config[@]}"
    mmd -i "$part" ::overlays
    for entry in "${card_overlays[@]}"; do
        read -r name size <<<"$entry"
        put "$name" "$size" "overlays/$name"
    done
    mcopy -i "$part" "$cmdline" ::cmdline.txt
    mcopy -i "$part" "$config" ::config.txt
    put_listed "${card_after_config[@]}"

    if [[ $card_layout == upgraded ]]; then
        # The upgrade: the old files go, the new ones take the first runs of
        # free slots long enough for their names.
        for entry in "${card_before_config[@]}" "${card_after_config[@]}"; do
            read -r name size mark <<<"$entry"
            [[ ${mark:-} != old ]] || mdel -i "$part" "::$name"
        done
        for entry in "${card_before_config[@]}" "${card_after_config[@]}"; do
            read -r name size mark <<<"$entry"
            [[ ${mark:-} != new ]] || put "$name" "$size"
        done
    fi
    rm -f "$dir/file"
}
