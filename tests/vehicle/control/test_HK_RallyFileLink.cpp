// "@MISSION/rally.dat" over the rally store: a download lists the stored
// points as NAV_RALLY_POINT items; an upload replaces them whole or, when
// anything in it is wrong, not at all. Files are built here byte by byte
// from the file format (header {0x763D, type 2, options, start, count},
// then 38-byte MISSION_ITEM_INT payloads in wire order), not with the
// back end's packer.
#include "filesystem/HK_Filesystem_Mission.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"
#include "vehicle/rally/HK_RallyFileLink.hpp"
#include "tests/support/LeBytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

using le_bytes::Bytes;
using le_bytes::get16;
using le_bytes::get32;
using le_bytes::put16;
using le_bytes::put32;
using le_bytes::putf;

struct Point {
    uint16_t command;
    int32_t lat, lng;
    float z_m;
    uint8_t frame;
};

Bytes rally_file(const std::vector<Point> &points, uint16_t options = 0, int count = -1)
{
    Bytes b;
    put16(b, 0x763D);
    put16(b, 2);
    put16(b, options);
    put16(b, 0);
    put16(b, uint16_t(count < 0 ? int(points.size()) : count));
    for (size_t i = 0; i < points.size(); i++) {
        const Point &p = points[i];
        for (int k = 0; k < 4; k++) {
            putf(b, 0.0f); // param1-4
        }
        put32(b, uint32_t(p.lat));
        put32(b, uint32_t(p.lng));
        putf(b, p.z_m);
        put16(b, uint16_t(i)); // seq
        put16(b, p.command);
        b.push_back(0); // target system
        b.push_back(0); // target component
        b.push_back(p.frame);
        b.push_back(0); // current
        b.push_back(1); // autocontinue
        b.push_back(2); // mission type: rally
    }
    return b;
}

Point point(int i)
{
    return {5100, -353632610 - 1000 * i, 1491652300 + 700 * i, 20.0f + float(i), 3};
}

std::vector<Point> points(int n)
{
    std::vector<Point> v;
    for (int i = 0; i < n; i++) {
        v.push_back(point(i));
    }
    return v;
}

class RallyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::set_time_us(5000000);
        store.add_group("RALLY_", &rally, HK_Rally::var_info, 1);
        store.start();
        files.set_owner(HK_Filesystem_Mission::RALLY, &link);
    }
    // Opens, writes in chunks of 50 bytes, closes; the close result,
    // errno in err.
    int upload(const Bytes &b)
    {
        const int fd = files.open("rally.dat", O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_GE(fd, 0);
        for (size_t at = 0; at < b.size(); at += 50) {
            const size_t n = std::min<size_t>(50, b.size() - at);
            EXPECT_EQ(files.write(fd, b.data() + at, uint32_t(n)), int32_t(n)) << at;
        }
        errno = 0;
        const int r = files.close(fd);
        err = errno;
        return r;
    }
    Bytes download()
    {
        const int fd = files.open("rally.dat", O_RDONLY);
        EXPECT_GE(fd, 0);
        Bytes out;
        uint8_t buf[29]; // odd reads cross item boundaries
        int32_t n;
        while ((n = files.read(fd, buf, sizeof(buf))) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        EXPECT_EQ(files.close(fd), 0);
        return out;
    }
    mainloop_test::ParamStore store;
    HK_Rally rally;
    HK_RallyFileLink link{rally};
    HK_Filesystem_Mission files;
    int err = 0;
};

TEST_F(RallyFile, AnEmptyStoreDownloadsAsTheHeaderAlone)
{
    EXPECT_EQ(download(), (Bytes{0x3D, 0x76, 2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RallyFile, UploadedPointsDownloadByteForByte)
{
    const Bytes file = rally_file(points(3));
    ASSERT_EQ(upload(file), 0);
    EXPECT_EQ(rally.get_rally_total(), 3);
    RallyLocation p;
    ASSERT_TRUE(rally.get_rally_point_with_index(2, p));
    EXPECT_EQ(p.lat, point(2).lat);
    EXPECT_EQ(p.lng, point(2).lng);
    EXPECT_EQ(p.alt, 22);
    EXPECT_EQ(download(), file);
    // A second upload replaces the list, shorter or not.
    const Bytes one = rally_file(points(1));
    ASSERT_EQ(upload(one), 0);
    EXPECT_EQ(download(), one);
    ASSERT_EQ(upload(rally_file({})), 0);
    EXPECT_EQ(rally.get_rally_total(), 0);
}

TEST_F(RallyFile, AFaultyUploadLeavesTheStoredPoints)
{
    const Bytes stored = rally_file(points(3));
    ASSERT_EQ(upload(stored), 0);
    std::vector<Point> bad_command = points(4);
    bad_command[3].command = 16;
    std::vector<Point> bad_lat = points(2);
    bad_lat[1].lat = 900000001;
    std::vector<Point> bad_alt = points(2);
    bad_alt[0].z_m = 40000.0f;
    std::vector<Point> bad_frame = points(2);
    bad_frame[1].frame = 2;
    struct Case {
        const char *what;
        Bytes file;
    };
    const Case cases[] = {
        {"a command other than 5100 in the last item", rally_file(bad_command)},
        {"a latitude past 90 degrees", rally_file(bad_lat)},
        {"an altitude beyond 16 bits of metres", rally_file(bad_alt)},
        {"the mission frame", rally_file(bad_frame)},
        {"a count one above the items", rally_file(points(2), 0, 3)},
        {"the partial-update option", rally_file(points(2), 1)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(upload(c.file), -1) << c.what;
        EXPECT_EQ(err, EINVAL) << c.what;
        EXPECT_EQ(download(), stored) << c.what;
    }
}

TEST_F(RallyFile, MorePointsThanTheStoreHoldsAreRefusedAtTheHeader)
{
    const Bytes stored = rally_file(points(3));
    ASSERT_EQ(upload(stored), 0);
    // 31 points: the header asks for more than 10 + 38 x 30 bytes.
    const Bytes file = rally_file(points(31));
    const int fd = files.open("rally.dat", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(files.write(fd, file.data(), 50), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(files.close(fd), -1);
    EXPECT_EQ(download(), stored);
}

} // namespace
