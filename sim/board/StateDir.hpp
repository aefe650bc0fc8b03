// The simulator's state directory: the files that outlive one run of the
// simulated board (flash image, SD-card image, RTC backup registers), as a
// real board keeps its flash, card and battery-backed registers.
#pragma once

#include <string>

namespace sim {

// File names inside the state directory.
constexpr const char *STATE_FLASH_FILE = "flash.bin";
constexpr const char *STATE_SDCARD_FILE = "sdcard.img";
constexpr const char *STATE_BACKUP_FILE = "backup.bin";

// Creates dir (and its parents) when missing. With wipe, removes the state
// files so the board starts from erased flash and an empty card. Returns
// false with a message in error when the directory cannot be made or used.
[[nodiscard]] bool prepare_state_dir(const std::string &dir, bool wipe, std::string &error);

// Path of a state file inside dir.
std::string state_path(const std::string &dir, const char *file);

} // namespace sim
