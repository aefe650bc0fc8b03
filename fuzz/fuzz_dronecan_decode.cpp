// Every generated DroneCAN record's decoder on arbitrary payloads, through
// the generated table: the first two input bytes pick the record, the rest
// is the payload. A record that decodes is encoded again, which must fit
// its MAX_SIZE, and the re-encoded bytes must decode and encode to
// themselves (a decoder and an encoder that disagree on a layout show up
// here).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dronecan/HK_DSDLTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    constexpr size_t count = sizeof(HK_DSDL::TABLE) / sizeof(HK_DSDL::TABLE[0]);
    const HK_DSDL::TableEntry &entry =
        HK_DSDL::TABLE[(size_t(data[0]) | (size_t(data[1]) << 8)) % count];
    // A copy of just the payload, so reading past it is caught.
    const size_t len = size - 2;
    uint8_t *payload = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (len > 0) {
        memcpy(payload, data + 2, len);
    }
    static uint8_t once[4096];
    static uint8_t twice[4096];
    const int32_t n = entry.round_trip(payload, uint32_t(len), once, entry.max_size);
    free(payload);
    if (n < 0) {
        return 0;
    }
    if (uint32_t(n) > entry.max_size) {
        abort();
    }
    const int32_t m = entry.round_trip(once, uint32_t(n), twice, entry.max_size);
    if (m != n || memcmp(once, twice, size_t(n)) != 0) {
        abort();
    }
    return 0;
}
