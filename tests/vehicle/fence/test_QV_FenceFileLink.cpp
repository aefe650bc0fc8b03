// The stored fences as "@MISSION/fence.dat": a file of fence items
// uploads into the fence store and downloads back as the same commands,
// positions and sizes; a file the store cannot take (a bad item, a
// polygon the loader refuses, a partial update, more items than fit) is
// refused at close and the stored fence stays.
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "filesystem/HK_Filesystem_Mission.hpp"
#include "vehicle/fence/QV_FenceFileLink.hpp"
#include "tests/support/LeBytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

using namespace fence_test;
using le_bytes::Bytes;
using le_bytes::get16;
using le_bytes::get32;
using le_bytes::put16;
using le_bytes::put32;
using le_bytes::putf;

// One item as the file carries it: MISSION_ITEM_INT with a fence command
// (5000 return point, 5001/5002 inclusion/exclusion vertex with the
// vertex count in param1, 5003/5004 inclusion/exclusion circle with the
// radius in param1).
struct Item {
    uint16_t command;
    float p1;
    double north_m, east_m;
    uint8_t frame;
};

// Header {magic 0x763D, type 1, options, start 0, count}, then the items
// in MISSION_ITEM_INT's wire order.
Bytes fence_file(const std::vector<Item> &items, uint16_t options = 0)
{
    Bytes b;
    put16(b, 0x763D);
    put16(b, 1);
    put16(b, options);
    put16(b, 0);
    put16(b, uint16_t(items.size()));
    for (size_t i = 0; i < items.size(); i++) {
        const Item &it = items[i];
        const LatLng ll = offset_m(it.north_m, it.east_m);
        putf(b, it.p1);
        putf(b, 0.0f);
        putf(b, 0.0f);
        putf(b, 0.0f);
        put32(b, uint32_t(ll.lat));
        put32(b, uint32_t(ll.lng));
        putf(b, 0.0f);
        put16(b, uint16_t(i));
        put16(b, it.command);
        b.push_back(0);
        b.push_back(0);
        b.push_back(it.frame);
        b.push_back(0);
        b.push_back(1);
        b.push_back(1); // fence list
    }
    return b;
}

// A return point, a square inclusion polygon, a triangle exclusion
// polygon, a 150 m inclusion circle and a 7.5 m exclusion circle.
std::vector<Item> sample()
{
    std::vector<Item> v = {{5000, 0, 5, 5, 3}};
    const double sq[4][2] = {{-100, -100}, {-100, 100}, {100, 100}, {100, -100}};
    for (const auto &p : sq) {
        v.push_back({5001, 4, p[0], p[1], 3});
    }
    const double tri[3][2] = {{20, 20}, {20, 40}, {40, 30}};
    for (const auto &p : tri) {
        v.push_back({5002, 3, p[0], p[1], 0});
    }
    v.push_back({5003, 150.0f, 0, 0, 3});
    v.push_back({5004, 7.5f, -50, -50, 3});
    return v;
}

struct FenceFileFixture : ::testing::Test {
    HK_Int8 total;
    HK_Int16 options;
    FakeFenceServices services;
    QV_PolyFence_loader *loader = nullptr;
    QV_FenceGcsStore *store = nullptr;
    QV_FenceFileLink *link = nullptr;
    HK_Filesystem_Mission files;

    void SetUp() override
    {
        world().reset();
        total.set(0);
        options.set(1);
        loader = new QV_PolyFence_loader(total, options, services);
        loader->init();
        store = new QV_FenceGcsStore(*loader);
        link = new QV_FenceFileLink(*store);
        files.set_owner(HK_Filesystem_Mission::FENCE, link);
    }
    void TearDown() override
    {
        delete link;
        delete store;
        delete loader;
    }
    // Writes b as the file; close's answer (0 or -1 with errno).
    int upload(const Bytes &b, int &err)
    {
        const int fd = files.open("fence.dat", O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) {
            err = errno;
            return fd;
        }
        err = 0;
        if (files.write(fd, b.data(), uint32_t(b.size())) != int32_t(b.size())) {
            err = errno;
            (void)files.close(fd);
            return -1;
        }
        const int r = files.close(fd);
        if (r != 0) {
            err = errno;
        }
        return r;
    }
    Bytes download()
    {
        const int fd = files.open("fence.dat", O_RDONLY);
        EXPECT_GE(fd, 0);
        Bytes out;
        uint8_t buf[100];
        for (;;) {
            const int32_t n = files.read(fd, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        (void)files.close(fd);
        return out;
    }
};

TEST_F(FenceFileFixture, UploadStoresAndDownloadGivesItBack)
{
    const std::vector<Item> up = sample();
    int err = 0;
    ASSERT_EQ(upload(fence_file(up), err), 0) << err;
    EXPECT_EQ(loader->num_stored_items(), up.size());
    // Circles and vertices: 2 + 4 + 3 = 9 points and the return point.
    EXPECT_EQ(total.get(), 2 + 4 + 3 + 2);

    const Bytes got = download();
    ASSERT_EQ(got.size(), 10u + 38u * up.size());
    EXPECT_EQ(get16(got, 0), 0x763D);
    EXPECT_EQ(get16(got, 2), 1);
    EXPECT_EQ(get16(got, 8), up.size());
    for (size_t i = 0; i < up.size(); i++) {
        SCOPED_TRACE(i);
        const size_t at = 10 + 38 * i;
        const LatLng ll = offset_m(up[i].north_m, up[i].east_m);
        float p1;
        const uint32_t p1_bits = get32(got, at);
        memcpy(&p1, &p1_bits, 4);
        EXPECT_EQ(p1, up[i].p1);
        EXPECT_EQ(int32_t(get32(got, at + 16)), ll.lat);
        EXPECT_EQ(int32_t(get32(got, at + 20)), ll.lng);
        EXPECT_EQ(get16(got, at + 28), i) << "sequence";
        EXPECT_EQ(get16(got, at + 30), up[i].command);
        EXPECT_EQ(got[at + 37], 1) << "fence list";
    }
}

TEST_F(FenceFileFixture, RefusedFilesKeepTheStoredFence)
{
    int err = 0;
    ASSERT_EQ(upload(fence_file(sample()), err), 0);
    const uint16_t stored = loader->num_stored_items();

    std::vector<Item> two_vertices = {{5001, 2, 0, 0, 3}, {5001, 2, 10, 0, 3}};
    std::vector<Item> not_fence = sample();
    not_fence[3].command = 16; // a waypoint
    std::vector<Item> bad_frame = sample();
    bad_frame[0].frame = 2; // a mission frame
    std::vector<Item> nan_radius = sample();
    nan_radius.back().p1 = std::nanf("");
    std::vector<Item> count_mismatch = sample();
    count_mismatch[2].p1 = 5; // four vertices follow, the first said 4
    struct Case {
        const char *name;
        Bytes file;
        int err;
    };
    const Case cases[] = {
        {"two vertices", fence_file(two_vertices), EINVAL},
        {"a waypoint among the items", fence_file(not_fence), EINVAL},
        {"a mission frame", fence_file(bad_frame), EINVAL},
        {"NaN radius", fence_file(nan_radius), EINVAL},
        {"vertex count changes within a polygon", fence_file(count_mismatch), EINVAL},
        {"partial update", fence_file(sample(), HK_Filesystem_Mission::OPTION_PARTIAL), EINVAL},
        {"more items than the store has", fence_file(std::vector<Item>(53, {5003, 5, 0, 0, 3})),
         ENOSPC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload(c.file, err), -1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(loader->num_stored_items(), stored);
        QV_PolyFenceItem first;
        ASSERT_TRUE(loader->get_item(0, first));
        EXPECT_EQ(first.type, QV_PolyFenceType::RETURN_POINT);
    }
}

TEST_F(FenceFileFixture, EmptyFileClearsTheFence)
{
    int err = 0;
    ASSERT_EQ(upload(fence_file(sample()), err), 0);
    ASSERT_EQ(upload(fence_file({}), err), 0) << err;
    EXPECT_EQ(loader->num_stored_items(), 0);
    EXPECT_EQ(download().size(), 10u);
}

} // namespace
