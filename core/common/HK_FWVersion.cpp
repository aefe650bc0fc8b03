/*
 * Defines the constant version record and the accessor that returns it. The revision text from the
 * build header goes in both as a string and as a number, so the two agree.
 */
#include "core/common/HK_FWVersion.hpp"

#include "core/HK_BuildRevision.h"

namespace {

#define HK_FW_SHORT_STRING "Halvtrak V4.5.7"

// The value of the revision's hex digits (up to the first eight).
constexpr uint32_t hex_value(const char *digits)
{
    // Each digit shifts the value up by four bits: "1a2b" gives 0x1A2B. Other characters count as
    // zero digits.
    uint32_t value = 0;
    for (int i = 0; i < 8 && digits[i] != '\0'; i++) {
        const char c = digits[i];
        const uint32_t d = (c >= '0' && c <= '9')   ? uint32_t(c - '0')
                           : (c >= 'a' && c <= 'f') ? uint32_t(c - 'a' + 10)
                           : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10)
                                                    : 0;
        value = value * 16 + d;
    }
    return value;
}

} // namespace

// The initialisers are positional and must follow the field order; the attribute keeps the record
// even when nothing refers to it.
__attribute__((used)) const HK_FWVersion HK_FWVersion::fwver = {
    {0xFB, 'r', 'e', 'v', 'w', 'f', 'k', 'h'},
    0x0200,
    sizeof(void *),
    0,
    1,
    10,
    5009,
    4,
    5,
    7,
    255,
    0,
    HK_FW_SHORT_STRING " (" HK_GIT_REVISION ")",
    HK_GIT_REVISION,
    hex_value(HK_GIT_REVISION),
    0,
    HK_FW_SHORT_STRING,
    nullptr,
    nullptr,
    "ChibiOS",
    HK_OS_REVISION,
};

namespace HK {
const HK_FWVersion &fwversion()
{
    return HK_FWVersion::fwver;
}
} // namespace HK
