// The digest the BMI270 model checks the uploaded image with.
#include "sim/devices/Sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Turns digests into lower-case hex and compares them with known strings, first for short texts
// and then for an image file read from the source tree. The three-byte buffer holds two digits and
// the terminating NUL.
std::string hex(const uint8_t d[32])
{
    std::string s;
    char b[3];
    for (int i = 0; i < 32; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

} // namespace

TEST(Sha256, MatchesTheStandardsExamples)
{
    // FIPS 180-4 examples and the two-block padding edge (56 bytes).
    const struct {
        std::string in;
        const char *digest;
    } CASES[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // Padding adds at least 9 bytes, so 56 + 9 = 65 spills past one 64-byte block into a second.
    for (const auto &c : CASES) {
        uint8_t d[32];
        sim::sha256(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), d);
        EXPECT_EQ(hex(d), c.digest) << c.in;
    }
}

TEST(Sha256, TheImageInTheTreeIsTheMakersImage)
{
    FILE *f = fopen(HK_SOURCE_DIR "/sensors/imu/bmi270/bmi270_maximum_fifo.bin", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(1024);
    // The buffer shrinks to the count actually read. A file over 1024 bytes would be cut there and
    // fail the size check before hashing.
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    ASSERT_EQ(bytes.size(), 328u);
    uint8_t d[32];
    sim::sha256(bytes.data(), bytes.size(), d);
    EXPECT_EQ(hex(d), "e17bf316de8139afa8f9b27cd3520845c7809fb418cdd3f8439dcdcdea683ffe");
}
