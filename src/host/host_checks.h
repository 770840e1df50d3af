#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bootclock {

// Whether this is a Raspberry Pi: the device tree's model names one, or, only
// when there is no model file, /proc/cpuinfo names one of its chips.
bool is_raspberry_pi();
bool is_raspberry_pi(const std::string& model_path, const std::string& cpuinfo_path);

// The decision of is_raspberry_pi over the two texts (nothing: no such file).
bool is_raspberry_pi_text(const std::optional<std::string>& model,
                          const std::optional<std::string>& cpuinfo);

// The first of /boot/firmware, /boot and /boot/efi (or the given candidates)
// that holds a config.txt, or nothing.
std::optional<std::string> find_boot_partition();
std::optional<std::string> find_boot_partition(const std::vector<std::string>& candidates);

// Makes the boot partition writable: lists the mounts and remounts read-write
// when the options show it read-only. True when it is writable afterwards.
bool mount_boot_rw(const std::string& boot_path, bool debug_mode);

// Remounts the boot partition read-only. True when that succeeded.
bool mount_boot_ro(const std::string& boot_path, bool debug_mode);

// What the mount listing says about the boot directory's access mode.
enum class MountAccess { not_listed, unknown, read_only, read_write };
MountAccess mount_access_in_listing(std::string_view listing, std::string_view boot_path);

} // namespace bootclock
