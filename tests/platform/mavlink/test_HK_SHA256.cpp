// SHA-256 against the standard test vectors, in one piece and in chunks that
// cross the 64-byte block and the 56-byte padding boundaries.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/mavlink/HK_SHA256.hpp"

namespace {

std::string hex(const uint8_t *d, size_t n)
{
    std::string s;
    // Room for two hex digits and the terminator that snprintf writes after them.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string digest_of(const std::string &text, size_t chunk)
{
    HK_SHA256 sha;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data());
    // Empty text skips the loop, so final() runs without any update(). The last piece is cut to
    // what remains: 1000000 bytes in chunks of 65 end with one of 40. A chunk of 0 would never
    // finish.
    for (size_t done = 0; done < text.size(); done += chunk) {
        sha.update(p + done, std::min(chunk, text.size() - done));
    }
    uint8_t d[HK_SHA256::DIGEST_LEN];
    sha.final(d);
    return hex(d, sizeof(d));
}

} // namespace

TEST(HK_SHA256, StandardVectorsInAnyChunking)
{
    struct Case {
        std::string text;
        const char *digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // 55 and 56 sit on either side of the padding limit, 63 to 65 around the block size, and
    // 1000000 passes every text in a single call.
    const size_t chunks[] = {1, 3, 55, 56, 63, 64, 65, 1000000};
    for (const Case &c : cases) {
        for (size_t chunk : chunks) {
            if (c.text.size() > 100000 && chunk < 55) {
                continue; // the million-byte case only in large pieces
            }
            EXPECT_EQ(digest_of(c.text, chunk), c.digest)
                << c.text.size() << " bytes in chunks of " << chunk;
        }
    }
}

TEST(HK_SHA256, InitStartsOverAndWipeClearsTheState)
{
    HK_SHA256 sha;
    // 70 bytes make one whole block plus 6 left over, so init() has to drop both the running hash
    // and the partly filled block for the "abc" digest to come out right.
    const uint8_t junk[70] = {1, 2, 3};
    sha.update(junk, sizeof(junk));
    sha.init();
    sha.update(reinterpret_cast<const uint8_t *>("abc"), 3);
    uint8_t d[HK_SHA256::DIGEST_LEN];
    sha.final(d);
    EXPECT_EQ(hex(d, sizeof(d)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    sha.update(reinterpret_cast<const uint8_t *>("secret"), 6);
    sha.wipe();
    // Looks at the raw bytes of the object, so wipe() must zero every member, counters and buffers
    // alike, and leave no padding byte set.
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&sha);
    for (size_t i = 0; i < sizeof(sha); i++) {
        EXPECT_EQ(raw[i], 0) << i;
    }
}
