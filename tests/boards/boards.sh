# shellcheck shell=bash
# boards.sh: the emulated boards of the lab and the helpers their scripts
# share. Sourced by the scripts in this directory, never run.

# Where the board roots are cached between runs on the same machine.
boards_cache=${BOOTCLOCK_BOARDS_CACHE:-/var/cache/bootclock-boards}

# The Debian release whose packages this machine's apt sources name.
boards_host_release=bookworm

# The directory of this file: the Pi 4's QEMU runs from the Debian 13 tools
# root (tests/trixie/run.sh).
boards_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Kernel modules the guest loads, with their dependencies, in this order: the
# SD card hosts, FAT with its character sets, and the watchdog through which
# "poweroff -f" ends QEMU (with -no-reboot). board_select sets the board's
# own list in board_modules; this is the one of the Pi 3, Pi 2 and Zero.
boards_modules=(mmc_block bcm2835 sdhci-iproc fat vfat nls_cp437 nls_ascii nls_utf8 bcm2835_wdt)
# The directories of the kernel package's modules that hold them and all they
# depend on: only these are unpacked (the whole tree is ten times bigger).
boards_module_dirs=(drivers/mmc fs/fat fs/nls drivers/watchdog)
board_modules=("${boards_modules[@]}")
board_module_dirs=("${boards_module_dirs[@]}")

# Packages unpacked into every board root besides the kernel: fsck.fat
# (dosfstools) checks the boot partition before a boot mounts it.
# shellcheck disable=SC2034 # read by build-root.sh, which sources this file
board_packages=(busybox-static mount libmount1 libblkid1 libselinux1 libpcre2-8-0
                libc6 libstdc++6 libgcc-s1 dosfstools)

# board_select NAME [RELEASE]: set the board_* variables for the board NAME
# (pi3, pi2, pi0, pi4) whose kernel and packages come from Debian RELEASE
# (bookworm, the default, with kernel 6.1; trixie, with kernel 6.12). The
# Pi 4 exists only with trixie (QEMU 10's raspi4b; the default there).
#   board_release    the Debian release
#   board_arch       Debian architecture of the board root and the package
#   board_kernel     meta package naming the kernel
#   board_dtb        device tree, relative to the kernel package's
#                    /usr/lib/linux-image-KVER
#   board_qemu       QEMU command (an array)
#   board_serial     QEMU serial options; @CHAR@ stands for the console's chardev
#   board_console    the kernel's console device
#   board_cmdline    further kernel parameters the board needs to boot
#   board_model      text of /proc/device-tree/model, without its NUL
#   board_cores      the core count bootclock assumes for this model: the
#                    single-core message shows this figure minus one; with 1
#                    there is no such message and no core lines
#   board_fstab_mode how /etc/fstab mounts the boot partition (ro or rw)
#   board_modules    the modules the guest loads (with their dependencies)
#   board_module_dirs the kernel package's module directories holding them
#   board_dtb_edit   "" or the name of the edits build-root.sh makes to the
#                    packaged device tree (pi4: what QEMU does not emulate)
#   board_answers    how the host answers a board that waits (scenarios):
#                    console (a line on its serial console) or card (a
#                    sector of its SD card outside the partition, which the
#                    board polls: QEMU 10's raspi4b never raises the PL011's
#                    interrupt, so the Pi 4's console takes no input)
#   board_kernel_series  6.1 or 6.12, for names and reports
#   board_tag        the board's name, with "-6.12" for a trixie board but
#                    the Pi 4 (names of tests, work directories, roots)
board_select() {
    local default_release=$boards_host_release
    board_modules=("${boards_modules[@]}")
    board_module_dirs=("${boards_module_dirs[@]}")
    board_dtb_edit=""
    board_answers=console
    case $1 in
    pi3)
        board_arch=arm64
        board_kernel=linux-image-arm64
        board_dtb=broadcom/bcm2837-rpi-3-b.dtb
        # The four emulated cores spin in their idle loops; one host thread
        # for all of them boots three times faster on two host cores.
        # shellcheck disable=SC2054 # the comma belongs to QEMU's option
        board_qemu=(qemu-system-aarch64 -M raspi3b -accel tcg,thread=single)
        # The mini UART, QEMU's second serial port, is the console.
        board_serial=(-serial null -serial @CHAR@)
        board_console=ttyS1
        board_cmdline=""
        board_model="Raspberry Pi 3 Model B"
        board_cores=4
        board_fstab_mode=rw
        ;;
    pi2)
        board_arch=armhf
        board_kernel=linux-image-armmp
        board_dtb=bcm2836-rpi-2-b.dtb
        # thread=single hangs this machine's boot; the default accel works.
        board_qemu=(qemu-system-arm -M raspi2b)
        board_serial=(-serial @CHAR@)
        board_console=ttyAMA0
        board_cmdline=""
        board_model="Raspberry Pi 2 Model B"
        board_cores=4
        board_fstab_mode=ro
        ;;
    pi0)
        # The ARMv6 board: Debian's armel kernel for the Pi 1 and Zero runs
        # the armhf package's binary, which is ARMv5TE code.
        board_arch=armel
        board_kernel=linux-image-rpi
        board_dtb=bcm2835-rpi-zero.dtb
        board_qemu=(qemu-system-arm -M raspi0)
        board_serial=(-serial @CHAR@)
        board_console=ttyAMA0
        # The kernel's BCM2835 power domain driver, built in, first reads
        # the ID register of the AXI bridge (ASB, 0x2000a020), which QEMU's
        # raspi machines do not emulate: the read aborts and the kernel
        # panics before init. Nothing the lab uses needs those power domains.
        board_cmdline="initcall_blacklist=bcm2835_power_driver_init"
        board_model="Raspberry Pi Zero"
        board_cores=1
        board_fstab_mode=rw
        ;;
    pi4)
        board_arch=arm64
        board_kernel=linux-image-arm64
        board_dtb=broadcom/bcm2711-rpi-4-b.dtb
        # raspi4b is QEMU 10's (Debian 13): it runs in the Debian 13 tools
        # root. The machine wants 2 GiB. Its four cores spin in their idle
        # loops like the Pi 3's: one host thread for all of them.
        # shellcheck disable=SC2054 # the comma belongs to QEMU's option
        board_qemu=("$boards_here/../trixie/run.sh" qemu-system-aarch64 -M raspi4b -m 2G
                    -accel tcg,thread=single)
        board_serial=(-serial @CHAR@)
        board_console=ttyAMA0
        board_cmdline=""
        board_model="Raspberry Pi 4 Model B"
        board_cores=4
        board_fstab_mode=rw
        # The card sits on the older SDHCI (mmcnr, sdhci-iproc), which needs
        # the fixed and GPIO regulators and the firmware's reset controller
        # to probe; the watchdog first.
        board_modules=(bcm2835_wdt fixed gpio-regulator reset-raspberrypi mmc_block sdhci
                       sdhci-pltfm sdhci-iproc fat vfat nls_cp437 nls_ascii nls_iso8859-1 nls_utf8)
        board_module_dirs=(drivers/mmc fs/fat fs/nls drivers/watchdog drivers/regulator drivers/reset)
        board_dtb_edit=pi4
        board_answers=card
        default_release=trixie
        ;;
    *)
        echo "unknown board: $1 (pi3, pi2, pi0 or pi4)" >&2
        return 1
        ;;
    esac
    board_name=$1
    board_release=${2:-$default_release}
    case $board_release in
    bookworm) board_kernel_series=6.1 ;;
    trixie) board_kernel_series=6.12 ;;
    *)
        echo "unknown Debian release: $board_release (bookworm or trixie)" >&2
        return 1
        ;;
    esac
    if [[ $board_name == pi4 && $board_release != trixie ]]; then
        echo "the Pi 4 boots only Debian 13's kernel (trixie): QEMU 10's raspi4b" >&2
        return 1
    fi
    board_tag=$board_name
    [[ $board_release == "$default_release" ]] || board_tag+=-$board_kernel_series
    # Every board sets every field (a board added without one stops here).
    : "${board_arch:?}" "${board_kernel:?}" "${board_dtb:?}" "${board_qemu[0]:?}" \
        "${board_serial[0]:?}" "${board_console:?}" "${board_cmdline?}" "${board_model:?}" \
        "${board_cores:?}" "${board_fstab_mode:?}" "${board_modules[0]:?}" \
        "${board_module_dirs[0]:?}" "${board_dtb_edit?}" "${board_answers:?}"
}

# boards_debian_sources RELEASE: the apt sources files for Debian RELEASE
# (bookworm, trixie, sid), one path a line. For the machine's own release,
# its Debian sources as they are; for another, one file made from them in
# the cache with the suites renamed (bookworm-updates becomes
# trixie-updates), so every release comes from the same mirror; for sid
# (unstable, which has neither updates nor security suites) the main
# archive alone. Never the machine's own apt configuration: adding trixie
# there would upgrade the machine.
boards_debian_sources() {
    local release=$1 file files=()
    for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
        if [[ -s $file ]] && grep -Eq '^(deb |Types:)' "$file"; then
            files+=("$file")
        fi
    done
    if [[ $release == "$boards_host_release" ]]; then
        printf '%s\n' "${files[@]}"
        return
    fi
    local dir=$boards_cache/sources-$release uri=http://deb.debian.org/debian
    mkdir -p "$dir"
    if [[ $release == sid ]]; then
        if ((${#files[@]} > 0)) && [[ ${files[0]} == *.sources ]]; then
            uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' "${files[0]}" | head -n 1)
        fi
        printf 'Types: deb\nURIs: %s\nSuites: sid\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$uri" >"$dir/debian.sources.new"
    elif ((${#files[@]} == 0)) || [[ ${files[0]} != *.sources ]]; then
        # No deb822 file of the machine's own: Debian's default mirror.
        printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb\nURIs: http://deb.debian.org/debian-security\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$release" "$release" "$release" >"$dir/debian.sources.new"
    else
        sed "s/\b$boards_host_release\b/$release/g" "${files[0]}" >"$dir/debian.sources.new"
    fi
    mv "$dir/debian.sources.new" "$dir/debian.sources"
    echo "$dir/debian.sources"
}

# apt-get and apt-cache with a private state for architecture $1 and Debian
# release $2 (default: the machine's): sources, lists and downloads of their
# own under the cache, so the machine's dpkg architectures and package lists
# stay as they are.
board_apt_options() {
    local arch=$1 release=${2:-$boards_host_release} state
    state=$boards_cache/apt-$arch
    [[ $release == "$boards_host_release" ]] || state+=-$release
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    touch "$state/status"
    printf '%s\n' -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" \
        -o "Dir::State::Lists=$state/lists" -o "Dir::State::Status=$state/status" \
        -o "Dir::Cache=$state/cache" -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1"
    if [[ $release != "$boards_host_release" ]]; then
        local sources
        sources=$(boards_debian_sources "$release")
        printf '%s\n' -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$(dirname "$sources")"
    fi
    if boards_stale_release "$release"; then
        printf '%s\n' -o "Acquire::Check-Valid-Until=false"
    fi
}

# boards_stale_release RELEASE: true for a release whose Release files on the
# mirror here are past their Valid-Until date (Debian unstable's): apt takes
# them only when told not to check that date.
boards_stale_release() {
    [[ $1 == sid ]]
}

# board_kernel_package: the versioned kernel package (linux-image-6.1.0-…,
# linux-image-6.12.…)
# that the selected board's meta package ($board_kernel) depends on, from
# the lists of its private apt state (board_apt_options).
board_kernel_package() {
    local options
    mapfile -t options < <(board_apt_options "$board_arch" "$board_release")
    apt-cache "${options[@]}" depends "$board_kernel" |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}
