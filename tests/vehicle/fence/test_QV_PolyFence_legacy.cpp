// The older point-by-point fence protocol: a return point and one
// inclusion polygon written point by point (FENCE_POINT) and read back
// (FENCE_FETCH_POINT), with its refusals.
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "vehicle/fence/QV_PolyFence_loader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace fence_test;
using T = QV_PolyFenceType;

// Stands in for the link and keeps what the loader sends, so that a test can compare texts and
// points. It also checks that each text comes with severity 4.
struct RecordingLink : QV_FenceLink {
    std::vector<std::string> texts;
    struct Point {
        uint8_t sysid, compid, idx, count;
        float lat, lng;
    };
    std::vector<Point> points;
    bool room = true;
    void send_text(uint8_t severity, const char *text) override
    {
        EXPECT_EQ(severity, 4);
        texts.push_back(text);
    }
    bool send_fence_point(uint8_t s, uint8_t c, uint8_t idx, uint8_t count, float lat,
                          float lng) override
    {
        // A link without room reports false and keeps nothing, so points holds only what was
        // really accepted.
        if (!room) {
            return false;
        }
        points.push_back({s, c, idx, count, lat, lng});
        return true;
    }
};

// total and options come before loader_ptr so that they outlive the loader, which goes on using
// them: the tests change total after boot() and the loader follows.
struct LegacyFixture : ::testing::Test {
    HK_Int8 total;
    HK_Int16 options;
    FakeFenceServices services;
    std::unique_ptr<QV_PolyFence_loader> loader_ptr;
    RecordingLink link;

    void SetUp() override
    {
        world().reset();
        total.set(0);
        options.set(1);
        boot();
    }
    // A fresh loader over the store, as at boot.
    void boot()
    {
        // Only the loader object is replaced. The stored bytes belong to world(), so init() has to
        // find the fence from them alone.
        loader_ptr.reset(new QV_PolyFence_loader(total, options, services));
        loader_ptr->init();
    }
    QV_PolyFence_loader &loader_ref() { return *loader_ptr; }
    // Hands the packed message straight to handle_msg(). The sender ids 255 and 190 are the ones a
    // reply must be addressed to.
    void send_point(uint8_t idx, uint8_t count, LatLng ll)
    {
        mavlink_message_t msg{};
        mavlink_msg_fence_point_pack(255, 190, &msg, 1, 1, idx, count, float(ll.lat) * 1.0e-7f,
                                     float(ll.lng) * 1.0e-7f);
        loader_ref().handle_msg(link, msg);
    }
    void fetch(uint8_t idx)
    {
        mavlink_message_t msg{};
        mavlink_msg_fence_fetch_point_pack(255, 190, &msg, 1, 1, idx);
        loader_ref().handle_msg(link, msg);
    }
    // The protocol carries float degrees: each way rounds to half a float
    // step at that magnitude, so a round trip is good to one step.
    static double float_step_1e7(int32_t v)
    {
        const double deg = std::fabs(double(v) * 1e-7);
        // A float has 24 significant bits, so its step at exponent e is 2^(e - 23). At 47 degrees
        // e is 5 and the step is 2^-18 degrees, about 38 units of 1e-7 degree or 0.4 m. v must not
        // be 0, which has no exponent.
        return std::ldexp(1.0, std::ilogb(deg) - 23) * 1e7;
    }
    static void expect_point(const RecordingLink::Point &p, LatLng ll)
    {
        EXPECT_NEAR(double(p.lat) * 1e7, double(ll.lat), float_step_1e7(ll.lat));
        EXPECT_NEAR(double(p.lng) * 1e7, double(ll.lng), float_step_1e7(ll.lng));
    }
};

// FENCE_TOTAL 6: the return point, four vertices and the closing point.
TEST_F(LegacyFixture, SquareUploadStoresReturnPointAndPolygonAndFetchesBack)
{
    // Set before the first point, since a point whose count differs from FENCE_TOTAL is refused.
    total.set(6);
    const LatLng rp = offset_m(5, 5);
    const std::vector<std::pair<double, double>> sq = square(0, 0, 50);
    std::vector<LatLng> v;
    for (const auto &p : sq) {
        v.push_back(offset_m(p.first, p.second));
    }
    send_point(0, 6, rp);
    for (uint8_t i = 0; i < 4; i++) {
        send_point(uint8_t(i + 1), 6, v[i]);
    }
    // The closing point repeats the first vertex. It is accepted but not stored: the vertex count
    // at 14 stays 4, and the items are one return point plus four vertices.
    send_point(5, 6, v[0]);
    EXPECT_TRUE(link.texts.empty());
    // 95 at 4, 98 with 4 vertices at 13, end at 13 + 2 + 32.
    EXPECT_EQ(area_byte(4), 95);
    EXPECT_EQ(area_byte(13), 98);
    EXPECT_EQ(area_byte(14), 4);
    EXPECT_EQ(area_byte(47), 99);
    ASSERT_EQ(loader_ref().num_stored_items(), 5u);
    QV_PolyFenceItem it;
    // Item 0 is the return point and items 1 to 4 are the vertices, so item 3 is v[2].
    ASSERT_TRUE(loader_ref().get_item(3, it));
    EXPECT_EQ(it.type, T::POLYGON_INCLUSION);
    // Half a step is enough here, as the value was rounded only on its way in.
    EXPECT_NEAR(double(it.lat), double(v[2].lat), float_step_1e7(v[2].lat) / 2);

    struct Case {
        uint8_t idx;
        LatLng expected;
    };
    // Index 5 has no record of its own and is answered with the first vertex, which closes the
    // polygon.
    const Case cases[] = {{0, rp}, {1, v[0]}, {3, v[2]}, {4, v[3]}, {5, v[0]}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.idx));
        link.points.clear();
        fetch(c.idx);
        ASSERT_EQ(link.points.size(), 1u);
        EXPECT_EQ(link.points[0].idx, c.idx);
        EXPECT_EQ(link.points[0].count, 6);
        EXPECT_EQ(link.points[0].sysid, 255);
        EXPECT_EQ(link.points[0].compid, 190);
        expect_point(link.points[0], c.expected);
    }
    // Loads as a fence: inside the square is fine, outside breached.
    ASSERT_TRUE(loader_ref().load_from_eeprom());
    EXPECT_FALSE(loader_ref().breached(location_m(0, 0)));
    EXPECT_TRUE(loader_ref().breached(location_m(60, 0)));
}

// Points in any order: the polygon first, then the return point moves it
// on; a larger total grows the polygon and moves the end record.
TEST_F(LegacyFixture, ReturnPointInsertedBeforeAnExistingPolygonAndPolygonGrows)
{
    // Return point, five vertices and the closing point.
    total.set(7);
    std::vector<LatLng> v;
    for (int i = 0; i < 5; i++) {
        // The points lie on a curve, so no two are alike and a vertex put in the wrong place would
        // show up when fetched.
        v.push_back(offset_m(10.0 * i, 3.0 * i * i));
    }
    for (uint8_t i = 0; i < 3; i++) {
        send_point(uint8_t(i + 1), 7, v[i]);
    }
    // The stored count is the number of vertices received so far, 3, and not the five that the
    // total allows for. The end record follows at 4 + 2 + 24 = 30.
    EXPECT_EQ(area_byte(4), 98);
    EXPECT_EQ(area_byte(5), 3);
    EXPECT_EQ(area_byte(4 + 2 + 24), 99);
    const LatLng rp = offset_m(-3, -4);
    // The return point's record takes 9 bytes, so the polygon moves from 4 to 13 and its end
    // record from 30 to 39. The three vertices must survive the move, which the fetches below
    // check.
    send_point(0, 7, rp);
    EXPECT_EQ(area_byte(4), 95);
    EXPECT_EQ(area_byte(13), 98);
    EXPECT_EQ(area_byte(14), 3);
    EXPECT_EQ(area_byte(13 + 2 + 24), 99);
    // Each new vertex takes 8 bytes and overwrites the old end record, which has to be written
    // again behind it: from 39 to 55 after two more.
    for (uint8_t i = 3; i < 5; i++) {
        send_point(uint8_t(i + 1), 7, v[i]);
    }
    EXPECT_EQ(area_byte(14), 5);
    EXPECT_EQ(area_byte(13 + 2 + 40), 99);
    send_point(6, 7, v[0]);
    EXPECT_TRUE(link.texts.empty());
    ASSERT_EQ(loader_ref().num_stored_items(), 6u);
    for (uint8_t i = 0; i < 5; i++) {
        SCOPED_TRACE(int(i));
        link.points.clear();
        fetch(uint8_t(i + 1));
        ASSERT_EQ(link.points.size(), 1u);
        expect_point(link.points[0], v[i]);
    }
    link.points.clear();
    fetch(0);
    ASSERT_EQ(link.points.size(), 1u);
    expect_point(link.points[0], rp);
}

TEST_F(LegacyFixture, RefusalsNameTheirCause)
{
    struct Case {
        const char *name;
        int8_t total;
        bool advanced; // a circle stored
        bool fetch;
        uint8_t idx, count;
        LatLng ll;
        const char *text;
    };
    const LatLng good = offset_m(1, 1);
    // The texts are compared whole, and the two messages for an index past the total differ by a
    // space before the bracket. Totals 3 and 4 are refused because the smallest polygon needs 5: a
    // return point, three vertices and the closing point.
    const Case cases[] = {
        {"fetch with advanced fences", 6, true, true, 0, 0, good,
         "Vehicle contains advanced fences"},
        {"fetch with total 3", 3, false, true, 0, 0, good, "Invalid FENCE_TOTAL"},
        {"fetch with total -2", -2, false, true, 0, 0, good, "Invalid FENCE_TOTAL"},
        {"fetch past total", 6, false, true, 6, 0, good,
         "Invalid fence point, index past total(6 >= 6)"},
        {"fetch without return point", 6, false, true, 0, 0, good, "Failed to get return point"},
        {"fetch of a missing vertex", 6, false, true, 2, 0, good, "Fence read failed"},
        {"point with total 4", 4, false, false, 0, 4, good, "Invalid FENCE_TOTAL"},
        {"point with another count", 6, false, false, 0, 7, good,
         "Invalid fence point, bad count (7 vs 6)"},
        {"point past total", 6, false, false, 6, 6, good,
         "Invalid fence point, index past total (6 >= 6)"},
        {"point at latitude 91",
         6,
         false,
         false,
         1,
         6,
         {910000000, 0},
         "Invalid fence point, bad lat or lng"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world().reset();
        // Booting on a reset world formats the area again, so each row starts with no stored
        // fence.
        boot();
        if (c.advanced) {
            QV_PolyFenceItem circle_item = circle(T::CIRCLE_INCLUSION, 0, 0, 30);
            ASSERT_TRUE(loader_ref().write_fence(&circle_item, 1));
        }
        // Set after write_fence(), which saves a total of its own and would overwrite the one the
        // row asks for.
        total.set(c.total);
        link.texts.clear();
        link.points.clear();
        if (c.fetch) {
            fetch(c.idx);
        } else {
            send_point(c.idx, c.count, c.ll);
        }
        // Exactly one text: the first check that fails ends the handling, and no point goes out
        // beside the refusal.
        ASSERT_EQ(link.texts.size(), 1u);
        EXPECT_EQ(link.texts[0], c.text);
        EXPECT_TRUE(link.points.empty());
    }
}

// A point written over advanced fences replaces them.
TEST_F(LegacyFixture, PointOverAdvancedFencesFormatsFirst)
{
    QV_PolyFenceItem circle_item = circle(T::CIRCLE_INCLUSION, 0, 0, 30);
    ASSERT_TRUE(loader_ref().write_fence(&circle_item, 1));
    // write_fence() saved its own total for the lone circle, so the protocol's total has to be set
    // after it.
    total.set(6);
    send_point(0, 6, offset_m(2, 2));
    EXPECT_TRUE(link.texts.empty());
    EXPECT_EQ(area_byte(4), 95);
    // The end record sits right behind the 9-byte return point, inside what was the 13-byte circle
    // record, so nothing of the circle is indexed any more.
    EXPECT_EQ(area_byte(13), 99);
    EXPECT_EQ(loader_ref().num_stored_items(), 1u);
    EXPECT_TRUE(loader_ref().contains_compatible_fence());
}

} // namespace
