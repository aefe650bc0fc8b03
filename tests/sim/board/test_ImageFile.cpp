// A file the simulator builds into the image reads back through the
// firmware's own ROMFS code (gzip member, CRC), appears in the listing,
// is replaced by a later install and goes with its owner.
#include "sim/board/ImageFile.hpp"

#include "filesystem/HK_ROMFS.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The file's contents as the firmware decompresses them, or "<missing>".
std::string read_back(const char *name)
{
    uint32_t size = 0;
    const uint8_t *data = HK_ROMFS::find_decompress(name, size);
    if (data == nullptr) {
        return "<missing>";
    }
    std::string s(reinterpret_cast<const char *>(data), size);
    HK_ROMFS::free(data);
    return s;
}

} // namespace

TEST(ImageFile, ReadsBackThroughTheImagesFileTable)
{
    const std::string big(20000, 'x');
    const std::string cases[] = {
        "LOG_DISARMED 1\nLOG_FILE_MB_FREE 10\n",
        "A 1", // no line end
        big,   // compresses to far less than its size
    };
    for (const std::string &text : cases) {
        sim::ImageFile file;
        ASSERT_TRUE(file.install("defaults.parm", text));
        EXPECT_EQ(read_back("defaults.parm"), text);
        uint32_t packed = 0;
        uint32_t crc = 0;
        ASSERT_NE(HK_ROMFS::find_file("defaults.parm", packed, crc), nullptr);
        EXPECT_GT(packed, 0U);
    }
    // Gone with its owner; the built-in files stay.
    EXPECT_EQ(read_back("defaults.parm"), "<missing>");
    EXPECT_NE(read_back("hwdef.dat"), "<missing>");
}

TEST(ImageFile, LaterInstallReplacesTheFile)
{
    sim::ImageFile first;
    ASSERT_TRUE(first.install("defaults.parm", "A 1\n"));
    sim::ImageFile second;
    ASSERT_TRUE(second.install("defaults.parm", "B 2\n"));
    EXPECT_EQ(read_back("defaults.parm"), "B 2\n");
}
