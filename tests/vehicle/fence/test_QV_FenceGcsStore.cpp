// The stored fences as the link's fence store: each item kind the link
// uploads comes back as the same kind and values through the loader's
// records (a whole-metre circle included), and uploads the store cannot
// take are refused with nothing changed.
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "vehicle/fence/QV_FenceGcsStore.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace fence_test;
using G = GCS_FenceItem::Type;

// Builds a loader over the zeroed world and the link's store on top of it. Both are owned by raw
// pointers, so TearDown() must delete them.
struct GcsStoreFixture : ::testing::Test {
    HK_Int8 total;
    HK_Int16 options;
    FakeFenceServices services;
    QV_PolyFence_loader *loader = nullptr;
    QV_FenceGcsStore *store = nullptr;

    void SetUp() override
    {
        world().reset();
        total.set(0);
        options.set(1);
        loader = new QV_PolyFence_loader(total, options, services);
        loader->init();
        store = new QV_FenceGcsStore(*loader);
    }
    void TearDown() override
    {
        // The store was built on the loader, so it goes first and never outlives it.
        delete store;
        delete loader;
    }
    static GCS_FenceItem item(G type, int32_t lat, int32_t lng, uint8_t n, float r)
    {
        GCS_FenceItem i;
        i.type = type;
        i.lat = lat;
        i.lng = lng;
        i.vertex_count = n;
        i.radius_m = r;
        return i;
    }
};

TEST_F(GcsStoreFixture, EveryKindComesBackAsUploaded)
{
    const int32_t lat = -353632620, lng = 1491652370;
    // Each vertex carries the vertex count of its whole polygon, so a triangle is three items in a
    // row with count 3. Offsets are in 1e-7 degree units; 1000 of them are about 11 m of latitude.
    const std::vector<GCS_FenceItem> up = {
        item(G::RETURN_POINT, lat, lng, 0, 0.0f),
        item(G::POLYGON_INCLUSION, lat + 1000, lng, 3, 0.0f),
        item(G::POLYGON_INCLUSION, lat, lng + 1000, 3, 0.0f),
        item(G::POLYGON_INCLUSION, lat - 1000, lng - 1000, 3, 0.0f),
        item(G::POLYGON_EXCLUSION, lat + 100, lng + 100, 3, 0.0f),
        item(G::POLYGON_EXCLUSION, lat + 200, lng + 100, 3, 0.0f),
        item(G::POLYGON_EXCLUSION, lat + 100, lng + 200, 3, 0.0f),
        item(G::CIRCLE_INCLUSION, lat, lng, 0, 150.0f), // whole metres: stored as an integer
        item(G::CIRCLE_EXCLUSION, lat + 300, lng, 0, 7.5f),
    };
    ASSERT_TRUE(store->write_fence(up.data(), uint16_t(up.size())));
    ASSERT_EQ(store->num_stored_items(), up.size());
    EXPECT_EQ(store->max_items(), 52);
    for (uint16_t i = 0; i < up.size(); i++) {
        GCS_FenceItem got;
        ASSERT_TRUE(store->get_item(i, got)) << i;
        EXPECT_EQ(got.type, up[i].type) << i;
        EXPECT_EQ(got.lat, up[i].lat) << i;
        EXPECT_EQ(got.lng, up[i].lng) << i;
        EXPECT_EQ(got.vertex_count, up[i].vertex_count) << i;
        // Compared without a tolerance: 150 and 7.5 are both exact as floats, so any difference
        // would come from the conversion or the record.
        EXPECT_EQ(got.radius_m, up[i].radius_m) << i;
    }
    GCS_FenceItem beyond;
    // The nine items have indices 0 to 8, so index 9 is the first that must be refused.
    EXPECT_FALSE(store->get_item(uint16_t(up.size()), beyond));
}

TEST_F(GcsStoreFixture, UploadsTheStoreCannotTakeChangeNothing)
{
    const GCS_FenceItem circle = item(G::CIRCLE_INCLUSION, -353632620, 1491652370, 0, 80.0f);
    // A stored circle gives the refusals below something to preserve; its count and radius are
    // read back at the end.
    ASSERT_TRUE(store->write_fence(&circle, 1));
    // The valid circle comes first, so the refusal has to come from the second item, whose type is
    // no fence kind.
    const std::vector<GCS_FenceItem> no_kind = {circle, item(G::END_OF_STORAGE, 0, 0, 0, 0.0f)};
    // One item over MAX_UPLOAD_ITEMS, each of them valid, so the number alone is the reason to
    // refuse.
    const std::vector<GCS_FenceItem> too_many(QV_FenceGcsStore::MAX_UPLOAD_ITEMS + 1, circle);
    EXPECT_FALSE(store->write_fence(no_kind.data(), uint16_t(no_kind.size())));
    EXPECT_FALSE(store->write_fence(too_many.data(), uint16_t(too_many.size())));
    // A null list with a count of 3 must be refused without being read.
    EXPECT_FALSE(store->write_fence(nullptr, 3));
    ASSERT_EQ(store->num_stored_items(), 1);
    GCS_FenceItem got;
    ASSERT_TRUE(store->get_item(0, got));
    EXPECT_EQ(got.radius_m, 80.0f);
}

} // namespace
