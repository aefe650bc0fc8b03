// The SmartRTL path store on fake services (a settable clock, a position,
// a semaphore the test can hold as the other thread would, the records and
// texts captured): the closest distance of two segments against
// hand-worked geometry, the spacing of saved points, simplification and
// loop pruning against independently worked paths, a busy path at every
// access, the clean-up request, the deactivations and their texts, and
// the start-up limits.
#include "tests/support/FailingAllocations.hpp"
#include "vehicle/smartrtl/HK_SmartRTL.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using V = Vector3<float>;

// A semaphore the "other thread" holds while busy is set.
class FakeSemaphore : public HK_HAL::Semaphore {
public:
    bool busy = false;
    bool taken = false;
    bool take(uint32_t) override { return take_nonblocking(); }
    bool take_nonblocking() override
    {
        if (busy || taken) {
            return false;
        }
        taken = true;
        return true;
    }
    bool give() override
    {
        taken = false;
        return true;
    }
};

struct Record {
    bool active;
    uint16_t num;
    uint16_t max;
    uint8_t action;
    V point;
};

class FakeServices : public HK_SmartRTL_Services {
public:
    uint32_t ms = 1000;
    uint32_t us = 0;
    bool have_position = true;
    V position;
    bool give_semaphore = true;
    FakeSemaphore sem;
    std::vector<Record> records;
    std::vector<std::string> texts;
    int io_registered = 0;

    uint32_t millis() override { return ms; }
    uint32_t micros() override { return us; }
    bool position_ned(V &pos_m) override
    {
        pos_m = position;
        return have_position;
    }
    void write_log(bool active, uint16_t num, uint16_t max, uint8_t action, const V &point) override
    {
        records.push_back({active, num, max, action, point});
    }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back(std::to_string(severity) + " " + text);
    }
    void register_io_process(Functor<void>) override { io_registered++; }
    HK_HAL::Semaphore *new_semaphore() override { return give_semaphore ? &sem : nullptr; }

    size_t count_action(uint8_t action) const
    {
        size_t n = 0;
        for (const Record &r : records) {
            n += r.action == action ? 1 : 0;
        }
        return n;
    }
};

class SmartRTLTest : public ::testing::Test {
protected:
    FakeServices services;
    HK_SmartRTL srtl;

    void start(int16_t points = 300, float accuracy = 2.0f)
    {
        srtl.points_param().set(points);
        srtl.accuracy_param().set(accuracy);
        srtl.set_services(&services);
        srtl.init();
    }
    // Home at the first point, then the others as saved positions.
    void drive(const std::vector<V> &path)
    {
        srtl.set_home(true, path.front());
        for (size_t k = 1; k < path.size(); k++) {
            services.ms += 333;
            srtl.update(true, path[k]);
        }
    }
    // Runs the background step until the request is answered.
    void thorough(uint8_t type)
    {
        ASSERT_FALSE(srtl.request_thorough_cleanup(type));
        for (int k = 0; k < 100000 && !srtl.request_thorough_cleanup(); k++) {
            srtl.run_background_cleanup();
        }
    }
    std::vector<V> path() const
    {
        std::vector<V> p;
        for (uint16_t k = 0; k < srtl.get_num_points(); k++) {
            p.push_back(srtl.point(k));
        }
        return p;
    }
};

void expect_path(const std::vector<V> &got, const std::vector<V> &want, const char *what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < want.size(); k++) {
        EXPECT_NEAR(got[k].x, want[k].x, 1e-4f) << what << " point " << k;
        EXPECT_NEAR(got[k].y, want[k].y, 1e-4f) << what << " point " << k;
        EXPECT_NEAR(got[k].z, want[k].z, 1e-4f) << what << " point " << k;
    }
}

TEST(SmartRTLGeometry, ClosestDistanceBetweenSegments)
{
    struct Case {
        V p1, p2, p3, p4;
        float dist;
        V mid;
        const char *what;
    };
    const Case cases[] = {
        // Crossing at right angles, one metre apart in height: the closest
        // points are the crossing on each, their midpoint half-way up.
        {V(0, 0, 0), V(2, 0, 0), V(1, -1, 1), V(1, 1, 1), 1.0f, V(1, 0, 0.5f), "skew crossing"},
        // Crossing in the plane at (15, 0).
        {V(10, 0, 0), V(20, 0, 0), V(15, 10, 0), V(15, -10, 0), 0.0f, V(15, 0, 0), "crossing"},
        // The lines cross beyond the first segment's end: its end (1, 0)
        // against the point (3, 0) of the second.
        {V(0, 0, 0), V(1, 0, 0), V(3, 1, 0), V(3, -1, 0), 2.0f, V(2, 0, 0), "clamped end"},
        // Both clamped: (1, 1) against the second's start (2, 3): sqrt 5.
        {V(0, 0, 0), V(1, 1, 0), V(2, 3, 0), V(5, 3, 0), std::sqrt(5.0f), V(1.5f, 2, 0),
         "both clamped"},
    };
    for (const Case &c : cases) {
        V mid;
        const float d = HK_SmartRTL::segment_segment_dist(c.p1, c.p2, c.p3, c.p4, mid);
        EXPECT_NEAR(d, c.dist, 1e-5f) << c.what;
        EXPECT_NEAR(mid.x, c.mid.x, 1e-5f) << c.what;
        EXPECT_NEAR(mid.y, c.mid.y, 1e-5f) << c.what;
        EXPECT_NEAR(mid.z, c.mid.z, 1e-5f) << c.what;
    }
    V mid;
    EXPECT_TRUE(std::isinf(HK_SmartRTL::segment_segment_dist(V(0, 0, 0), V(5, 0, 0), V(0, 0.5f, 0),
                                                             V(5, 0.5f, 0), mid)))
        << "parallel segments count as infinitely far";
}

TEST_F(SmartRTLTest, PointsCloserThanTheAccuracyAreNotSaved)
{
    start();
    struct Case {
        V point;
        uint16_t count_after;
    };
    // From home at 0: 1.9 m is too close, 2.0 m is saved, then 1.99 m on
    // from there is too close (the distance is to the last saved point).
    const Case cases[] = {
        {V(1.9f, 0, 0), 1}, {V(2.0f, 0, 0), 2}, {V(2.0f, 1.99f, 0), 2}, {V(2.0f, 0, 2.5f), 3}};
    srtl.set_home(true, V());
    ASSERT_TRUE(srtl.is_active());
    for (const Case &c : cases) {
        srtl.update(true, c.point);
        EXPECT_EQ(srtl.get_num_points(), c.count_after)
            << c.point.x << "," << c.point.y << "," << c.point.z;
    }
    EXPECT_EQ(services.count_action(HK_SmartRTL::ACTION_ADD_POINT), 3u);
    EXPECT_TRUE(services.texts.empty()) << "standing still is not a failure";
}

TEST_F(SmartRTLTest, StraightLineSimplifiesToItsEnds)
{
    start();
    std::vector<V> line;
    for (int k = 0; k < 100; k++) {
        line.push_back(V(2.5f * float(k), 0.5f * float(k), 0.0f));
    }
    drive(line);
    ASSERT_EQ(srtl.get_num_points(), 100u);
    thorough(HK_SmartRTL::CLEANUP_SIMPLIFY_ONLY);
    expect_path(path(), {line.front(), line.back()}, "straight line");
    EXPECT_EQ(services.count_action(HK_SmartRTL::ACTION_SIMPLIFY), 98u);
}

TEST_F(SmartRTLTest, SimplificationKeepsCornersBeyondHalfTheAccuracy)
{
    // Tolerance 1 m: a middle point 1.5 m off the line from (0,0) to
    // (20,0) stays; 0.8 m off it goes (its distance is to the segment).
    struct Case {
        float offset_m;
        bool kept;
    };
    const Case cases[] = {{1.5f, true}, {0.8f, false}, {1.05f, true}, {0.95f, false}};
    for (const Case &c : cases) {
        FakeServices s;
        HK_SmartRTL store;
        store.set_services(&s);
        store.init();
        store.set_home(true, V());
        store.update(true, V(10.0f, c.offset_m, 0.0f));
        store.update(true, V(20.0f, 0.0f, 0.0f));
        ASSERT_FALSE(store.request_thorough_cleanup(HK_SmartRTL::CLEANUP_SIMPLIFY_ONLY));
        for (int k = 0; k < 100 && !store.request_thorough_cleanup(); k++) {
            store.run_background_cleanup();
        }
        EXPECT_EQ(store.get_num_points(), c.kept ? 3u : 2u) << c.offset_m;
    }
}

TEST_F(SmartRTLTest, ALoopIsCutAtItsCrossing)
{
    // North to (20,0), a loop east and back west across the first leg at
    // (15,0), then on to (30,-10). The crossing is between the leg
    // (10,0)-(20,0) and the leg (15,10)-(15,-10).
    const std::vector<V> loop = {V(0, 0, 0),   V(10, 0, 0),   V(20, 0, 0),  V(20, 10, 0),
                                 V(15, 10, 0), V(15, -10, 0), V(30, -10, 0)};
    struct Case {
        uint8_t type;
        std::vector<V> want;
        size_t pruned;
        const char *what;
    };
    const Case cases[] = {
        // The loop's first point (20,0) becomes the crossing; (20,10) and
        // (15,10) go.
        {HK_SmartRTL::CLEANUP_PRUNE_ONLY,
         {V(0, 0, 0), V(10, 0, 0), V(15, 0, 0), V(15, -10, 0), V(30, -10, 0)},
         2,
         "prune only"},
        // Simplification first drops (10,0), on the line from home to
        // (20,0); the crossing is the same.
        {HK_SmartRTL::CLEANUP_ALL,
         {V(0, 0, 0), V(15, 0, 0), V(15, -10, 0), V(30, -10, 0)},
         2,
         "simplify and prune"},
    };
    for (const Case &c : cases) {
        FakeServices s;
        HK_SmartRTL store;
        store.set_services(&s);
        store.init();
        store.set_home(true, loop.front());
        for (size_t k = 1; k < loop.size(); k++) {
            store.update(true, loop[k]);
        }
        ASSERT_FALSE(store.request_thorough_cleanup(c.type));
        for (int k = 0; k < 1000 && !store.request_thorough_cleanup(); k++) {
            store.run_background_cleanup();
        }
        std::vector<V> got;
        for (uint16_t k = 0; k < store.get_num_points(); k++) {
            got.push_back(store.point(k));
        }
        expect_path(got, c.want, c.what);
        EXPECT_EQ(s.count_action(HK_SmartRTL::ACTION_PRUNE), c.pruned) << c.what;
    }
}

TEST_F(SmartRTLTest, ABusyPathRefusesEveryAccessWithoutLosingPoints)
{
    start();
    drive({V(0, 0, 0), V(5, 0, 0), V(10, 0, 0)});
    ASSERT_EQ(srtl.get_num_points(), 3u);
    services.sem.busy = true; // the clean-up holds the path
    V p(-1, -1, -1);
    EXPECT_EQ(srtl.pop_point(p), HK_SmartRTL::PathResult::BUSY) << "busy is not empty";
    EXPECT_EQ(srtl.peek_point(p), HK_SmartRTL::PathResult::BUSY);
    srtl.update(true, V(20, 0, 0));
    EXPECT_EQ(srtl.get_num_points(), 3u);
    EXPECT_EQ(services.count_action(HK_SmartRTL::ACTION_POP_FAILED_NO_SEMAPHORE), 1u);
    EXPECT_EQ(services.count_action(HK_SmartRTL::ACTION_PEEK_FAILED_NO_SEMAPHORE), 1u);
    EXPECT_EQ(services.count_action(HK_SmartRTL::ACTION_ADD_FAILED_NO_SEMAPHORE), 1u);
    srtl.run_background_cleanup(); // skips its cycle, nothing changes
    EXPECT_EQ(srtl.get_num_points(), 3u);

    services.sem.busy = false;
    struct Case {
        HK_SmartRTL::PathResult result;
        V point;
    };
    const Case pops[] = {{HK_SmartRTL::PathResult::OK, V(10, 0, 0)},
                         {HK_SmartRTL::PathResult::OK, V(5, 0, 0)},
                         {HK_SmartRTL::PathResult::OK, V(0, 0, 0)},
                         {HK_SmartRTL::PathResult::EMPTY, V(0, 0, 0)}};
    for (const Case &c : pops) {
        V got;
        const HK_SmartRTL::PathResult r = srtl.pop_point(got);
        EXPECT_EQ(r, c.result);
        if (r == HK_SmartRTL::PathResult::OK) {
            EXPECT_EQ(got.x, c.point.x);
        }
    }
}

TEST_F(SmartRTLTest, TheCleanupRequestIsAnsweredOnceFinished)
{
    start();
    EXPECT_FALSE(srtl.request_thorough_cleanup(HK_SmartRTL::CLEANUP_ALL)) << "inactive";
    drive({V(0, 0, 0), V(5, 0, 0), V(10, 0, 0)});
    EXPECT_FALSE(srtl.request_thorough_cleanup(HK_SmartRTL::CLEANUP_ALL));
    EXPECT_FALSE(srtl.request_thorough_cleanup()) << "nothing has run yet";
    // The path is busy for the first cycles: the request waits.
    services.sem.busy = true;
    srtl.run_background_cleanup();
    EXPECT_FALSE(srtl.request_thorough_cleanup());
    services.sem.busy = false;
    for (int k = 0; k < 10; k++) {
        srtl.run_background_cleanup();
    }
    EXPECT_TRUE(srtl.request_thorough_cleanup());
    // The answer is given once; a new poll is a new request.
    EXPECT_FALSE(srtl.request_thorough_cleanup());
    expect_path(path(), {V(0, 0, 0), V(10, 0, 0)}, "the collinear point went");
}

TEST_F(SmartRTLTest, ANewHomeDuringAHalfDoneCleanupStartsAfresh)
{
    // Each clock read is a microsecond: a background step stops after
    // about 200 reads, leaving the simplification of a 100-point line
    // half done when a new home arrives 500 m away.
    start();
    std::vector<V> line;
    for (int k = 0; k < 100; k++) {
        line.push_back(V(2.5f * float(k), 0.0f, 0.0f));
    }
    drive(line);
    struct TickingClock : FakeServices {
        uint32_t micros() override { return ++us; }
    };
    (void)srtl.request_thorough_cleanup(HK_SmartRTL::CLEANUP_ALL);
    services.us = 0;
    // Steps of the old path with the clock ticking per read.
    TickingClock ticking;
    ticking.ms = services.ms;
    srtl.set_services(&ticking);
    ticking.sem.busy = false;
    srtl.run_background_cleanup();
    srtl.set_services(&services);
    ASSERT_FALSE(srtl.simplify_complete()) << "the step was not cut short";
    // The new path: a corner, so three points stay.
    srtl.set_home(true, V(500, 0, 0));
    srtl.update(true, V(510, 0, 0));
    srtl.update(true, V(520, 0, 0));
    srtl.update(true, V(520, 10, 0));
    for (int k = 0; k < 1000 && !srtl.request_thorough_cleanup(); k++) {
        srtl.run_background_cleanup();
    }
    expect_path(path(), {V(500, 0, 0), V(520, 0, 0), V(520, 10, 0)}, "the new path");
    EXPECT_TRUE(srtl.is_active());
    EXPECT_EQ(services.count_action(HK_SmartRTL::ACTION_DEACTIVATED_PROGRAM_ERROR), 0u);
}

TEST_F(SmartRTLTest, DeactivationsAfterFifteenSeconds)
{
    struct Case {
        int16_t points;
        bool position_ok;
        uint32_t after_ms;
        bool active;
        uint8_t action;
        const char *text;
    };
    const Case cases[] = {
        {300, false, 15000, true, 0, nullptr},
        {300, false, 15001, false, HK_SmartRTL::ACTION_DEACTIVATED_BAD_POSITION,
         "4 SmartRTL deactivated: bad position"},
        // A full two-point path: every new point fails.
        {2, true, 15000, true, 0, nullptr},
        {2, true, 15001, false, HK_SmartRTL::ACTION_DEACTIVATED_PATH_FULL_TIMEOUT,
         "4 SmartRTL deactivated: buffer full"},
    };
    for (const Case &c : cases) {
        FakeServices s;
        HK_SmartRTL store;
        store.points_param().set(c.points);
        store.set_services(&s);
        store.init();
        store.set_home(true, V());
        store.update(true, V(5, 0, 0));
        const uint32_t t0 = s.ms;
        for (uint32_t t = 0; t <= c.after_ms; t += 333) {
            s.ms = t0 + t;
            store.update(c.position_ok, V(10.0f + float(t) * 0.01f, 0, 0));
        }
        s.ms = t0 + c.after_ms;
        store.update(c.position_ok, V(500, 0, 0));
        EXPECT_EQ(store.is_active(), c.active) << c.after_ms;
        if (c.text != nullptr) {
            ASSERT_EQ(s.texts.size(), 1u);
            EXPECT_EQ(s.texts[0], c.text);
            EXPECT_EQ(s.records.back().action, c.action);
            EXPECT_FALSE(s.records.back().active);
        } else {
            EXPECT_TRUE(s.texts.empty());
        }
    }
}

TEST_F(SmartRTLTest, StartUpLimits)
{
    struct Case {
        int16_t points;
        float accuracy;
        bool semaphore;
        int32_t allocations;
        uint16_t capacity;
        bool active_after_home;
        const char *text;
    };
    const Case cases[] = {
        {0, 2.0f, true, -1, 0, false, nullptr},    // off
        {-5, 2.0f, true, -1, 0, false, nullptr},   // below the range: off
        {600, 2.0f, true, -1, 500, true, nullptr}, // above: 500
        {300, 0.0f, true, -1, 0, false, nullptr},  // no spacing: off
        {300, 2.0f, true, 1, 0, false, "4 SmartRTL deactivated: init failed"},
        {300, 2.0f, false, -1, 0, false, "4 SmartRTL deactivated: init failed"},
    };
    for (const Case &c : cases) {
        FakeServices s;
        s.give_semaphore = c.semaphore;
        HK_SmartRTL store;
        store.points_param().set(c.points);
        store.accuracy_param().set(c.accuracy);
        store.set_services(&s);
        {
            FailingAllocations fail(c.allocations >= 0 ? c.allocations : 1000);
            store.init();
        }
        EXPECT_EQ(store.get_max_points(), c.capacity) << c.points;
        store.set_home(true, V());
        EXPECT_EQ(store.is_active(), c.active_after_home) << c.points;
        EXPECT_EQ(s.io_registered, c.capacity > 0 ? 1 : 0) << c.points;
        if (c.text != nullptr) {
            ASSERT_EQ(s.texts.size(), 1u) << c.points;
            EXPECT_EQ(s.texts[0], c.text);
            EXPECT_EQ(s.records.back().action, HK_SmartRTL::ACTION_DEACTIVATED_INIT_FAILED);
        } else {
            EXPECT_TRUE(s.texts.empty()) << c.points;
        }
    }
}

TEST_F(SmartRTLTest, LowOnSpaceEveryTenSeconds)
{
    // 20 points, a zig-zag no clean-up can shorten: from 11 points on
    // (capacity - 9) the text comes, then again only 10 s later.
    start(20);
    std::vector<V> zig;
    for (int k = 0; k < 12; k++) {
        zig.push_back(V(10.0f * float(k), (k % 2) != 0 ? 10.0f : 0.0f, 0.0f));
    }
    drive(zig);
    ASSERT_EQ(srtl.get_num_points(), 12u);
    const uint32_t t0 = services.ms;
    std::vector<uint32_t> at;
    for (uint32_t t = 0; t <= 30000; t += 100) {
        services.ms = t0 + t;
        const size_t before = services.texts.size();
        srtl.run_background_cleanup();
        if (services.texts.size() > before) {
            EXPECT_EQ(services.texts.back(), "6 SmartRTL Low on space!");
            at.push_back(t);
        }
    }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[1] - at[0], 10100u);
    EXPECT_EQ(at[2] - at[1], 10100u);
}

} // namespace
