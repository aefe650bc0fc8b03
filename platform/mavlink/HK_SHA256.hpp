// HK_SHA256: the SHA-256 hash (FIPS 180-4), used to sign MAVLink 2 frames.
//
// Incremental: init(), any number of update() calls, then final(). The state
// is 108 bytes on the caller's side; no heap, no tables beyond the 64 round
// constants. Whoever hashes secret material wipes the object afterwards
// (wipe()), so no copy of it stays on the stack.
#pragma once

#include <stddef.h>
#include <stdint.h>

class HK_SHA256 {
public:
    static constexpr size_t DIGEST_LEN = 32;

    HK_SHA256() { init(); }

    // Starts a new hash.
    void init();

    // Hashes `len` more bytes at `data` (null allowed when len is 0).
    void update(const uint8_t *data, size_t len);

    // Finishes the hash and writes the 32-byte digest. The object must be
    // init()ed again before further use.
    void final(uint8_t digest[DIGEST_LEN]);

    // Overwrites the whole state with zeros in a way the compiler keeps.
    void wipe();

private:
    void transform(const uint8_t block[64]);

    uint32_t _state[8];
    uint64_t _length_bytes;
    uint8_t _block[64];
    uint32_t _block_fill;
};
