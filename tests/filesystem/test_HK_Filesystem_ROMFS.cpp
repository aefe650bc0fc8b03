/*
 * Checks the built-in compressed files first straight through HK_ROMFS, then as "@ROMFS/" paths
 * through HK::FS(). The first test sets each decompressed buffer against its stored CRC, the
 * second compares a piecewise read with what crc32, stat and load_file report, and the third
 * covers refused calls, running out of descriptors and seeking. Only four files can be open at
 * once, so a test that kept a descriptor would make the slot counting in the third test fail.
 */
#include "filesystem/HK_Filesystem.hpp"
#include "filesystem/HK_ROMFS.hpp"

#include "core/math/HK_CRC.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

// The size is the decompressed length. The seek table further down repeats 6487 for hwdef.dat as a
// literal, so a change of that file needs both places edited.
struct Builtin {
    const char *name;
    uint32_t size;
};
const Builtin BUILTINS[] = {
    {"hwdef.dat", 6487},
    {"bootloader.bin", 14304},
};

} // namespace

TEST(HK_ROMFS, FilesDecompressToTheirSizesAndCRCs)
{
    for (const Builtin &b : BUILTINS) {
        uint32_t size = 0;
        const uint8_t *data = HK_ROMFS::find_decompress(b.name, size);
        ASSERT_NE(data, nullptr) << b.name;
        EXPECT_EQ(size, b.size);
        EXPECT_EQ(data[size], 0); // a zero after the contents
        uint32_t packed_size, crc;
        ASSERT_NE(HK_ROMFS::find_file(b.name, packed_size, crc), nullptr);
        EXPECT_EQ(crc_crc32(0, data, size), crc);
        // The stored form must be strictly smaller, which holds only for contents that shrink
        // under compression.
        EXPECT_LT(packed_size, size);
        HK_ROMFS::free(data);
    }
    uint32_t size = 0;
    EXPECT_EQ(HK_ROMFS::find_decompress("HWDEF.DAT", size), nullptr); // names are exact
    // With no entry to return, the scan carries ofs from 0 to num_files, past the last file.
    uint16_t ofs = 0;
    EXPECT_EQ(HK_ROMFS::dir_list("", ofs), nullptr);
    EXPECT_EQ(ofs, HK_ROMFS::num_files);
}

// Reading "@ROMFS/hwdef.dat" in 64-byte pieces gives its 6,487 bytes, the
// same bytes the CRC of the file interface sees.
TEST(HK_Filesystem_ROMFS, ReadsInPieces)
{
    for (const Builtin &b : BUILTINS) {
        const std::string path = std::string("@ROMFS/") + b.name;
        const int fd = HK::FS().open(path.c_str(), O_RDONLY);
        // Descriptors of these files lie from 256 to 511, while those under "@SYS" start at 768.
        ASSERT_GE(fd, 256) << path;
        ASSERT_LT(fd, 512);
        std::string all;
        char buf[64];
        int32_t n;
        while ((n = HK::FS().read(fd, buf, sizeof(buf))) > 0) {
            all.append(buf, size_t(n));
        }
        // The loop ends on 0 at the end of the file and also on a negative error, so this tells
        // the two apart. For hwdef.dat it takes 101 full pieces, one of 23 bytes, then a 0.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(all.size(), b.size) << path;
        EXPECT_EQ(HK::FS().close(fd), 0);
        uint32_t crc = 0;
        ASSERT_TRUE(HK::FS().crc32(path.c_str(), crc));
        EXPECT_EQ(
            crc, crc_crc32(0, reinterpret_cast<const uint8_t *>(all.data()), uint32_t(all.size())));
        struct stat st;
        ASSERT_EQ(HK::FS().stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, off_t(b.size));
        FileData *fdata = HK::FS().load_file(path.c_str());
        ASSERT_NE(fdata, nullptr);
        EXPECT_EQ(fdata->length, b.size);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(fdata->data), fdata->length), all);
        delete fdata;
    }
}

TEST(HK_Filesystem_ROMFS, RefusalsAndSeeks)
{
    struct Case {
        const char *path;
        int flags;
        int err;
    };
    const Case cases[] = {
        {"@ROMFS/hwdef.dat", O_WRONLY, EROFS},
        {"@ROMFS/hwdef.dat", O_RDWR, EROFS},
        {"@ROMFS/missing.txt", O_RDONLY, ENOENT},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(HK::FS().open(c.path, c.flags), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    struct stat st;
    errno = 0;
    EXPECT_EQ(HK::FS().stat("@ROMFS/missing.txt", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(HK::FS().unlink("@ROMFS/hwdef.dat"), -1);
    EXPECT_EQ(errno, EROFS);

    // Four opens of one file take four separate slots, and the fifth is refused with ENFILE
    // although the file exists.
    int fds[4];
    for (int &fd : fds) {
        fd = HK::FS().open("@ROMFS/hwdef.dat", O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    errno = 0;
    EXPECT_EQ(HK::FS().open("@ROMFS/hwdef.dat", O_RDONLY), -1);
    EXPECT_EQ(errno, ENFILE);
    struct Seek {
        int32_t offset;
        int whence;
        int32_t expect;
    };
    // The rows share one descriptor, so their order matters: 100 plus 10 gives 110. Targets beyond
    // the end stop at 6487, and a negative SEEK_SET is refused. Stepping back 5 from 0 does not
    // fail but lands on 6487, the end.
    const Seek seeks[] = {
        {100, SEEK_SET, 100}, {10, SEEK_CUR, 110},  {10, SEEK_END, 6487},    {-1, SEEK_SET, -1},
        {0, SEEK_SET, 0},     {-5, SEEK_CUR, 6487}, {99999, SEEK_SET, 6487},
    };
    for (const Seek &s : seeks) {
        EXPECT_EQ(HK::FS().lseek(fds[0], s.offset, s.whence), s.expect)
            << s.offset << " " << s.whence;
    }
    char c;
    EXPECT_EQ(HK::FS().write(fds[0], &c, 1), -1);
    EXPECT_EQ(errno, EROFS);
    for (int fd : fds) {
        EXPECT_EQ(HK::FS().close(fd), 0);
    }
    // The slot was already released in the loop, so a second close must be refused.
    EXPECT_EQ(HK::FS().close(fds[0]), -1);
    EXPECT_EQ(errno, EBADF);

    // The built-in names hold no "/", so every directory lists nothing.
    auto *d = HK::FS().opendir("@ROMFS/");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(HK::FS().readdir(d), nullptr);
    EXPECT_EQ(HK::FS().closedir(d), 0);
}
