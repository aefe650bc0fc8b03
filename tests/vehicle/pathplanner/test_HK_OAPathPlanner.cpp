// The planner's hand-off between the navigation and the "avoidance"
// thread, on a fake clock with the thread's loop run by hand; the pre-arm
// texts; and the obstacle database's queue, expiry and ground-station
// reports.
#include "vehicle/pathplanner/HK_OAPathPlanner.hpp"

#include "tests/vehicle/pathplanner/OATestFakes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace oa_test;
using Ret = HK_OAPathPlanner::OA_RetState;
using Used = HK_OAPathPlanner::OAPathPlannerUsed;

namespace {

struct PlannerFixture {
    FakeServices services;
    HK_OAPathPlanner planner{services};
    Location res_origin, res_dest, res_next;
    bool clear = false;
    Used used = Used::None;

    explicit PlannerFixture(int8_t type)
    {
        planner._type.set(type);
        planner.init();
        services.fence_view.add_exclusion({{24, -6}, {36, -6}, {36, 6}, {24, 6}});
    }
    Ret ask(const Location &dest, Location next = Location())
    {
        return planner.mission_avoidance(location_m(0, 0), location_m(0, 0), dest, next, res_origin,
                                         res_dest, res_next, clear, used);
    }
    // Navigation asks every 100 ms for ms milliseconds; the last answer.
    Ret ask_for(uint32_t ms, const Location &dest)
    {
        Ret r = Ret::OA_NOT_REQUIRED;
        for (uint32_t t = 0; t < ms; t += 100) {
            services.now += 100;
            r = ask(dest);
        }
        return r;
    }
};

} // namespace

TEST(OAPathPlanner, TypeZeroCreatesNothingAndAnswersNotRequired)
{
    PlannerFixture f(0);
    EXPECT_EQ(f.services.threads_started, 0);
    EXPECT_FALSE(f.planner.thread_created());
    EXPECT_EQ(f.ask(location_m(60, 0)), Ret::OA_NOT_REQUIRED);
    char buf[50] = {};
    EXPECT_TRUE(f.planner.pre_arm_check(buf, sizeof(buf)));
}

TEST(OAPathPlanner, NoThreadAnswersNotRequired)
{
    FakeServices services;
    services.thread_ok = false;
    HK_OAPathPlanner planner(services);
    planner._type.set(2);
    planner.init();
    Location o, d, n;
    bool clear = false;
    Used used = Used::None;
    EXPECT_EQ(planner.mission_avoidance(location_m(0, 0), location_m(0, 0), location_m(60, 0),
                                        Location(), o, d, n, clear, used),
              Ret::OA_NOT_REQUIRED);
}

// A new activation with no result: processing for 3 s, then error; a run
// of the thread gives this pair's result.
TEST(OAPathPlanner, ProcessingThenErrorUntilTheThreadPublishes)
{
    PlannerFixture f(2);
    const Location dest = location_m(60, 0);
    EXPECT_EQ(f.ask(dest), Ret::OA_PROCESSING);
    EXPECT_EQ(f.ask_for(2900, dest), Ret::OA_PROCESSING);
    EXPECT_EQ(f.ask_for(200, dest), Ret::OA_ERROR);

    (void)f.planner.run_once();
    EXPECT_EQ(f.ask(dest), Ret::OA_SUCCESS);
    EXPECT_EQ(f.used, Used::Dijkstras);
    double n, e;
    to_m(f.res_dest, n, e);
    EXPECT_NEAR(n, 24.0 - std::sqrt(2.0) * 2.5, 0.05) << "margin OA_MARGIN_MAX 5 m";
}

// A new destination pair: processing until the thread has planned for it.
TEST(OAPathPlanner, NewPairIsProcessingUntilPlanned)
{
    PlannerFixture f(2);
    (void)f.ask(location_m(60, 0));
    (void)f.planner.run_once();
    EXPECT_EQ(f.ask(location_m(60, 0)), Ret::OA_SUCCESS);
    EXPECT_EQ(f.ask(location_m(60, 10)), Ret::OA_PROCESSING);
    f.services.now += 1000;
    (void)f.planner.run_once();
    EXPECT_EQ(f.ask(location_m(60, 10)), Ret::OA_SUCCESS);
}

// The thread runs at most once a second.
TEST(OAPathPlanner, OneRunPerSecond)
{
    PlannerFixture f(2);
    (void)f.ask(location_m(60, 0));
    (void)f.planner.run_once();
    const size_t records = f.services.records.size();
    f.services.now += 500;
    (void)f.ask(location_m(60, 0));
    (void)f.planner.run_once();
    EXPECT_EQ(f.services.records.size(), records);
    f.services.now += 500;
    (void)f.ask(location_m(60, 0));
    (void)f.planner.run_once();
    EXPECT_GT(f.services.records.size(), records);
}

// Navigation stopped asking: a request older than 3 s is not planned.
TEST(OAPathPlanner, StaleRequestIsSkipped)
{
    PlannerFixture f(2);
    (void)f.ask(location_m(60, 0));
    f.services.now += 3500;
    (void)f.planner.run_once();
    EXPECT_TRUE(f.services.records.empty());
}

// A result older than 3 s is an error even for the pair it was planned
// for: the vehicle must not follow a path the thread no longer confirms.
TEST(OAPathPlanner, StaleResultIsAnErrorForTheSamePair)
{
    PlannerFixture f(2);
    const Location dest = location_m(60, 0);
    (void)f.ask(dest);
    (void)f.planner.run_once();
    EXPECT_EQ(f.ask(dest), Ret::OA_SUCCESS);
    EXPECT_EQ(f.ask_for(2900, dest), Ret::OA_SUCCESS);
    EXPECT_EQ(f.ask_for(200, dest), Ret::OA_ERROR);
}

// The thread waits for an origin before it plans.
TEST(OAPathPlanner, WaitsForTheOrigin)
{
    PlannerFixture f(2);
    f.services.context.have_origin = false;
    (void)f.ask(location_m(60, 0));
    EXPECT_EQ(f.planner.run_once(), HK_OAPathPlanner::ORIGIN_POLL_MS);
    EXPECT_TRUE(f.services.records.empty());
}

// OA_TYPE changed after start-up: the missing planner asks for a reboot.
TEST(OAPathPlanner, PreArmAsksForARebootAfterATypeChange)
{
    struct Case {
        int8_t booted, now;
        const char *text; // null: passes
    };
    const Case cases[] = {
        {0, 1, "BendyRuler OA requires reboot"},
        {0, 2, "Dijkstra OA requires reboot"},
        {0, 3, "OA requires reboot"},
        {1, 3, "OA requires reboot"},
        {2, 3, "OA requires reboot"},
        {1, 1, nullptr},
        {2, 2, nullptr},
        {3, 1, nullptr},
        {3, 2, nullptr},
        {3, 3, nullptr},
        {2, 0, nullptr},
    };
    for (const Case &c : cases) {
        PlannerFixture f(c.booted);
        f.planner._type.set(c.now);
        char buf[50] = {};
        const bool ok = f.planner.pre_arm_check(buf, sizeof(buf));
        if (c.text == nullptr) {
            EXPECT_TRUE(ok) << int(c.booted) << "->" << int(c.now);
        } else {
            EXPECT_FALSE(ok) << int(c.booted) << "->" << int(c.now);
            EXPECT_STREQ(buf, c.text);
        }
    }
}

TEST(OAPathPlanner, BendyTypeMapping)
{
    using B = HK_OABendyRuler::OABendyType;
    EXPECT_EQ(HK_OAPathPlanner::map_bendytype_to_pathplannerused(B::OA_BENDY_HORIZONTAL),
              Used::BendyRulerHorizontal);
    EXPECT_EQ(HK_OAPathPlanner::map_bendytype_to_pathplannerused(B::OA_BENDY_VERTICAL),
              Used::BendyRulerVertical);
    EXPECT_EQ(HK_OAPathPlanner::map_bendytype_to_pathplannerused(B::OA_BENDY_DISABLED), Used::None);
}

// BendyRuler through the thread: OA_BR_LOOKAHEAD is raised on the main
// side, and a detour is a success with BendyRuler's planner value.
TEST(OAPathPlanner, BendyRulerResultsCarryItsPlannerValue)
{
    PlannerFixture f(1);
    ASSERT_NE(f.planner.bendyruler(), nullptr);
    f.planner.bendyruler()->_lookahead.set(0.5f);
    (void)f.ask(location_m(60, 0));
    EXPECT_FLOAT_EQ(f.planner.bendyruler()->_lookahead.get(), 1.0f);
    f.planner.bendyruler()->_lookahead.set(15.0f);
    // The straight line is clear of the square: no detour.
    f.services.now += 100;
    (void)f.ask(location_m(60, 0));
    (void)f.planner.run_once();
    EXPECT_EQ(f.ask(location_m(60, 0)), Ret::OA_NOT_REQUIRED);
    // A circle 8 m ahead blocks every probe: the most open bearing.
    f.services.fence_view.add_exclusion_circle(8, 0, 3.0f);
    f.services.now += 1000;
    (void)f.ask(location_m(60, 0));
    (void)f.planner.run_once();
    EXPECT_EQ(f.ask(location_m(60, 0)), Ret::OA_SUCCESS);
    EXPECT_EQ(f.used, Used::BendyRulerHorizontal);
}

// ---- obstacle database

namespace {

struct RecordingLink : HK_OADatabase::AdsbLink {
    int room = 100;
    std::vector<mavlink_adsb_vehicle_t> sent;
    bool has_room_for_adsb() override { return room > 0; }
    void send_adsb(const mavlink_adsb_vehicle_t &m) override
    {
        room--;
        sent.push_back(m);
    }
};

} // namespace

TEST(OADatabase, QueueMergesOverlappingItemsAndExpires)
{
    FakeServices services;
    HK_OADatabase db(services);
    db.init();
    ASSERT_TRUE(db.healthy());
    struct Push {
        float n, e, r;
    };
    // The second lies within the first's radius (refreshes it); the third
    // is clear of both.
    const Push pushes[] = {{10, 0, 2.0f}, {11, 0, 1.0f}, {30, 0, 1.0f}};
    for (const Push &p : pushes) {
        ASSERT_TRUE(db.queue_push(Vector3<float>(p.n, p.e, 0.0f), services.now, p.r));
        services.now += 600;
    }
    EXPECT_FALSE(db.process_queue());
    ASSERT_EQ(db.database_count(), 2u);
    EXPECT_FLOAT_EQ(db.get_item(0).radius, 1.0f) << "refreshed with the newer radius";
    // OA_DB_EXPIRE 10 s; stamps 10.6 s (refreshed) and 11.2 s, now 11.8 s:
    // both stay until 20.6 s, both are gone by 21.5 s.
    services.now += 8700;
    db.update();
    EXPECT_EQ(db.database_count(), 2u);
    services.now += 1000;
    db.update();
    EXPECT_EQ(db.database_count(), 0u);
}

TEST(OADatabase, InitFailureIsReported)
{
    FakeServices services;
    HK_OADatabase db(services);
    db._queue_size_param.set(0);
    db.init();
    EXPECT_FALSE(db.healthy());
    ASSERT_EQ(services.texts.size(), 1u);
    EXPECT_EQ(services.texts[0].text, "DB init failed . Sizes queue:0, db:100");
    EXPECT_EQ(services.texts[0].severity, 6);
}

// OA_DB_OUTPUT 1 sends high-importance items only, once each, with the
// index as address and the radius in cm as squawk; a removed one gets a
// notice with every other field zero. An empty database sends nothing.
TEST(OADatabase, SendsImportantItemsAndRemovalNotices)
{
    FakeServices services;
    HK_OADatabase db(services);
    db.init();
    RecordingLink link;
    db.send_adsb_vehicle(link, 0, 1000, services.context);
    EXPECT_TRUE(link.sent.empty());

    using Imp = HK_OADatabase::OA_DbItemImportance;
    ASSERT_TRUE(db.queue_push(Vector3<float>(10, 0, 0), services.now, 1.25f, Imp::High));
    (void)db.process_queue();
    services.now += 1000;
    db.send_adsb_vehicle(link, 0, 1000, services.context);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].ICAO_address, 0u);
    EXPECT_EQ(link.sent[0].squawk, 125);
    EXPECT_STREQ(link.sent[0].callsign, "OA_DB");
    EXPECT_EQ(link.sent[0].emitter_type, 255);
    double n, e;
    Location loc(link.sent[0].lat, link.sent[0].lon, 0, Location::AltFrame::ABSOLUTE);
    to_m(loc, n, e);
    EXPECT_NEAR(n, 10.0, 0.02);

    // Sent once only.
    services.now += 1000;
    db.send_adsb_vehicle(link, 0, 1000, services.context);
    EXPECT_EQ(link.sent.size(), 1u);

    // It expires; its slot gets a removal notice.
    services.now += 11000;
    db.update();
    ASSERT_EQ(db.database_count(), 0u);
    db.send_adsb_vehicle(link, 0, 1000, services.context);
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.sent[1].ICAO_address, 0u);
    EXPECT_EQ(link.sent[1].lat, 0);
    EXPECT_EQ(link.sent[1].squawk, 0);
    EXPECT_STREQ(link.sent[1].callsign, "OA_DB");
}

TEST(OADatabase, SendFlagsByOutputLevel)
{
    using Imp = HK_OADatabase::OA_DbItemImportance;
    struct Case {
        int8_t output;
        Imp importance;
        bool sent;
    };
    const Case cases[] = {
        {0, Imp::High, false},  {1, Imp::High, true}, {1, Imp::Normal, false},
        {2, Imp::Normal, true}, {2, Imp::Low, false}, {3, Imp::Low, true},
    };
    for (const Case &c : cases) {
        FakeServices services;
        HK_OADatabase db(services);
        db._output_level.set(c.output);
        db.init();
        ASSERT_TRUE(db.queue_push(Vector3<float>(10, 0, 0), services.now, 1.0f, c.importance));
        (void)db.process_queue();
        RecordingLink link;
        db.send_adsb_vehicle(link, 1, 1000, services.context);
        EXPECT_EQ(!link.sent.empty(), c.sent) << int(c.output) << " " << int(c.importance);
    }
}
