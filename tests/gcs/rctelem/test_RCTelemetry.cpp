// The RC-link scheduler on a fake clock: which packet kind wins (delay per
// weight, ties, the minimum period, disabled and unready kinds), the
// packet-rate average, the text queue's limits and the sensor-health and
// estimator-variance warnings.

#include "gcs/rctelem/HK_RCTelemetry.hpp"
#include "tests/gcs/rctelem/FakeTelemetryState.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rctelem_test::FakeTelemetryState;

// Kinds given by the test; records what was built.
class FakeTelemetry : public HK_RCTelemetry {
public:
    // A kind's place in the vector is its packet number, so the masks, the expected values and the
    // built record all use the same index.
    struct Kind {
        uint32_t weight_ms, min_period_ms, last_sent_ms;
    };
    // The kinds are only stored here. They become scheduler entries in setup_wfq_scheduler, which
    // cannot run from the base constructor because the override and _kinds do not exist yet at
    // that point.
    explicit FakeTelemetry(FakeTelemetryState &s, std::vector<Kind> kinds = {})
        : HK_RCTelemetry(s), _kinds(std::move(kinds))
    {
    }
    // Bit n holds back packet n; 3u, for example, makes kinds 0 and 1 unready.
    uint32_t not_ready_mask = 0;
    std::vector<uint8_t> built;
    // One element per adjust_packet_weight call, in call order, holding the queue_empty value it
    // was given.
    std::vector<bool> adjust_calls;

protected:
    void setup_wfq_scheduler() override
    {
        for (const Kind &k : _kinds) {
            add_scheduler_entry(k.weight_ms, k.min_period_ms);
        }
        // A second pass, because set_last_sent addresses an entry by index and the entry has to be
        // added first.
        for (uint8_t i = 0; i < _kinds.size(); i++) {
            set_last_sent(i, _kinds[i].last_sent_ms);
        }
    }
    bool is_packet_ready(uint8_t packet, bool) override
    {
        return (not_ready_mask & (1u << packet)) == 0;
    }
    void process_packet(uint8_t packet) override { built.push_back(packet); }
    void adjust_packet_weight(bool queue_empty) override { adjust_calls.push_back(queue_empty); }

private:
    std::vector<Kind> _kinds;
};

// A kind's claim is the time since it was last sent divided by its weight, so a smaller weight
// means more frequent sending. In the tie case kinds 0 and 1 both reach 1000/100 = 10 and kind 2
// only 1000/400 = 2.5; the later of the equal two, kind 1, must win.
TEST(RCTelemetryScheduler, TheLargestDelayPerWeightWinsAndTiesGoToTheLaterKind)
{
    struct Case {
        const char *what;
        std::vector<FakeTelemetry::Kind> kinds;
        uint32_t now_ms;
        bool limit_rate;
        uint32_t disabled, not_ready;
        uint8_t expected;
    };
    // The minimum period is inclusive: sent at 900 with a period of 100, a kind may go again at
    // 1000. In the last case 200 ms and 100 ms have passed against a period of 500, so neither may
    // go. The unready mask 1u << 2 | 1u is 5, which leaves only kind 1.
    const Case cases[] = {
        // 1000/100 = 10, 1000/200 = 5, 1000/50 = 20.
        {"largest delay", {{100, 0, 0}, {200, 0, 0}, {50, 0, 0}}, 1000, true, 0, 0, 2},
        {"tie to the later", {{100, 0, 0}, {100, 0, 0}, {400, 0, 0}}, 1000, true, 0, 0, 1},
        // Kind 0 was sent 100 ms ago (delay 10) but waits 120 ms; kind 1
        // (delay 1) goes. Without the shaper kind 0 wins.
        {"shaper skips", {{10, 120, 900}, {1000, 0, 0}}, 1000, true, 0, 0, 1},
        {"no shaper", {{10, 120, 900}, {1000, 0, 0}}, 1000, false, 0, 0, 0},
        {"min period reached", {{10, 100, 900}, {1000, 0, 0}}, 1000, true, 0, 0, 0},
        {"disabled kind", {{100, 0, 0}, {200, 0, 0}, {50, 0, 0}}, 1000, true, 1u << 2, 0, 0},
        {"unready kind", {{100, 0, 0}, {200, 0, 0}, {50, 0, 0}}, 1000, true, 0, 1u << 2 | 1u, 1},
        {"nothing ready", {{100, 0, 0}, {200, 0, 0}}, 1000, true, 0, 3u, HK_RCTelemetry::NO_PACKET},
        {"all waiting",
         {{100, 500, 800}, {200, 500, 900}},
         1000,
         true,
         0,
         0,
         HK_RCTelemetry::NO_PACKET},
    };
    for (const Case &c : cases) {
        // A new state and scheduler for each case keep send times and built packets from carrying
        // over.
        FakeTelemetryState state;
        state.now_ms = c.now_ms;
        FakeTelemetry t(state, c.kinds);
        ASSERT_TRUE(t.init());
        t.set_disabled_mask(c.disabled);
        t.not_ready_mask = c.not_ready;
        const uint8_t got = t.run_wfq_scheduler(c.limit_rate);
        EXPECT_EQ(got, c.expected) << c.what;
        // NO_PACKET is not an entry index, so entry() may be asked only when a kind was expected
        // to win.
        if (c.expected != HK_RCTelemetry::NO_PACKET) {
            ASSERT_EQ(t.built.size(), 1u) << c.what;
            EXPECT_EQ(t.built[0], c.expected) << c.what;
            // Sending stamps the entry with the current time, which restarts its delay from zero.
            EXPECT_EQ(t.entry(c.expected).last_sent_ms, c.now_ms) << c.what;
        } else {
            EXPECT_TRUE(t.built.empty()) << c.what;
        }
    }
}

TEST(RCTelemetryScheduler, WeightsAreAdjustedBeforeEachChoiceWithTheTextQueueState)
{
    FakeTelemetryState state;
    state.now_ms = 100;
    FakeTelemetry t(state, {{100, 0, 0}});
    // init queues the version text: the queue is not empty.
    ASSERT_TRUE(t.init());
    (void)t.run_wfq_scheduler();
    HK_RCTelemetry::Text out;
    ASSERT_TRUE(t.pop_text(out));
    (void)t.run_wfq_scheduler();
    // Comparing the whole vector also fixes the count at one call per run: false while the version
    // text waits, true once pop_text has emptied the queue.
    EXPECT_EQ(t.adjust_calls, (std::vector<bool>{false, true}));
}

TEST(RCTelemetryScheduler, PacketRateIsAQuarterWeightedAverageOfWholeSeconds)
{
    // Each step: calls at the given times; then the average. Hand-worked:
    // 31 calls in the first second start the average at 31; 10 in the next
    // give 31 * 0.75 + 10 * 0.25 = 25.75 -> 25; 1 gives 19.
    struct Step {
        std::vector<uint32_t> call_ms;
        uint16_t avg;
    };
    std::vector<uint32_t> first;
    for (uint32_t t = 0; t < 300; t += 10) {
        first.push_back(t);
    }
    // The loop makes 30 calls, from 0 to 290 ms. This 31st comes more than 1000 ms after the
    // start, closes the second and is itself counted in it.
    first.push_back(1001);
    std::vector<uint32_t> second;
    for (uint32_t t = 1100; t <= 1900; t += 100) {
        second.push_back(t);
    }
    // Nine calls from 1100 to 1900 ms plus this closing one, 1001 ms after the previous close,
    // make 10.
    second.push_back(2002);
    // The steps build on each other and must run in this order. The last has a single call: 25 *
    // 0.75 + 1 * 0.25 = 19.
    const Step steps[] = {{first, 31}, {second, 25}, {{3003}, 19}};
    FakeTelemetryState state;
    FakeTelemetry t(state, {{100, 0, 0}});
    ASSERT_TRUE(t.init());
    for (const Step &s : steps) {
        for (uint32_t ms : s.call_ms) {
            state.now_ms = ms;
            (void)t.run_wfq_scheduler(false);
        }
        EXPECT_EQ(t.avg_packet_rate(), s.avg);
    }
    // The maximum keeps the 31 of the first second although the average has since fallen to 19.
    EXPECT_EQ(t.max_packet_rate(), 31);
}

TEST(RCTelemetryScheduler, EntriesBeyondTwentyAreIgnored)
{
    FakeTelemetryState state;
    std::vector<FakeTelemetry::Kind> kinds(25, FakeTelemetry::Kind{100, 0, 0});
    FakeTelemetry t(state, kinds);
    // Too many kinds are not an error: init still succeeds and the count stops at the limit.
    ASSERT_TRUE(t.init());
    EXPECT_EQ(t.num_entries(), HK_RCTelemetry::MAX_PACKET_KINDS);
}

TEST(RCTelemetryTexts, TheSixthTextDropsTheOldestAndTextsAreCutAtFifty)
{
    FakeTelemetryState state;
    // init is not called, so no version text takes up one of the five places.
    FakeTelemetry t(state);
    for (int i = 1; i <= 6; i++) {
        t.queue_message(uint8_t(i), ("text " + std::to_string(i)).c_str());
    }
    EXPECT_EQ(t.queued_texts(), 5);
    HK_RCTelemetry::Text out;
    // Text 1 was dropped, so reading starts at 2. The severity equals the text's number, which
    // shows that both stay together in one record.
    for (int i = 2; i <= 6; i++) {
        ASSERT_TRUE(t.pop_text(out));
        EXPECT_EQ(out.severity, i);
        EXPECT_EQ(std::string(out.text, strnlen(out.text, 50)), "text " + std::to_string(i));
        // Zero in both fields marks a text that is complete in one record; a long text is cut, not
        // split into chunks.
        EXPECT_EQ(out.id, 0);
        EXPECT_EQ(out.chunk_seq, 0);
    }
    EXPECT_FALSE(t.pop_text(out));

    const std::string longer(60, 'x');
    t.queue_message(4, longer.c_str());
    ASSERT_TRUE(t.pop_text(out));
    // A text of the full 50 characters leaves no room for a terminator, so the length is bounded
    // with strnlen throughout these tests.
    EXPECT_EQ(std::string(out.text, strnlen(out.text, 50)), std::string(50, 'x'));
}

TEST(RCTelemetryTexts, TheVersionTextCarriesTheFrameWhenThereIsOne)
{
    struct Case {
        const char *frame;
        const char *expected;
    };
    // Without a frame no trailing space is added. The version part takes 26 characters and the
    // separating space one more, which leaves 23 for the frame: "a frame description far".
    const Case cases[] = {
        {nullptr, "Halvtrak V4.5.7 (abcdef01)"},
        {"Boat", "Halvtrak V4.5.7 (abcdef01) Boat"},
        // 50 characters at most.
        {"a frame description far too long for the record",
         "Halvtrak V4.5.7 (abcdef01) a frame description far"},
    };
    for (const Case &c : cases) {
        FakeTelemetryState state;
        state.frame = c.frame;
        FakeTelemetry t(state);
        ASSERT_TRUE(t.init());
        HK_RCTelemetry::Text out;
        ASSERT_TRUE(t.pop_text(out));
        EXPECT_EQ(out.severity, 6);
        EXPECT_EQ(std::string(out.text, strnlen(out.text, 50)), c.expected);
    }
}

// SYS_STATUS sensor bits.
constexpr uint32_t GYRO = 1, ACCEL = 2, MAG = 4, BARO = 8, GPS = 32, RC = 65536, LOGGING = 16777216;

TEST(RCTelemetryWarnings, TheFirstUnhealthySensorIsReportedAtMostEveryFiveSeconds)
{
    struct Case {
        uint32_t present, enabled, healthy;
        const char *expected; // null: no warning
    };
    const uint32_t all = GYRO | ACCEL | MAG | BARO | GPS | RC | LOGGING;
    // A sensor counts as bad only when it is present and enabled but not healthy. The order of
    // reporting is not that of the bits: GPS (32) comes before the barometer (8), and so does the
    // compass (4).
    const Case cases[] = {
        {all, all, all & ~(GPS | BARO), "Bad GPS Health"},
        {all, all, all & ~(BARO | MAG), "Bad Compass Health"},
        {all, all, all & ~ACCEL, "Bad Accel Health"},
        {all, all, all & ~RC, "No RC Receiver"},
        {all, all, all & ~LOGGING, "Bad Logging"},
        {all, all & ~GPS, all & ~GPS, nullptr}, // not enabled
        {all & ~GPS, all, all & ~GPS, nullptr}, // not present
        {all, all, all, nullptr},
    };
    for (const Case &c : cases) {
        FakeTelemetryState state;
        state.present = c.present;
        state.enabled = c.enabled;
        state.healthy = c.healthy;
        // init is left out on purpose: its version text has severity 6 and would fail the severity
        // check below.
        FakeTelemetry t(state, {{100, 0, 0}});
        // Draining the queue after each run means every time step sees only its own texts. The
        // check inside is an EXPECT because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        const auto texts = [&t] {
            std::vector<std::string> v;
            HK_RCTelemetry::Text out;
            while (t.pop_text(out)) {
                EXPECT_EQ(out.severity, 2);
                v.emplace_back(out.text, strnlen(out.text, 50));
            }
            return v;
        };
        // Not before 5 s since start; then at once; then not for 5 s.
        const uint32_t times[] = {4999, 5000, 9999, 10000};
        // The interval is inclusive and counts from the last report: 9999 - 5000 = 4999 is too
        // early, 10000 - 5000 = 5000 is enough.
        const size_t want[] = {0, 1, 0, 1};
        for (size_t i = 0; i < 4; i++) {
            state.now_ms = times[i];
            (void)t.run_wfq_scheduler();
            const std::vector<std::string> got = texts();
            if (c.expected == nullptr) {
                EXPECT_TRUE(got.empty()) << times[i];
            } else {
                // This must be an ASSERT, since got[0] is read next and would be out of range on
                // an empty vector.
                ASSERT_EQ(got.size(), want[i]) << c.expected << " at " << times[i];
                if (want[i] == 1) {
                    EXPECT_EQ(got[0], c.expected);
                }
            }
        }
    }
}

TEST(RCTelemetryWarnings, VariancesOfPointEightOrMoreAreReportedEveryTenSeconds)
{
    FakeTelemetryState state;
    state.var.valid = true;
    // Exactly on the limit, so it is reported; the horizontal position at 0.79 just below it is
    // not.
    state.var.velocity = 0.8f;
    state.var.pos_horiz = 0.79f;
    state.var.pos_vert = 1.5f;
    state.var.compass = 0.9f;
    state.var.terrain_alt = 0.0f;
    FakeTelemetry t(state, {{100, 0, 0}});
    const auto texts = [&t] {
        std::vector<std::string> v;
        HK_RCTelemetry::Text out;
        while (t.pop_text(out)) {
            EXPECT_EQ(out.severity, 2);
            v.emplace_back(out.text, strnlen(out.text, 50));
        }
        return v;
    };
    state.now_ms = 10000;
    (void)t.run_wfq_scheduler();
    // Unlike the sensor warnings, one run reports every variance over the limit, each as its own
    // text and in this fixed order.
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Error velocity variance", "Error pos vert variance",
                                        "Error compass variance"}));
    state.now_ms = 19999;
    (void)t.run_wfq_scheduler();
    EXPECT_TRUE(texts().empty());
    state.now_ms = 20000;
    state.var.valid = false; // an AHRS without variances says nothing
    (void)t.run_wfq_scheduler();
    EXPECT_TRUE(texts().empty());
    state.var.valid = true;
    state.var.terrain_alt = 2.0f;
    state.var.velocity = state.var.pos_vert = state.var.compass = 0.0f;
    // Only 1 ms after the silent run, yet the warning comes: a run without valid variances does
    // not restart the ten seconds. If it did, nothing would be reported before 30000.
    state.now_ms = 20001;
    (void)t.run_wfq_scheduler();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Error terrain alt variance"}));
}

} // namespace
