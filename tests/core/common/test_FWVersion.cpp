#include "core/common/HK_FWVersion.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const uint8_t MAGIC[8] = {0xFB, 'r', 'e', 'v', 'w', 'f', 'k', 'h'};

uint16_t u16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t u32(const uint8_t *p)
{
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

// The record as a tool scanning the built image finds it: by its magic, in
// the bytes of this test program's own file.
TEST(FWVersion, FoundInTheBuiltImageByItsMagic)
{
    // Reference the record so it is linked in.
    ASSERT_EQ(memcmp(HK::fwversion().magic, MAGIC, 8), 0);

    FILE *f = fopen("/proc/self/exe", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> image;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        image.insert(image.end(), chunk, chunk + n);
    }
    fclose(f);

    // The magic followed by the header version and pointer size (the bare
    // magic also stands in this test's own constant).
    std::vector<size_t> found;
    for (size_t i = 0; i + 60 <= image.size(); i++) {
        if (memcmp(&image[i], MAGIC, 8) == 0 && u16(&image[i + 8]) == 0x0200 &&
            image[i + 10] == 4) {
            found.push_back(i);
        }
    }
    ASSERT_EQ(found.size(), 1u) << "one version record in the image";
    const uint8_t *r = &image[found[0]];
    struct Field {
        uint32_t offset, size, value;
    };
    const Field fields[] = {
        {8, 2, 0x0200},
        {10, 1, 4},
        {11, 1, 0},
        {12, 1, 1},
        {13, 1, 10},
        {14, 2, 5009},
        {16, 1, 4},
        {17, 1, 5},
        {18, 1, 7},
        {19, 1, 255},
        {20, 4, 0},
        {36, 4, 0},
        {44, 4, 0},
        {48, 4, 0}, // null middleware pointers
        {32, 4, HK::fwversion().fw_hash},
    };
    for (const Field &fl : fields) {
        const uint32_t v = fl.size == 1   ? r[fl.offset]
                           : fl.size == 2 ? u16(r + fl.offset)
                                          : u32(r + fl.offset);
        EXPECT_EQ(v, fl.value) << "offset " << fl.offset;
    }
}

TEST(FWVersion, TextsOfThisBuild)
{
    const HK_FWVersion &v = HK::fwversion();
    EXPECT_STREQ(v.fw_short_string, "Halvtrak V4.5.7");
    EXPECT_STREQ(v.os_name, "ChibiOS");
    EXPECT_EQ(v.middleware_name, nullptr);
    EXPECT_EQ(v.middleware_hash_str, nullptr);
    ASSERT_EQ(strlen(v.fw_hash_str), 8u);
    EXPECT_EQ(strtoul(v.fw_hash_str, nullptr, 16), v.fw_hash);
    char expected[40];
    snprintf(expected, sizeof(expected), "Halvtrak V4.5.7 (%s)", v.fw_hash_str);
    EXPECT_STREQ(v.fw_string, expected);
    EXPECT_EQ(strlen(v.os_hash_str), 8u);
}

} // namespace
