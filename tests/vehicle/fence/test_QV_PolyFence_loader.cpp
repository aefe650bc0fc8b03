// The fence store: the byte layout of every record type, the item
// numbering, validation, the storage limit, FENCE_TOTAL and the clear it
// triggers, corrupt and truncated areas, loading and the breach test.
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "vehicle/fence/QV_PolyFence_loader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using namespace fence_test;
using T = QV_PolyFenceType;

// Puts together four bytes stored lowest first, whatever the byte order of the host. Each byte is
// widened before its shift, since a uint8_t would turn into a signed int and 24 places could reach
// its sign bit. at counts from the start of the fence area, not of the whole storage.
uint32_t area_u32(uint16_t at)
{
    return uint32_t(area_byte(at)) | uint32_t(area_byte(at + 1)) << 8 |
           uint32_t(area_byte(at + 2)) << 16 | uint32_t(area_byte(at + 3)) << 24;
}
float area_float(uint16_t at)
{
    const uint32_t u = area_u32(at);
    float f;
    // Copies the bits instead of converting the number, so a stored NaN or fraction comes back
    // exactly.
    memcpy(&f, &u, 4);
    return f;
}
// The reverse of area_u32(). It writes past the loader, which lets a test damage a record without
// the loader's checks or its index noticing.
void set_area_u32(uint16_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        set_area_byte(uint16_t(at + i), uint8_t(v >> (8 * i)));
    }
}

// The loader works on total and options themselves: it saves FENCE_TOTAL into total on an upload
// and sees a test's later changes to both. The pointer is owned here, with boot() deleting the old
// loader and TearDown() the last one.
struct LoaderFixture : ::testing::Test {
    HK_Int8 total;
    HK_Int16 options;
    FakeFenceServices services;
    QV_PolyFence_loader *loader = nullptr;

    void SetUp() override
    {
        world().reset();
        total.set(0);
        options.set(1);
        boot();
    }
    void TearDown() override { delete loader; }
    // A fresh loader over what the store holds, as at boot.
    void boot()
    {
        // On the first call the pointer is null and the delete does nothing. The old loader goes
        // before the new one is made, so two never work on the store at once.
        delete loader;
        loader = new QV_PolyFence_loader(total, options, services);
        loader->init();
    }
    // An empty list is passed on as a count of 0, in which case data() may be null. This is how a
    // test uploads an empty fence.
    bool write(const std::vector<QV_PolyFenceItem> &items)
    {
        return loader->write_fence(items.data(), uint16_t(items.size()));
    }
};

TEST_F(LoaderFixture, FreshAreaIsFormattedAtTheFirstIndex)
{
    // Four header bytes and then the end record, 99. The first record of every later layout
    // therefore starts at 4, where it replaces this end record.
    const uint8_t expected[] = {0xEB, 0x00, 0x00, 0x00, 99};
    for (uint16_t i = 0; i < sizeof(expected); i++) {
        EXPECT_EQ(area_byte(i), expected[i]) << "byte " << i;
    }
    // Physically at the fence area's first row.
    EXPECT_EQ(world().storage.bytes[3936], 0xEB);
    // 52 is 416 bytes divided by 8 bytes for a vertex. It is an upper bound that no polygon
    // reaches, because header, record start and end record need room too: 52 vertices are refused
    // below.
    EXPECT_EQ(loader->max_items(), 52u);
    EXPECT_EQ(loader->num_stored_items(), 0u);
}

// One record of each type: its bytes as stored, and the item read back.
TEST_F(LoaderFixture, EachRecordTypeHasItsByteLayoutAndReadsBack)
{
    // stored_type and read_type differ for whole radii. These are stored as integers under types
    // of their own, 94 and 96, and read back as the plain circle types 92 and 93.
    struct Case {
        const char *name;
        QV_PolyFenceItem item;
        uint8_t stored_type;
        bool whole_radius;
        uint8_t length;
        uint8_t read_type;
    };
    // The last two rows mark the limits of the integer form. 1.0004 is close enough to 1 to be
    // stored as 1, so it reads back as 1.0. 5.0e9 has no fraction but exceeds the uint32 limit of
    // 4294967295, so it has to stay a float.
    const Case cases[] = {
        {"inclusion circle 25.0 m", circle(T::CIRCLE_INCLUSION, 10, 20, 25.0f), 94, true, 13, 92},
        {"inclusion circle 25.5 m", circle(T::CIRCLE_INCLUSION, 10, 20, 25.5f), 92, false, 13, 92},
        {"exclusion circle 7.0 m", circle(T::CIRCLE_EXCLUSION, -5, 3, 7.0f), 96, true, 13, 93},
        {"exclusion circle 7.5 m", circle(T::CIRCLE_EXCLUSION, -5, 3, 7.5f), 93, false, 13, 93},
        {"radius 1.0004 m is whole", circle(T::CIRCLE_INCLUSION, 0, 0, 1.0004f), 94, true, 13, 92},
        {"radius past uint32 stays float", circle(T::CIRCLE_INCLUSION, 0, 0, 5.0e9f), 92, false, 13,
         92},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each upload replaces the one before, so the record under test is at 4 in every row.
        ASSERT_TRUE(write({c.item}));
        EXPECT_EQ(area_byte(4), c.stored_type);
        EXPECT_EQ(int32_t(area_u32(5)), c.item.lat);
        EXPECT_EQ(int32_t(area_u32(9)), c.item.lng);
        // The radius is at 13, behind one type byte and two 4-byte coordinates. Both forms take 4
        // bytes there, so only the type byte tells how to read them.
        if (c.whole_radius) {
            EXPECT_EQ(area_u32(13), uint32_t(c.item.radius_m));
        } else {
            EXPECT_EQ(area_float(13), c.item.radius_m);
        }
        EXPECT_EQ(area_byte(4 + c.length), 99);
        QV_PolyFenceItem back;
        ASSERT_TRUE(loader->get_item(0, back));
        EXPECT_EQ(uint8_t(back.type), c.read_type);
        EXPECT_EQ(back.lat, c.item.lat);
        EXPECT_EQ(back.lng, c.item.lng);
        EXPECT_FLOAT_EQ(back.radius_m,
                        c.whole_radius ? float(uint32_t(c.item.radius_m)) : c.item.radius_m);
        // Items are numbered from 0, so with one item stored index 1 is already past the end.
        EXPECT_FALSE(loader->get_item(1, back));
    }
}

TEST_F(LoaderFixture, ReturnPointAndPolygonsAreStoredInOrderAndNumberedPerVertex)
{
    // Eight items in all: the return point is 0, the square's vertices are 1 to 4 and the
    // triangle's 5 to 7. Stored, they make only three records, because a polygon is one record but
    // one item per vertex.
    std::vector<QV_PolyFenceItem> items;
    items.push_back(return_point(1, 2));
    polygon(items, T::POLYGON_INCLUSION, square(0, 0, 100));
    polygon(items, T::POLYGON_EXCLUSION, {{10, 10}, {10, 20}, {20, 15}});
    ASSERT_TRUE(write(items));
    // 95 at 4 (9 B), 98 at 13 (2 + 32), 97 at 47 (2 + 24), end at 73.
    EXPECT_EQ(area_byte(4), 95);
    EXPECT_EQ(int32_t(area_u32(5)), items[0].lat);
    EXPECT_EQ(area_byte(13), 98);
    EXPECT_EQ(area_byte(14), 4);
    // The square's vertices start at 15, so this is 15 + 24 + 4 = 43, the longitude of its fourth
    // vertex, which is item 4.
    EXPECT_EQ(int32_t(area_u32(15 + 8 * 3 + 4)), items[4].lng);
    EXPECT_EQ(area_byte(47), 97);
    EXPECT_EQ(area_byte(48), 3);
    EXPECT_EQ(area_byte(73), 99);
    ASSERT_EQ(loader->num_stored_items(), items.size());
    for (uint16_t i = 0; i < items.size(); i++) {
        SCOPED_TRACE(i);
        QV_PolyFenceItem back;
        ASSERT_TRUE(loader->get_item(i, back));
        EXPECT_EQ(back.type, items[i].type);
        EXPECT_EQ(back.lat, items[i].lat);
        EXPECT_EQ(back.lng, items[i].lng);
        EXPECT_EQ(back.vertex_count, items[i].vertex_count);
    }
    // FENCE_TOTAL: 7 items (return point not counted) + 2.
    EXPECT_EQ(total.get(), 9);
    // The upload is logged once, and the boot in SetUp() adds no log of its own.
    EXPECT_EQ(services.fence_logs, 1u);
    // The store survives a reboot.
    boot();
    EXPECT_EQ(loader->num_stored_items(), items.size());
}

TEST_F(LoaderFixture, FenceTotalCountsCirclesAndVerticesPlusTwoFromThree)
{
    struct Case {
        const char *name;
        std::vector<QV_PolyFenceItem> items;
        int8_t total;
    };
    std::vector<QV_PolyFenceItem> square_and_circle;
    polygon(square_and_circle, T::POLYGON_INCLUSION, square(0, 0, 50));
    square_and_circle.push_back(circle(T::CIRCLE_EXCLUSION, 0, 0, 5));
    std::vector<QV_PolyFenceItem> triangle_and_return;
    triangle_and_return.push_back(return_point(0, 0));
    polygon(triangle_and_return, T::POLYGON_INCLUSION, {{0, 0}, {0, 10}, {10, 0}});
    // Square and circle make 4 + 1 + 2 = 7 and three circles 3 + 2 = 5. Two circles stay below
    // three, so the total is 0 and not 4. The return point adds nothing to the triangle's 3 + 2.
    const Case cases[] = {
        {"square and circle", square_and_circle, 7},
        {"lone circle", {circle(T::CIRCLE_INCLUSION, 0, 0, 30)}, 0},
        {"two circles",
         {circle(T::CIRCLE_INCLUSION, 0, 0, 30), circle(T::CIRCLE_EXCLUSION, 0, 0, 3)},
         0},
        {"three circles",
         {circle(T::CIRCLE_INCLUSION, 0, 0, 30), circle(T::CIRCLE_EXCLUSION, 0, 0, 3),
          circle(T::CIRCLE_EXCLUSION, 5, 0, 3)},
         5},
        {"triangle and return point", triangle_and_return, 5},
        {"return point only", {return_point(0, 0)}, 0},
        {"nothing", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a value that no row expects, so a total of 0 has to be written by the upload
        // and cannot be left over.
        total.set(99);
        ASSERT_TRUE(write(c.items));
        EXPECT_EQ(total.get(), c.total);
    }
}

// Our own save of 0 for a circles-only fence is no request to clear it;
// a user's change of FENCE_TOTAL to 0 is.
TEST_F(LoaderFixture, CirclesOnlyUploadSurvivesAndOnlyAnOutsideZeroClears)
{
    std::vector<QV_PolyFenceItem> first;
    polygon(first, T::POLYGON_INCLUSION, square(0, 0, 50));
    first.push_back(circle(T::CIRCLE_EXCLUSION, 0, 0, 5));
    ASSERT_TRUE(write(first));
    // Lets the loader see the total of 7 first. The next upload then takes it from 7 to 0, which
    // from the outside looks just like a user's clear.
    loader->update();
    ASSERT_EQ(total.get(), 7);
    ASSERT_TRUE(write({circle(T::CIRCLE_INCLUSION, 0, 0, 30)}));
    EXPECT_EQ(total.get(), 0);
    // Two seconds of updates, so that a clear or a load done later than the first call would show
    // as well. The test never calls load_from_eeprom(): update() has to load the new circle by
    // itself.
    for (int i = 0; i < 20; i++) {
        world().now_ms += 100;
        loader->update();
    }
    EXPECT_EQ(loader->num_stored_items(), 1u);
    EXPECT_TRUE(loader->loaded());
    EXPECT_EQ(loader->num_inclusion_circles(), 1u);
    // After a boot the loader finds a total of 0 beside a stored circle. A value that was 0 from
    // the start is no change, so the circle must stay.
    boot();
    loader->update();
    EXPECT_EQ(loader->num_stored_items(), 1u);

    // Re-uploaded, then cleared by the user.
    ASSERT_TRUE(write(first));
    // Keeps the loader's own save of 7 apart from the 0 that follows, so that the next update()
    // has an outside change to act on.
    loader->update();
    total.set(0);
    loader->update();
    EXPECT_EQ(loader->num_stored_items(), 0u);
    // Clearing formats the area: the end record is back at 4, as in a fresh store.
    EXPECT_EQ(area_byte(4), 99);
    EXPECT_FALSE(loader->has_fences());
}

// Every refusal: its text, and the stored fence left as it was.
TEST_F(LoaderFixture, InvalidUploadsAreRefusedWithTheirTextAndKeepTheOldFence)
{
    struct Case {
        const char *name;
        std::vector<QV_PolyFenceItem> items;
        const char *text;
        uint8_t severity;
    };
    // Gives every vertex the declared count whatever the real number is, which makes polygons that
    // are cut short or contradict themselves. polygon() alone would set counts that match.
    auto poly = [](T t, uint8_t declared, std::vector<std::pair<double, double>> v) {
        std::vector<QV_PolyFenceItem> items;
        polygon(items, t, v);
        for (auto &it : items) {
            it.vertex_count = declared;
        }
        return items;
    };
    // Three vertices are declared and two inclusion ones come first, so the fault is met inside
    // the polygon, at a vertex of the other type.
    std::vector<QV_PolyFenceItem> mixed_vertex_types =
        poly(T::POLYGON_INCLUSION, 3, {{0, 0}, {0, 1}});
    mixed_vertex_types.push_back(poly(T::POLYGON_EXCLUSION, 3, {{1, 1}})[0]);
    std::vector<QV_PolyFenceItem> mixed_counts = poly(T::POLYGON_INCLUSION, 3, {{0, 0}});
    mixed_counts.push_back(poly(T::POLYGON_INCLUSION, 4, {{1, 1}})[0]);
    // The first vertex opens a polygon of three, so the validation still wants a vertex when the
    // circle comes.
    std::vector<QV_PolyFenceItem> circle_in_polygon = poly(T::POLYGON_INCLUSION, 3, {{0, 0}});
    circle_in_polygon.push_back(circle(T::CIRCLE_INCLUSION, 0, 0, 10));
    QV_PolyFenceItem bad_lat = circle(T::CIRCLE_INCLUSION, 0, 0, 10);
    // Coordinates are in units of 1e-7 degree, so this is a single unit past 90 degrees. The
    // longitude below is one unit past -180 and still fits an int32.
    bad_lat.lat = 900000001;
    QV_PolyFenceItem bad_lng = return_point(0, 0);
    bad_lng.lng = -1800000001;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN needs care in the radius check: every ordered comparison with it is false, so a plain
    // test for a radius of 0 or less would let it through. The line break at the end of the vertex
    // count text belongs to the message. Only the short upload is reported with severity 6.
    const Case cases[] = {
        {"zero radius", {circle(T::CIRCLE_INCLUSION, 0, 0, 0.0f)}, "Non-positive circle radius", 4},
        {"negative radius",
         {circle(T::CIRCLE_EXCLUSION, 0, 0, -3.0f)},
         "Non-positive circle radius",
         4},
        {"NaN radius", {circle(T::CIRCLE_INCLUSION, 0, 0, nan)}, "Non-positive circle radius", 4},
        {"infinite radius",
         {circle(T::CIRCLE_INCLUSION, 0, 0, inf)},
         "Non-positive circle radius",
         4},
        {"two return points",
         {return_point(0, 0), return_point(1, 1)},
         "Multiple return points",
         4},
        {"two-vertex polygon", poly(T::POLYGON_INCLUSION, 2, {{0, 0}, {0, 1}}),
         "Invalid vertex count (2)", 4},
        {"vertex types mixed", mixed_vertex_types,
         "Received incorrect vertex type (want=98 got=97)", 4},
        {"vertex counts mixed", mixed_counts, "Unexpected vertex count want=3 got=4\n", 4},
        {"circle inside a polygon", circle_in_polygon, "Received incorrect type (want=98 got=92)",
         4},
        {"polygon cut short", poly(T::POLYGON_INCLUSION, 4, {{0, 0}, {0, 1}, {1, 1}}),
         "Incorrect item count", 6},
        {"latitude past 90", {bad_lat}, "Bad lat or lon", 4},
        {"longitude past -180", {bad_lng}, "Bad lat or lon", 4},
    };
    std::vector<QV_PolyFenceItem> kept;
    // The return point lies at 3 m north, so item 0 has a latitude that tells whether the old
    // fence is still in place.
    kept.push_back(return_point(3, 4));
    polygon(kept, T::POLYGON_INCLUSION, square(0, 0, 40));
    ASSERT_TRUE(write(kept));
    const int8_t kept_total = total.get();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        services.texts.clear();
        EXPECT_FALSE(write(c.items));
        // The cause comes first and the general failure second. No third text is allowed, so
        // validation stops at the first fault.
        ASSERT_EQ(services.texts.size(), 2u);
        EXPECT_EQ(services.texts[0].text, c.text);
        EXPECT_EQ(services.texts[0].severity, c.severity);
        EXPECT_EQ(services.texts[1].text, "Fence validation failed");
        // Validation has to finish before the area is formatted. If records were written as they
        // are checked, a bad item late in the list would already have cost the old fence.
        EXPECT_EQ(loader->num_stored_items(), kept.size());
        EXPECT_EQ(total.get(), kept_total);
        QV_PolyFenceItem back;
        ASSERT_TRUE(loader->get_item(0, back));
        EXPECT_EQ(back.lat, kept[0].lat);
    }
    // Storage-only types never come as items.
    QV_PolyFenceItem whole = circle(T::CIRCLE_INCLUSION, 0, 0, 10);
    whole.type = T::CIRCLE_INCLUSION_INT;
    EXPECT_FALSE(write({whole}));
    EXPECT_EQ(loader->num_stored_items(), kept.size());
}

TEST_F(LoaderFixture, StorageLimitLeavesRoomForTheEndRecord)
{
    // Spreads n vertices over a circle of 100 m, so that all differ and the polygon is a plausible
    // one. n must not be 0, as it divides.
    auto ring = [](uint8_t n) {
        std::vector<std::pair<double, double>> v;
        for (uint8_t i = 0; i < n; i++) {
            const double a = 2.0 * M_PI * i / n;
            v.push_back({100.0 * std::cos(a), 100.0 * std::sin(a)});
        }
        return v;
    };
    struct Case {
        const char *name;
        uint8_t vertices;
        uint8_t circles;
        bool fits;
    };
    // 4 + (2 + 8 v) + 13 c + 1 against 416 bytes.
    const Case cases[] = {
        {"47 vertices and 2 circles: 416 with the end", 47, 2, true},
        {"48 vertices and 2 circles fill it, no end byte", 48, 2, false},
        {"51 vertices: 415", 51, 0, true},
        {"52 vertices: 423", 52, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QV_PolyFenceItem> items;
        polygon(items, T::POLYGON_INCLUSION, ring(c.vertices));
        for (uint8_t i = 0; i < c.circles; i++) {
            items.push_back(circle(T::CIRCLE_EXCLUSION, 0, 0, 1.5f));
        }
        services.texts.clear();
        EXPECT_EQ(write(items), c.fits);
        if (!c.fits) {
            ASSERT_FALSE(services.texts.empty());
            // The last text, because these items are valid by themselves and are refused for their
            // size alone.
            EXPECT_EQ(services.texts.back().text, "Fence exceeds storage size");
        } else {
            EXPECT_EQ(loader->num_stored_items(), items.size());
            QV_PolyFenceItem last;
            // Reads the item stored furthest back, which shows that the records near the end of
            // the area were written in full.
            ASSERT_TRUE(loader->get_item(uint16_t(items.size() - 1), last));
            EXPECT_EQ(last.lat, items.back().lat);
        }
    }
}

// Damaged areas: not indexed, nothing loaded, no crash.
TEST_F(LoaderFixture, CorruptAndTruncatedAreasAreNotIndexed)
{
    // damage changes the bytes of a sound store. The lambdas capture nothing, which is what lets
    // them convert to a plain function pointer. says_corrupt parts the damage that is reported as
    // "Fence corrupt" from the records that merely run out of the area, which are not.
    struct Case {
        const char *name;
        void (*damage)();
        bool says_corrupt;
    };
    const Case cases[] = {
        {"type byte 0x50", [] { set_area_byte(4, 0x50); }, true},
        {"type byte 100", [] { set_area_byte(4, 100); }, true},
        {"polygon runs past the area",
         [] {
             // 60 vertices would end at 4 + 2 + 480 = 486, beyond the 416 bytes, so indexing must
             // stop before it reads any of them.
             set_area_byte(4, 98);
             set_area_byte(5, 60);
         },
         false},
        {"no end record",
         [] {
             // 2 circles and a 48-vertex polygon: 4 + 26 + 386 = 416.
             set_area_byte(4, 92);
             set_area_byte(17, 92);
             set_area_byte(30, 98);
             set_area_byte(31, 48);
         },
         false},
        {"more records than the area holds sound ones",
         [] {
             // Return point records every 9 bytes: 45 of them, from 4 to 400, each sound in
             // itself. The condition keeps the last one inside the area, as it ends at 409.
             for (uint16_t at = 4; at + 9 <= 416; at = uint16_t(at + 9)) {
                 set_area_byte(at, 95);
             }
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world().reset();
        boot();
        std::vector<QV_PolyFenceItem> items;
        polygon(items, T::POLYGON_INCLUSION, square(0, 0, 40));
        // A sound fence first, so that the header is valid and the damage alone decides the
        // outcome.
        ASSERT_TRUE(write(items));
        c.damage();
        services.texts.clear();
        // The loader still holds its index of the sound fence. Only a new one has to index the
        // damaged bytes.
        boot();
        EXPECT_EQ(loader->num_stored_items(), 0u);
        EXPECT_FALSE(loader->load_from_eeprom());
        EXPECT_FALSE(loader->loaded());
        // 1000 m is far outside the 40 m square, yet a fence that is not loaded reports no breach.
        EXPECT_FALSE(loader->breached(location_m(1000, 0)));
        EXPECT_EQ(services.said("Fence corrupt"), c.says_corrupt);
        // The next upload formats the area again.
        ASSERT_TRUE(write(items));
        EXPECT_TRUE(loader->load_from_eeprom());
    }
}

// Records that index but cannot be loaded.
TEST_F(LoaderFixture, UnloadableRecordsLeaveNothingLoaded)
{
    // Every row changes the record of one circle, stored from 4 to 16 with the end record at 17.
    // The lengths still lead to an end record, so indexing succeeds, and the bad values come out
    // only when the fence is loaded.
    struct Case {
        const char *name;
        void (*damage)();
        const char *text;
    };
    const Case cases[] = {
        {"NaN float radius",
         [] {
             // The 30 m radius was stored as an integer. Changing the type to 92 makes the loader
             // read the same four bytes as a float, where 0x7FC00000 is a NaN.
             set_area_byte(4, 92);
             set_area_u32(13, 0x7FC00000u);
         },
         "QV_Fence: non-positive circle radius"},
        {"zero whole radius", [] { set_area_u32(13, 0); }, "QV_Fence: non-positive circle radius"},
        {"second return point",
         [] {
             // Two 9-byte records, at 4 and 13, put the new end record at 22.
             set_area_byte(4, 95);
             set_area_byte(13, 95);
             set_area_byte(22, 99);
         },
         "PolyFence: Multiple return points found"},
        {"two-vertex polygon",
         [] {
             // Two vertices take 2 + 16 = 18 bytes, so this end record is at 22 as well.
             set_area_byte(4, 98);
             set_area_byte(5, 2);
             set_area_byte(22, 99);
         },
         "QV_Fence: invalid polygon vertex count 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world().reset();
        boot();
        ASSERT_TRUE(write({circle(T::CIRCLE_INCLUSION, 0, 0, 30.0f)}));
        c.damage();
        services.texts.clear();
        boot();
        EXPECT_FALSE(loader->load_from_eeprom());
        EXPECT_TRUE(services.said(c.text));
        // Loading is all or nothing: one bad record leaves no fence behind, not even a part of it.
        EXPECT_FALSE(loader->has_fences());
        // Tried once per change of the store, not on every call.
        services.texts.clear();
        EXPECT_FALSE(loader->load_from_eeprom());
        EXPECT_TRUE(services.texts.empty());
    }
}

TEST_F(LoaderFixture, LoadingWaitsForTheOrigin)
{
    ASSERT_TRUE(write({circle(T::CIRCLE_INCLUSION, 100, 0, 30.0f)}));
    // A missing origin is not a bad record. The attempt made without one must not count as the
    // single try for this store, or the later call would never load the fence.
    services.have_origin = false;
    EXPECT_FALSE(loader->load_from_eeprom());
    EXPECT_FALSE(loader->loaded());
    services.have_origin = true;
    // A time of its own, so that load_time_ms() can only come from the attempt that succeeded.
    world().now_ms = 1234;
    EXPECT_TRUE(loader->load_from_eeprom());
    EXPECT_EQ(loader->load_time_ms(), 1234u);
    Vector2<float> centre_cm;
    float radius_m = 0;
    ASSERT_TRUE(loader->get_inclusion_circle(0, centre_cm, radius_m));
    // Centres are held in centimetres from the origin, so 100 m north is 10000. The 5 cm allow for
    // rounding in the latitude and longitude. The radius stays in metres.
    EXPECT_NEAR(centre_cm.x, 10000.0f, 5.0f);
    EXPECT_NEAR(centre_cm.y, 0.0f, 5.0f);
    EXPECT_EQ(radius_m, 30.0f);
    EXPECT_FALSE(loader->get_inclusion_circle(1, centre_cm, radius_m));
    // Starts at 9 to show that the count is set to 0 when there is no such polygon, so a caller
    // that looks only at the count walks over nothing.
    uint8_t count = 9;
    EXPECT_EQ(loader->get_inclusion_polygon(0, count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(LoaderFixture, BreachTestOverInclusionAndExclusionFences)
{
    // Inclusion squares 100 m across at (0, 0) and (0, 150) (overlap-free),
    // an exclusion triangle and an exclusion circle inside the first.
    std::vector<QV_PolyFenceItem> items;
    polygon(items, T::POLYGON_INCLUSION, square(0, 0, 50));
    polygon(items, T::POLYGON_INCLUSION, square(0, 150, 50));
    polygon(items, T::POLYGON_EXCLUSION, {{20, 20}, {20, 40}, {40, 30}});
    items.push_back(circle(T::CIRCLE_EXCLUSION, -30, -30, 5.0f));
    ASSERT_TRUE(write(items));
    ASSERT_TRUE(loader->load_from_eeprom());
    struct Case {
        const char *name;
        double n, e;
        bool breached_all; // FENCE_OPTIONS 1: inside every inclusion fence
        bool breached_any; // FENCE_OPTIONS 3: inside any one
    };
    // The two squares do not overlap, so no position is inside both and option 1 reports a breach
    // in every row. With option 3 one square is enough, and the exclusion fences decide the rest.
    // (25, 30) is in the triangle, which spans 22.5 to 37.5 east at that latitude. (-30, -23.5) is
    // 6.5 m from the centre of the 5 m circle and so just clear of it.
    const Case cases[] = {
        {"inside the first square only", 0, 0, true, false},
        {"inside the second square only", 0, 150, true, false},
        {"outside both", 100, 0, true, true},
        {"in the exclusion triangle", 25, 30, true, true},
        {"in the exclusion circle", -31, -29, true, true},
        {"just outside the exclusion circle", -30, -23.5, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The options are changed without loading again, so breached() has to read them on every
        // call.
        options.set(1);
        EXPECT_EQ(loader->breached(location_m(c.n, c.e)), c.breached_all);
        options.set(3);
        EXPECT_EQ(loader->breached(location_m(c.n, c.e)), c.breached_any);
    }
    // One inclusion circle only: inside is fine with either option.
    ASSERT_TRUE(write({circle(T::CIRCLE_INCLUSION, 0, 0, 30.0f)}));
    ASSERT_TRUE(loader->load_from_eeprom());
    options.set(1);
    EXPECT_FALSE(loader->breached(location_m(29, 0)));
    EXPECT_TRUE(loader->breached(location_m(31, 0)));
    // The current position through the services.
    services.position_ned_m = Vector3<float>(0.0f, 31.0f, 0.0f);
    EXPECT_TRUE(loader->breached());
    services.have_position = false;
    EXPECT_FALSE(loader->breached());
}

TEST_F(LoaderFixture, InclusionCircleMarginAndReturnPoint)
{
    std::vector<QV_PolyFenceItem> items;
    items.push_back(circle(T::CIRCLE_INCLUSION, 0, 0, 1.5f));
    items.push_back(circle(T::CIRCLE_EXCLUSION, 0, 0, 1.0f));
    ASSERT_TRUE(write(items));
    ASSERT_TRUE(loader->load_from_eeprom());
    // The margin is met when the inclusion radius is at least as large: 1.5 fails against 2.0 and
    // passes against 1.5. The exclusion circle of 1.0 m would fail both, so it must not take part.
    EXPECT_FALSE(loader->check_inclusion_circle_margin(2.0f));
    EXPECT_TRUE(loader->check_inclusion_circle_margin(1.5f));
    Location rp;
    // Circles alone give no return point, since the fallback needs an inclusion polygon.
    EXPECT_FALSE(loader->get_return_point(rp));

    // Without a stored return point: the bounding box centre of the first
    // inclusion polygon from integer halves (11/2 + 21/2 = 15, not 16).
    std::vector<QV_PolyFenceItem> tri(3);
    // The longitudes give 31/2 + 41/2 = 15 + 20 = 35, where halving the sum would give 36. Halving
    // first also keeps the sum in range: two longitudes near 180 degrees are about 1.8e9 each, and
    // together they would overflow an int32.
    const int32_t lats[3] = {11, 21, 11};
    const int32_t lngs[3] = {31, 31, 41};
    for (int i = 0; i < 3; i++) {
        tri[i].type = T::POLYGON_INCLUSION;
        tri[i].vertex_count = 3;
        tri[i].lat = lats[i];
        tri[i].lng = lngs[i];
    }
    ASSERT_TRUE(write(tri));
    ASSERT_TRUE(loader->get_return_point(rp));
    EXPECT_EQ(rp.lat, 15);
    EXPECT_EQ(rp.lng, 35);
    // A vertex at exactly 0, 0 makes the lookup fail. The centre of the box would be 5, 20, so it
    // is the vertex that is refused and not the result.
    tri[1].lat = 0;
    tri[1].lng = 0;
    ASSERT_TRUE(write(tri));
    EXPECT_FALSE(loader->get_return_point(rp));
    // A stored return point wins.
    tri.insert(tri.begin(), return_point(7, 8));
    // The vertex at 0, 0 is still in the list, now behind the return point. The lookup succeeds
    // all the same, so a stored return point has to be taken before the polygon is looked at.
    ASSERT_TRUE(write(tri));
    ASSERT_TRUE(loader->get_return_point(rp));
    EXPECT_EQ(rp.lat, tri[0].lat);
    EXPECT_EQ(rp.lng, tri[0].lng);
}

} // namespace
