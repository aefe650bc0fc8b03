// SHA-256 (FIPS 180-4) of a byte string, for models that check what the
// firmware uploads into a chip against the digest its maker publishes.
// Host only; not for speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

void sha256(const uint8_t *data, size_t len, uint8_t digest[32]);

} // namespace sim
