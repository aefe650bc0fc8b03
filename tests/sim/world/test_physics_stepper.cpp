// The physics as an event on a virtual clock, and the truth CSV.
#include "SimWorldFixture.hpp"

#include "sim/world/PhysicsStepper.hpp"
#include "sim/world/TruthCsvWriter.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

using namespace simtest;

// A virtual clock with an event queue: run_until() delivers due events in
// time order, each no earlier than its due time plus a fixed lateness.
struct FakeClock final : sim::VirtualClockPort {
    struct Event {
        Callback callback;
        void *context;
    };
    uint64_t now = 0;
    uint64_t lateness_us = 0;
    unsigned refuse_after = ~0u; // queue this many events, then refuse
    // Counts all events ever accepted, not those now waiting, so refuse_after is a limit over the
    // clock's whole life.
    unsigned queued = 0;
    // Sorted by due time; a multimap because two events may be due at the same moment.
    std::multimap<uint64_t, Event> events;

    uint64_t now_us() const override { return now; }
    bool schedule_at_us(uint64_t due_us, Callback callback, void *context) override
    {
        if (queued >= refuse_after) {
            return false;
        }
        queued++;
        events.insert({due_us, {callback, context}});
        return true;
    }
    void run_until(uint64_t t_us)
    {
        // The front is looked up again on each pass because a callback may queue an event that is
        // itself due before t_us. This is how a chain of single events runs through a whole second
        // in one call.
        while (!events.empty() && events.begin()->first + lateness_us <= t_us) {
            const auto it = events.begin();
            const uint64_t due = it->first;
            // Copied out because erase destroys the entry. It is removed before the callback runs,
            // so the queue then holds only events still to come.
            const Event e = it->second;
            events.erase(it);
            // The clock shows the late time while the callback receives the due time: with 700 µs
            // lateness an event due at 1000 sees now = 1700.
            now = due + lateness_us;
            e.callback(e.context, due);
        }
        // Time reaches t_us even when the queue is empty, so a later start() counts from there.
        now = t_us;
    }
};

TEST(PhysicsStepper, StepsOnceAPeriodOfVirtualTime)
{
    struct Case {
        uint32_t period_us;
        uint64_t lateness_us;
        uint64_t steps_in_one_s;
    };
    // In the late row the event due at 1 000 000 would arrive at 1 000 700, after the run ends.
    // The last one delivered was due at 999 000, which gives 999 steps.
    const Case cases[] = {
        {1000, 0, 1000},  // 1 kHz
        {500, 0, 2000},   // 2 kHz
        {1000, 700, 999}, // events late: the rate does not drift, the last one is not yet due
        {10000, 0, 100},  // the longest step the World takes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.period_us);
        SimWorld s(sim::Frame::ROVER);
        FakeClock clock;
        clock.lateness_us = c.lateness_us;
        sim::PhysicsStepper stepper(s.world, clock, c.period_us);
        ASSERT_TRUE(stepper.start());
        // A second chain of events would double the step count checked below.
        EXPECT_FALSE(stepper.start()); // already running
        clock.run_until(1000000);
        EXPECT_EQ(stepper.steps(), c.steps_in_one_s);
        // World time is the number of steps times the period and leaves lateness out: 999 * 1000 =
        // 999 000 µs in the late row.
        EXPECT_EQ(s.truth().time_us, c.steps_in_one_s * c.period_us);
        // Stopped: the queued event does nothing and queues no other.
        stepper.stop();
        clock.run_until(2000000);
        EXPECT_EQ(stepper.steps(), c.steps_in_one_s);
        EXPECT_TRUE(clock.events.empty());
        // And it starts again at the same rate.
        ASSERT_TRUE(stepper.start());
        clock.run_until(3000000);
        // The step count carries on across stop and start, hence twice the first result.
        EXPECT_EQ(stepper.steps(), 2 * c.steps_in_one_s);
    }
}

TEST(PhysicsStepper, RestartBeforeTheStoppedEventCameKeepsOneChain)
{
    SimWorld s(sim::Frame::ROVER);
    FakeClock clock;
    sim::PhysicsStepper stepper(s.world, clock);
    ASSERT_TRUE(stepper.start());
    clock.run_until(500000);
    stepper.stop();
    ASSERT_TRUE(stepper.start());
    // The event queued before stop() is still waiting, and start() must not leave a second one
    // beside it. Two chains would make about 500 + 1000 steps by the end; one makes 500 + 500 =
    // 1000.
    EXPECT_EQ(clock.events.size(), 1u);
    clock.run_until(1000000);
    EXPECT_EQ(stepper.steps(), 1000u);
    EXPECT_EQ(s.truth().time_us, 1000000u);
}

TEST(PhysicsStepper, ARefusedEventStopsItAndIsCounted)
{
    SimWorld s(sim::Frame::ROVER);
    FakeClock clock;
    clock.refuse_after = 10;
    sim::PhysicsStepper stepper(s.world, clock);
    ASSERT_TRUE(stepper.start());
    clock.run_until(1000000);
    // The ten accepted events are the one from start() and nine queued by callbacks. The tenth
    // callback still steps the world, but its request for the next event is refused, which is the
    // single failure counted.
    EXPECT_EQ(stepper.steps(), 10u);
    EXPECT_FALSE(stepper.running());
    EXPECT_EQ(stepper.schedule_failures(), 1u);

    FakeClock refusing;
    refusing.refuse_after = 0;
    sim::PhysicsStepper never(s.world, refusing);
    // With the very first event refused nothing would ever call the stepper, so start() has to
    // report failure.
    EXPECT_FALSE(never.start());
    EXPECT_FALSE(never.running());
}

std::string temp_path(const char *name)
{
    // The process id keeps test processes running at the same time from writing to one file.
    return std::string("/tmp/") + name + "_" + std::to_string(getpid()) + ".csv";
}

TEST(TruthCsvWriter, WritesAHeaderAndEveryNthStep)
{
    struct Case {
        unsigned every_n;
        unsigned rows; // after 100 steps
    };
    // The first step is always written, then every Nth after it. For 7 these are steps 1, 8 and so
    // on to 99, which makes 15 rows; for 1000 only step 1 remains.
    const Case cases[] = {{1, 100}, {10, 10}, {7, 15}, {1000, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.every_n);
        const std::string path = temp_path("truth");
        sim::TruthCsvWriter csv;
        std::string error;
        ASSERT_TRUE(csv.open(path, c.every_n, error)) << error;
        SimWorld s(sim::Frame::ROVER);
        s.act.pulse[2] = 1900;
        // The world gets a pointer to the writer, which is declared before the world and therefore
        // destroyed after it.
        s.world.set_recorder(&csv);
        s.run(0.1);
        // The file is read back only after closing, when all buffered rows have been written out.
        ASSERT_TRUE(csv.close(error)) << error;

        std::ifstream in(path);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line.rfind("time_s,lat_deg,lon_deg,", 0), 0u);
        const size_t columns = size_t(std::count(line.begin(), line.end(), ',')) + 1;
        EXPECT_EQ(columns, 29u);
        unsigned rows = 0;
        std::string first;
        while (std::getline(in, line)) {
            if (rows == 0) {
                first = line;
            }
            rows++;
            // The same number of commas as the header means no row lacks a value or has one too
            // many.
            EXPECT_EQ(size_t(std::count(line.begin(), line.end(), ',')) + 1, columns);
        }
        EXPECT_EQ(rows, c.rows);
        // This is the state after the first step, not before it, so the time is 1 ms. The position
        // still prints as the default home.
        EXPECT_EQ(first.rfind("0.001000,-35.000000000,149.000000000,580.000,", 0), 0u) << first;
        unlink(path.c_str());
    }
}

TEST(TruthCsvWriter, BadFileOrCountIsAnError)
{
    sim::TruthCsvWriter csv;
    std::string error;
    EXPECT_FALSE(csv.open("/nonexistent-dir/truth.csv", 1, error));
    EXPECT_NE(error.find("/nonexistent-dir/truth.csv"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(csv.open(temp_path("truth_zero"), 0, error));
    EXPECT_FALSE(error.empty());
    // Recording into a writer that failed to open is harmless.
    csv.record(sim::GroundTruth{});

    // A full disk: every write fails, and close reports it.
    if (access("/dev/full", W_OK) == 0) {
        // On Linux this device opens normally but fails each write with "no space left", so the
        // error can only show up after open().
        sim::TruthCsvWriter full;
        ASSERT_TRUE(full.open("/dev/full", 1, error)) << error;
        // With 29 columns a row has at least 58 bytes, so 2000 rows exceed 100 kB. That overflows
        // a usual stdio buffer, and writes fail during recording and not just at close.
        for (int i = 0; i < 2000; i++) {
            full.record(sim::GroundTruth{});
        }
        // The text still holds the message of the refused zero count; clearing it leaves only what
        // close() reports.
        error.clear();
        EXPECT_FALSE(full.close(error));
        EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
    }
}

} // namespace
