#pragma once
// HK_FWVersion: the firmware version record that identifies this image.
//
// A 60-byte constant record, little-endian with 4-byte pointers, that the
// start-up banner, the version log record and the ground-station version
// messages read, and that tools scanning a firmware image find by its magic
// (0xFB followed by "revwfkh"). The layout is fixed: fields must not move.
// The 32-bit host build has the chip's layout, so host tests check it.

#include <cstddef>
#include <cstdint>

struct HK_FWVersion {
    uint8_t magic[8];                // 0xFB, then "hkfwver" reversed
    uint16_t header_version;         // 0x0200
    uint8_t pointer_size;            // 4
    uint8_t reserved;                // 0
    uint8_t vehicle_type;            // 1: this ground-vehicle firmware
    uint8_t board_type;              // 10
    uint16_t board_subtype;          // 5009
    uint8_t major;                   // 4
    uint8_t minor;                   // 5
    uint8_t patch;                   // 7
    uint8_t fw_type;                 // 255: official release
    uint32_t os_sw_version;          // 0
    const char *fw_string;           // "Halvtrak V4.5.7 (<revision>)"
    const char *fw_hash_str;         // the eight-hex-digit source revision
    uint32_t fw_hash;                // the same digits as a number
    uint32_t reserved2;              // 0; read by nobody
    const char *fw_short_string;     // "Halvtrak V4.5.7"
    const char *middleware_name;     // null
    const char *middleware_hash_str; // null
    const char *os_name;             // "ChibiOS"
    const char *os_hash_str;         // the RTOS's eight-hex-digit revision

    // The record of this build.
    static const HK_FWVersion fwver;
};

static_assert(sizeof(void *) == 4, "the version record has the chip's 4-byte pointers");
static_assert(sizeof(HK_FWVersion) == 60, "the version record is 60 bytes");
static_assert(offsetof(HK_FWVersion, board_subtype) == 14, "version record layout");
static_assert(offsetof(HK_FWVersion, os_sw_version) == 20, "version record layout");
static_assert(offsetof(HK_FWVersion, fw_hash) == 32, "version record layout");
static_assert(offsetof(HK_FWVersion, fw_short_string) == 40, "version record layout");
static_assert(offsetof(HK_FWVersion, os_hash_str) == 56, "version record layout");

namespace HK {
// This build's version record.
const HK_FWVersion &fwversion();
} // namespace HK
