/*
 * Runs a vehicle object on a fake board and checks what its start-up, main loop, delay callback,
 * reboot and fault reports ask of the parts around it. Recording fakes write each request into
 * lists or counters, and the vehicle's own overridden hooks append to the same call list, so one
 * sequence shows how both interleave. A test calls setup() first when it needs loaded parameters
 * or a task table, then steps loop() or sets the fake clock by hand. The restart tests build a new
 * vehicle for each boot over one store that outlives it, so whatever carries over must have been
 * saved.
 */
#include "tests/support/NoVehicleServices.hpp"
#include "core/common/HK_FWVersion.hpp"
#include "core/common/HK_MemoryInfo.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/mainloop/HK_LogSink.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "hal/Storage.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/core/mainloop/SchedulerFixture.hpp"
#include "vehicle/Trakon.hpp"

#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace {

using mainloop_test::count_texts_starting;
using mainloop_test::sent_texts;

// Neighbours that record what the base asked of them, in order.
class RecordingServices : public hk_test::NoVehicleServices {
public:
    // Tests compare this list whole, so an extra, missing or reordered call fails them just as a
    // wrong one does.
    std::vector<std::string> calls;
    std::vector<uint8_t> messages;
    // Link servicing and notify updates repeat for as long as the vehicle runs, so they are
    // counted here instead of being added to calls, which would swamp the ordered list.
    uint32_t link_services = 0;
    uint32_t notify_updates = 0;
    // These three flags are the answers handed back to the vehicle; a test flips them between
    // calls to change the state the vehicle sees without setting it up again.
    bool config_error = false;
    bool armed = false;
    bool crash = false;

    void setup_sketch_defaults() override { calls.push_back("defaults"); }
    bool check_var_info() override
    {
        calls.push_back("check_var_info");
        return true;
    }
    void flush_parameters() override { calls.push_back("flush_parameters"); }
    void invalidate_parameter_count() override { calls.push_back("invalidate_count"); }
    void gcs_init() override { calls.push_back("gcs_init"); }
    void gcs_setup_console() override { calls.push_back("gcs_setup_console"); }
    void gcs_update_receive() override { link_services++; }
    void gcs_send_message(uint8_t id) override { messages.push_back(id); }
    void notify_update() override { notify_updates++; }
    void notify_set_rebooting() override { calls.push_back("notify_rebooting"); }
    void srv_init() override { calls.push_back("srv_init"); }
    void zero_rc_outputs() override { calls.push_back("zero_rc_outputs"); }
    void airspeed_init() override { calls.push_back("airspeed_init"); }
    void fence_init() override { calls.push_back("fence_init"); }
    void init_safety() override { calls.push_back("init_safety"); }
    bool in_config_error_loop() override { return config_error; }
    bool is_armed() override { return armed; }
    bool last_disarm_was_crash() override { return crash; }
};

// Keeps only error records and the on/off switching of log writes. Ordinary messages are declined
// through should_log(), and critical blocks are dropped.
class RecordingLog : public HK_LogSink {
public:
    std::vector<std::pair<uint8_t, uint8_t>> errors;
    std::vector<bool> enables;
    bool should_log(uint32_t) override { return false; }
    void write_critical_block(const void *, uint16_t) override {}
    void write_error(uint8_t s, uint8_t c) override { errors.emplace_back(s, c); }
    void set_writes_enabled(bool e) override { enables.push_back(e); }
};

// The vehicle under test, with its hooks made visible. load_parameters() and init_halvark() record
// themselves and then run the real Trakon code, while set_control_channels() and the sensor
// start-ups replace it.
class TestVehicle : public Trakon {
public:
    explicit TestVehicle(HK_VehicleServices &s, HK_HAL::Semaphore *sem) : Trakon(s, sem) {}
    // Points at the services' list once SetUp() has run. The hooks dereference it unchecked, so it
    // has to be set before setup() is called.
    std::vector<std::string> *calls = nullptr;
    // With the default null table and zero count, the scheduler gets the common tasks alone.
    const HK_Scheduler::Task *tasks = nullptr;
    uint8_t num_tasks = 0;
    bool zero_outputs = false;

    void get_scheduler_tasks(const HK_Scheduler::Task *&t, uint8_t &n, uint32_t &log_bit) override
    {
        calls->push_back("get_scheduler_tasks");
        t = tasks;
        n = num_tasks;
        log_bit = 8;
    }
    bool should_zero_rc_outputs_on_reboot() const override { return zero_outputs; }

protected:
    void load_parameters() override
    {
        calls->push_back("load_parameters");
        Trakon::load_parameters();
    }
    void init_halvark() override
    {
        calls->push_back("init_halvark");
        Trakon::init_halvark();
    }
    void set_control_channels() override { calls->push_back("set_control_channels"); }
    // This fake board has no inertial sensor chips.
    void startup_ins_ground() override {}
    // --- barometers ---
    // Nor barometers.
    void init_baro() override {}
    void startup_baro_ground() override {}
    // --- end barometers ---
};

// A store whose mirror still holds pending_polls dirty reads.
class PendingStorage : public HK_HAL::Storage {
public:
    int pending_polls = 0;
    int polls = 0;
    void init() override {}
    void read_block(void *, uint16_t, size_t) override {}
    void write_block(uint16_t, const void *, size_t) override {}
    void _timer_tick() override {}
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&, size_t &) override { return false; }
    // True means dirty data remains and the caller should ask again. A start value of 7 gives
    // seven true answers and then false, so a caller that waits for a clean mirror makes eight
    // polls.
    bool flush_pending() override
    {
        polls++;
        if (pending_polls < 0) {
            return true; // never drains
        }
        if (pending_polls == 0) {
            return false;
        }
        pending_polls--;
        return true;
    }
};

class VehicleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000);
        mainloop_test::record_texts();
        HK::set_log_sink(&log);
        vehicle.calls = &services.calls;
        vehicle.scheduler.set_sample_source(&source);
    }
    void TearDown() override
    {
        // TearDown() runs before the fixture's members are destroyed, so queued parameter saves
        // are finished here while the vehicle still exists.
        mainloop_test::ParamStore::drain();
        // The sink is a fixture member reached through a global pointer, which would dangle into
        // the next test if it were left set.
        HK::set_log_sink(nullptr);
        HK_HAL::StatusTextSink::set(nullptr);
        HK_HAL::get_HAL_mutable().storage = nullptr;
    }
    RecordingServices services;
    RecordingLog log;
    mainloop_test::CountingSemaphore sem;
    mainloop_test::ClockSampleSource source;
    // Declared last because members are constructed in declaration order and destroyed in reverse:
    // the services and the semaphore it is given exist before it and outlive it.
    TestVehicle vehicle{services, &sem};
};

TEST_F(VehicleTest, SetupRunsInOrderAndEndsReady)
{
    vehicle.setup();
    // Service calls and vehicle hooks share this sequence. The defaults and the table check come
    // before parameters are loaded, and the link start-up before init_halvark. init_safety is
    // absent because it belongs to the first loop, not to setup().
    const std::vector<std::string> expected = {
        "defaults",
        "check_var_info",
        "load_parameters",
        "get_scheduler_tasks",
        "set_control_channels",
        "gcs_init",
        "gcs_setup_console",
        "init_halvark",
        "airspeed_init",
        "srv_init",
        "fence_init",
        "invalidate_count",
    };
    EXPECT_EQ(services.calls, expected);
    const std::string banner =
        std::string("\n\nInit ") + HK::fwversion().fw_string + "\n\nFree RAM: 0\n";
    // rfind() with position 0 can match only at the very start, so this is a prefix test: nothing
    // may be printed ahead of the banner.
    EXPECT_EQ(hal_test::drivers().console.text.rfind(banner, 0), 0U)
        << hal_test::drivers().console.text;
    EXPECT_EQ(std::string(HK::fwversion().fw_string).rfind("Halvtrak V4.5.7 (", 0), 0U);
    ASSERT_FALSE(sent_texts().empty());
    EXPECT_EQ(sent_texts().back().text, "Halvark Ready");
    EXPECT_EQ(sent_texts().back().severity, HK_Vehicle::SEVERITY_INFO);
    EXPECT_EQ(mainloop_test::ParamStore::stored(vehicle.stats._bootcount), 1)
        << "the stand-in counts the boot";
    // setup() returns with the semaphore taken once and not given back.
    EXPECT_EQ(sem.held, 1);
    EXPECT_EQ(vehicle.scheduler.sample_source(), &source) << "a sample source set first is kept";
}

TEST_F(VehicleTest, CommonTasksRunAtTheirRates)
{
    vehicle.setup();
    for (int i = 0; i < 500; i++) {
        vehicle.loop();
    }
    // 500 loops at 50 Hz make 10 s, hence ten one-second ticks.
    EXPECT_EQ(vehicle.one_hz_ticks(), 10U);
    EXPECT_EQ(services.notify_updates, 500U) << "50 Hz at 50 Hz: every loop";
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "init_safety"), 1)
        << "safety initialised on the first loop only";

    const HK_Scheduler::Task *common;
    uint8_t n;
    vehicle.get_common_scheduler_tasks(common, n);
    ASSERT_EQ(n, 11);
    // Priorities may repeat between neighbours but must not fall from one entry to the next.
    for (uint8_t i = 1; i < n; i++) {
        EXPECT_LE(common[i - 1].priority, common[i].priority) << common[i].name;
    }
    EXPECT_STREQ(common[9].name, "one_Hz_update");
}

TEST_F(VehicleTest, VehicleTasksMergeWithCommonOnes)
{
    struct Counter {
        uint32_t n = 0;
        void run() { n++; }
    } fast, slow;
    const HK_Scheduler::Task tasks[] = {
        {Functor<void>::bind<Counter, &Counter::run>(&fast), "fast", 400, 100, 3},
        {Functor<void>::bind<Counter, &Counter::run>(&slow), "slow", 10, 100, 100},
    };
    // The table is handed over before setup(), since that is when the vehicle is asked for it. The
    // array and both counters are locals that live until the last loop has run.
    vehicle.tasks = tasks;
    vehicle.num_tasks = 2;
    vehicle.setup();
    // The 11 common tasks plus the two given here.
    EXPECT_EQ(vehicle.scheduler.num_tasks(), 13);
    for (int i = 0; i < 500; i++) {
        vehicle.loop();
    }
    // A task cannot run more often than the loop: asking for 400 Hz in a 50 Hz loop gives one run
    // per loop, 500 in all. The 10 Hz task runs on every fifth loop, so 100 times.
    EXPECT_EQ(fast.n, 500U);
    EXPECT_EQ(slow.n, 100U);
}

TEST_F(VehicleTest, InternalErrorsReportedOncePerChange)
{
    vehicle.setup();
    vehicle.loop();
    // Setup may already have raised errors on this board. The baseline is taken after one loop has
    // had the chance to report them, so the counts below cover only new changes.
    const uint32_t base_mask = HK::internalerror().errors();
    const size_t base_reports = count_texts_starting("Internal Errors");
    vehicle.loop();
    EXPECT_EQ(count_texts_starting("Internal Errors"), base_reports) << "same mask, no report";

    HK_INTERNAL_ERROR(panic); // 0x20
    vehicle.loop();
    // The second loop with an unchanged mask would expose a repeated report.
    vehicle.loop();
    HK_INTERNAL_ERROR(many_deletes); // 0x8
    HK_INTERNAL_ERROR(many_deletes); // the same bit again: one change only
    vehicle.loop();
    vehicle.loop();
    const uint32_t after_first = base_mask | 0x20U;
    const uint32_t after_second = after_first | 0x8U;
    // Each comparison adds 1 only if its bit was new. From an empty base the mask goes 0, 0x20,
    // 0x28, which is two more reports; a bit already in the base adds none.
    size_t expected_reports =
        base_reports + (after_first != base_mask) + (after_second != after_first);
    EXPECT_EQ(count_texts_starting("Internal Errors"), expected_reports);
    char want[40];
    snprintf(want, sizeof(want), "Internal Errors 0x%x", unsigned(after_second));
    EXPECT_EQ(sent_texts().back().text, want);
    EXPECT_EQ(sent_texts().back().severity, HK_Vehicle::SEVERITY_CRITICAL);
    ASSERT_FALSE(log.errors.empty());
    EXPECT_EQ(log.errors.back(), std::make_pair(uint8_t(30), uint8_t(1)));
}

TEST_F(VehicleTest, DelayCallbackKeepsLinksServedDuringAThreeSecondWait)
{
    vehicle.setup();
    // Traffic from setup() is discarded so that the exact counts below belong to the delay
    // callback alone.
    services.messages.clear();
    services.link_services = 0;
    sent_texts().clear();
    // a 3 s start-up wait, slept in 5 ms steps from 6 s after boot
    for (uint64_t ms = 6000; ms <= 9000; ms += 5) {
        hal_test::set_time_us(ms * 1000);
        hal.scheduler->call_delay_cb();
    }
    // The pair is sent on the first 5 ms step that lies more than a second after the last one, so
    // the spacing is 1005 ms. A fourth pair would fall at 9.015 s, past the end of the wait.
    const std::vector<uint8_t> expected = {0, 4, 0, 4, 0, 4}; // at 6.000, 7.005, 8.010 s
    EXPECT_EQ(services.messages, expected);
    // 3000 ms holds 120 gaps of 25 ms, and the call at the very start makes 121.
    EXPECT_EQ(services.link_services, 121U) << "every 25 ms of 5 ms steps";
    EXPECT_EQ(count_texts_starting("Initialising Halvark"), 1U);
    // logging is off while the callback runs, back on after each run
    ASSERT_GE(log.enables.size(), 2U);
    EXPECT_FALSE(log.enables[0]);
    EXPECT_TRUE(log.enables.back());

    // The jump to 11.1 s makes the periodic status text due again. With a configuration error
    // pending, it carries the error at critical severity in place of the initialising notice.
    services.config_error = true;
    hal_test::set_time_us(11100 * 1000);
    hal.scheduler->call_delay_cb();
    EXPECT_EQ(sent_texts().back().text, "Config Error: fix problem then reboot");
    EXPECT_EQ(sent_texts().back().severity, HK_Vehicle::SEVERITY_CRITICAL);
}

TEST_F(VehicleTest, GCSModeChangeBlocking)
{
    const uint8_t modes[] = {0, 1, 3, 4, 5, 10, 11};
    // The parameter is a bit mask over positions in the list, not over mode numbers: 8 is 1 << 3,
    // and modes[3] is mode 4. Mode 3 sits at position 2, whose bit is clear, so it stays allowed.
    vehicle.flight_mode_GCS_block.set(8); // blocks list position 3
    struct Case {
        uint8_t mode;
        const uint8_t *list;
        uint8_t len;
        bool blocked;
    };
    const Case cases[] = {
        {4, modes, 7, true},                          // position 3
        {3, modes, 7, false},                         // position 2
        {7, modes, 7, false},                         // not in the list
        {4, nullptr, 7, false}, {4, modes, 3, false}, // beyond the given length
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vehicle.block_GCS_mode_change(c.mode, c.list, c.len), c.blocked) << int(c.mode);
    }
    uint8_t long_list[40];
    for (uint8_t i = 0; i < 40; i++) {
        long_list[i] = i;
    }
    // -1 sets all 32 bits. In this list the mode number equals its position, so mode 31 meets the
    // last bit and mode 35 has no bit to match.
    vehicle.flight_mode_GCS_block.set(-1);
    EXPECT_TRUE(vehicle.block_GCS_mode_change(31, long_list, 40));
    EXPECT_FALSE(vehicle.block_GCS_mode_change(35, long_list, 40))
        << "positions from 32 never block";
}

TEST_F(VehicleTest, CrashStateAndUnknownModes)
{
    struct Case {
        bool armed, crash, crashed;
    };
    // A crash counts only while disarmed: the recorded crash in the first case is hidden by the
    // armed state.
    const Case cases[] = {{true, true, false}, {false, true, true}, {false, false, false}};
    for (const Case &c : cases) {
        services.armed = c.armed;
        services.crash = c.crash;
        EXPECT_EQ(vehicle.is_crashed(), c.crashed);
    }
    // Mode number 2 names no mode.
    EXPECT_FALSE(vehicle.set_mode(2, ModeReason::GCS_COMMAND));
    ASSERT_FALSE(sent_texts().empty());
    EXPECT_EQ(sent_texts().back().text, "No such mode 2");
    ASSERT_FALSE(log.errors.empty());
    // The second value of the logged pair equals the refused mode number, the same 2 that the text
    // names.
    EXPECT_EQ(log.errors.back(), std::make_pair(uint8_t(10), uint8_t(2)));
}

TEST_F(VehicleTest, NavigationQueriesKnowNothingByDefault)
{
    // Starting from 7 rather than 0 shows that the level attitude checked at the end was really
    // written and not just left over.
    float a = 7.0f, b = 7.0f;
    Vector3<float> v(1, 2, 3);
    EXPECT_FALSE(vehicle.set_target_location(Location()));
    EXPECT_FALSE(vehicle.is_landing());
    EXPECT_FALSE(vehicle.is_taking_off());
    EXPECT_FALSE(vehicle.get_wp_distance_m(a));
    EXPECT_FALSE(vehicle.get_wp_bearing_deg(a));
    EXPECT_FALSE(vehicle.get_wp_crosstrack_error_m(a));
    EXPECT_FALSE(vehicle.get_pan_tilt_norm(a, b));
    EXPECT_FALSE(vehicle.get_rate_ef_targets(v));
    EXPECT_FALSE(vehicle.current_mode_requires_mission());
    vehicle.get_osd_roll_pitch_rad(a, b); // no AHRS: level
    EXPECT_EQ(a, 0.0f);
    EXPECT_EQ(b, 0.0f);
}

TEST_F(VehicleTest, RebootWaitsForStorageToReachFlash)
{
    struct Case {
        int pending_polls; // -1: never drains
        int expected_polls;
    };
    const Case cases[] = {
        {0, 1},    // nothing pending: no wait
        {7, 8},    // waits until the mirror is clean
        {-1, 301}, // bounded: 3 s of 10 ms polls, then reboots anyway
    };
    for (const Case &c : cases) {
        PendingStorage storage;
        storage.pending_polls = c.pending_polls;
        HK_HAL::get_HAL_mutable().storage = &storage;
        // One vehicle serves all three cases, so the calls of the previous round are cleared
        // before the list is compared.
        services.calls.clear();
        // Zeroing the outputs is optional and off by default in this vehicle; it is switched on so
        // that the call appears first in the expected list.
        vehicle.zero_outputs = true;
        vehicle.reboot(false);
        EXPECT_EQ(storage.polls, c.expected_polls) << c.pending_polls;
        const std::vector<std::string> expected = {"zero_rc_outputs", "notify_rebooting",
                                                   "flush_parameters"};
        // The same three calls are expected in each case, including the one where the wait for
        // storage runs out.
        EXPECT_EQ(services.calls, expected);
        // The store is local to this pass of the loop, so the global pointer is cleared before it
        // goes out of scope.
        HK_HAL::get_HAL_mutable().storage = nullptr;
    }
}

class WatchdogUtil : public hal_test::FakeUtil {
public:
    bool was_watchdog_reset() const override { return true; }
};

TEST_F(VehicleTest, WatchdogResetReport)
{
    WatchdogUtil util;
    // The report is built from the data kept from before the reset. The fields hold mostly
    // distinct values, so a swapped pair would show up in the text.
    HK_HAL::Util::PersistentData &pd = util.last_persistent_data;
    pd.scheduler_task = -3;
    pd.semaphore_line = 120;
    pd.fault_line = 7;
    pd.fault_type = 3;
    pd.fault_addr = 0x2000abcd;
    pd.fault_thd_prio = 180;
    pd.fault_lr = 0x800f00d;
    pd.fault_icsr = 5;
    pd.last_mavlink_msgid = 76;
    pd.last_mavlink_cmd = 400;
    pd.internal_errors = 0x800;
    pd.internal_error_count = 2;
    // Copies four characters and no terminator, so the X is left out and the report has to stop
    // after "Trak" by itself.
    memcpy(pd.thread_name4, "TrakX", 4);
    HK_HAL::Util *saved = HK_HAL::get_HAL_mutable().util;
    HK_HAL::get_HAL_mutable().util = &util;
    vehicle.send_watchdog_reset_statustext();
    // Restored before the first assertion: a failing ASSERT returns at once, and the global would
    // otherwise keep pointing at this local object.
    HK_HAL::get_HAL_mutable().util = saved;
    ASSERT_FALSE(sent_texts().empty());
    // The fault address and link register appear in hex, the other numbers in decimal, so the
    // error mask 0x800 reads as 2048.
    EXPECT_EQ(sent_texts().back().text, "WDG: T-3 SL120 FL7 FT3 FA2000abcd FTP180 FLR800f00d "
                                        "FICSR5 MM76 MC400 IE2048 IEC2 TN:Trak");
}

class SmallHeapUtil : public hal_test::FakeUtil {
public:
    uint32_t available_memory() override { return 12345; }
};

// After setup the free-memory query the containers use answers the board's
// figure instead of "unlimited".
TEST_F(VehicleTest, SetupInstallsTheBoardsFreeMemoryQuery)
{
    SmallHeapUtil util;
    HK_HAL::Util *saved = HK_HAL::get_HAL_mutable().util;
    HK_HAL::get_HAL_mutable().util = &util;
    // Without an installed query the answer is UINT32_MAX. Clearing it first proves that the
    // figure seen later comes from setup() and not from an earlier test.
    hk_set_available_memory_fn(nullptr);
    ASSERT_EQ(hk_available_memory(), UINT32_MAX);
    vehicle.setup();
    // Read while the small-heap board is still in place; the globals are then put back before the
    // value is checked.
    const uint32_t seen = hk_available_memory();
    HK_HAL::get_HAL_mutable().util = saved;
    hk_set_available_memory_fn(nullptr);
    EXPECT_EQ(seen, 12345u);
}

// The parameter system's start-up calls, as the board's vehicle makes them.
class ParamServices : public hk_test::NoVehicleServices {
public:
    // Unlike the recording services, these pass the calls on to the real parameter system, which
    // the restart tests need for values to be loaded and saved.
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
    bool check_var_info() override { return HK_Param::var_info_valid(); }
    void invalidate_parameter_count() override { HK_Param::invalidate_count(); }
};

// Boots the vehicle again and again over one RAM store.
// The vehicle on this fake board, which has no inertial sensor
// chips.
class NoChipsTrakon : public Trakon {
public:
    using Trakon::Trakon;

protected:
    void startup_ins_ground() override {}
    // --- barometers ---
    // Nor barometers.
    void init_baro() override {}
    void startup_baro_ground() override {}
    // --- end barometers ---
};

class ParamRestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000);
        mainloop_test::record_texts();
        // The store belongs to the fake board, not to a vehicle, and is set up once per test, so
        // its contents last from one boot() to the next.
        StorageManager::set_store(&hal_test::drivers().storage, &hal_test::drivers().console);
    }
    void TearDown() override { HK_HAL::StatusTextSink::set(nullptr); }
    // One boot: setup(), the saves it queued written, then after_setup.
    // Returns what the console showed during setup().
    std::string boot(const std::function<void(Trakon &)> &after_setup)
    {
        // Everything built here dies when boot() returns, as at a power cut. Only what reached the
        // store is there for the next boot.
        ParamServices services;
        mainloop_test::CountingSemaphore sem;
        mainloop_test::ClockSampleSource source;
        NoChipsTrakon v(services, &sem);
        v.scheduler.set_sample_source(&source);
        // Emptied just before setup() and copied right after it, so the returned text holds this
        // boot's messages and nothing from after_setup.
        hal_test::drivers().console.text.clear();
        v.setup();
        const std::string console = hal_test::drivers().console.text;
        mainloop_test::ParamStore::drain();
        after_setup(v);
        // Saves queued by after_setup are written before the vehicle is destroyed; without this
        // the next boot could miss them.
        mainloop_test::ParamStore::drain();
        return console;
    }
    static HK_Int16 &loop_rate_param()
    {
        hk_var_type type = HK_PARAM_NONE;
        HK_Param *p = HK_Param::find("SCHED_LOOP_RATE", &type);
        // The cast below is valid only for a 16-bit parameter, so the type reported by the lookup
        // is checked first.
        EXPECT_EQ(type, HK_PARAM_INT16);
        return *static_cast<HK_Int16 *>(p);
    }
};

// Searched for alone it shows that no erase was begun; with "done.\n" appended it shows that one
// was also completed.
const char ERASING[] = "Firmware change: erasing EEPROM...\n";

TEST_F(ParamRestartTest, SavedValueIsReadAfterRestart)
{
    const std::string first = boot([](Trakon &v) {
        EXPECT_EQ(v.stats._bootcount.get(), 1);
        EXPECT_EQ(v.scheduler.loop_rate_hz(), 50U);
        // The new rate is saved after this boot has taken up the default of 50 Hz, so it is the
        // second boot that has to find 400 in the store.
        loop_rate_param().set_and_save(400);
    });
    EXPECT_NE(first.find(std::string(ERASING) + "done.\n"), std::string::npos)
        << "an empty store has no format version: " << first;

    const std::string second = boot([](Trakon &v) {
        EXPECT_EQ(v.g.format_version.get(), Trakon::PARAM_FORMAT_VERSION);
        EXPECT_EQ(v.scheduler._loop_rate_hz.get(), 400);
        EXPECT_EQ(v.scheduler.loop_rate_hz(), 400U);
        EXPECT_EQ(v.stats._bootcount.get(), 2) << "the boot count carries on";
    });
    EXPECT_EQ(second.find(ERASING), std::string::npos) << second;
}

TEST_F(ParamRestartTest, OtherFormatVersionErasesStorage)
{
    (void)boot([](Trakon &v) {
        loop_rate_param().set_and_save(400);
        // Written after setup() has stored the current version, so the next boot meets a store
        // with a mismatched version and valid-looking values in it.
        v.g.format_version.set_and_save(15); // as an older firmware left it
    });
    const std::string second = boot([](Trakon &v) {
        EXPECT_EQ(v.g.format_version.get(), Trakon::PARAM_FORMAT_VERSION);
        EXPECT_EQ(v.scheduler.loop_rate_hz(), 50U) << "the old value went with the erase";
        // The count starts over at 1 because the erase took the first boot's count along with the
        // loop rate.
        EXPECT_EQ(v.stats._bootcount.get(), 1);
    });
    EXPECT_NE(second.find(std::string(ERASING) + "done.\n"), std::string::npos) << second;
    // A third boot is needed because the second would look the same if the version had not been
    // written back after the erase. A count of 2 and no erase message show that storage is now
    // kept.
    const std::string third = boot([](Trakon &v) { EXPECT_EQ(v.stats._bootcount.get(), 2); });
    EXPECT_EQ(third.find(ERASING), std::string::npos) << "the new version was saved: " << third;
}

} // namespace
