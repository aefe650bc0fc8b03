// The real vehicle base on the booted board: the vehicle's setup()
// and loop() run on the kernel stand-in with the board's inertial sensor
// chips, which pace the loop.
#include "tests/support/NoVehicleServices.hpp"
#include "board_port/Semaphore.hpp"
#include "core/control/HK_ControlSupport.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/StatusTextSink.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "tests/support/ImuChips.hpp"
// --- barometers ---
#include "tests/support/BaroChips.hpp"
// --- end barometers ---
#include "storage/StorageManager.hpp"
#include "sensors/imu/HK_AccelCal.hpp"
#include "vehicle/Trakon.hpp"

#include "sim/board/ImageFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> texts;

class NoServices : public hk_test::NoVehicleServices {};

// The parameter system's start-up call, as the simulator's vehicle makes it.
class ParamServices : public hk_test::NoVehicleServices {
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
};

// A blank chip's flash and the storage driver over it, for the vehicle's
// parameters.
struct BlankStore {
    hk_test::FlashTestBoard chip;
    hk_test::TestServices services;
    ChibiOS::Storage storage{services, nullptr};
};

// The vehicle with vehicle services S over a blank store that
// setup() makes the board's, as the parameters need it before they load.
template <typename S> struct OnBlankStore {
    BlankStore blank;
    S services;
    ChibiOS::Semaphore sem;
    Trakon vehicle{services, &sem};

    // In the board's setup callback.
    void setup()
    {
        HAL_ChibiOS::instance().storage = &blank.storage;
        StorageManager::set_store(&blank.storage, nullptr);
        vehicle.setup();
    }
};

class TrakonBoot : public board_test::BoardFixture {
protected:
    std::unique_ptr<sim::SpiBuses> spi_buses;
    std::unique_ptr<hk_test::ImuChips> imu_chips;
    // --- barometers ---
    std::unique_ptr<hk_test::BaroChips> baro_chips;
    // --- end barometers ---

    void SetUp() override
    {
        BoardFixture::SetUp();
        scenario_test::reset_peripherals();
        spi_buses.reset(new sim::SpiBuses());
        imu_chips.reset(new hk_test::ImuChips(*spi_buses));
        // --- barometers ---
        baro_chips.reset(new hk_test::BaroChips(*spi_buses, *imu_chips));
        // --- end barometers ---
        texts.clear();
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { texts.push_back(t); });
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        // --- barometers ---
        baro_chips.reset();
        // --- end barometers ---
        imu_chips.reset();
        spi_buses.reset();
        BoardFixture::TearDown();
    }
};

TEST_F(TrakonBoot, BootsAndRunsTheLoopAtFiftyHertz)
{
    // The vehicle loads its parameters at start-up: a blank chip's store
    // for them.
    OnBlankStore<NoServices> board_firmware;
    Trakon &firmware = board_firmware.vehicle;
    vehicle.on_setup = [&] { board_firmware.setup(); };
    uint32_t board_ms = 0;
    uint32_t control_ms = 0;
    vehicle.on_loop = [&] {
        firmware.loop();
        board_ms = HK_HAL::millis();
        control_ms = HK_ControlSupport::millis();
    };
    // 13.8 s of virtual time: the first boot spends about 1 s erasing the
    // blank chip's store (no format version yet), 1.5 s calibrating the
    // barometers (ten settling rounds and five samples, 100 ms apart) and
    // 0.8 s calibrating the gyros (two passes of 50 samples 5 ms apart,
    // after five warm-up samples), then 10.5 s as before.
    boot(13800000);
    EXPECT_EQ(control_ms, board_ms) << "the controllers' clock is the board's";
    EXPECT_GT(board_ms, 10000U);

    EXPECT_NE(console.text.find("\n\nInit Halvtrak V4.5.7 ("), std::string::npos) << console.text;
    EXPECT_NE(console.text.find("\n\nFree RAM: "), std::string::npos);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Halvark Ready"), 1);
    // about 10 s of loops at 50 Hz after start-up
    EXPECT_EQ(firmware.one_hz_ticks(), 10U);
    EXPECT_NEAR(double(firmware.scheduler.tick_counter32()), 525.0, 5.0);
    EXPECT_NEAR(firmware.scheduler.perf_info.get_filtered_loop_rate_hz(), 50.0f, 1.0f);
    EXPECT_EQ(firmware.stats._bootcount.get(), 1);
    // The BMI270 came up at the first attempt: one soft reset, and one
    // FIFO flush from start(), each command sent once (CMD reads 0, so a
    // verified write would repeat it).
    EXPECT_EQ(imu_chips->bmi270.soft_resets(), 1u);
    EXPECT_EQ(imu_chips->bmi270.commands(), 2u);
}

TEST_F(TrakonBoot, OnATurntableBothImusIntegrateTheTurn)
{
    OnBlankStore<NoServices> board_firmware;
    Trakon &firmware = board_firmware.vehicle;
    vehicle.on_setup = [&] {
        EXPECT_TRUE(imu_chips->start_physics());
        board_firmware.setup();
    };
    // Delta angles summed over 1 s of loops, once the filters settled.
    double angle[2] = {0.0, 0.0};
    double time_s[2] = {0.0, 0.0};
    uint32_t start_ms = 0;
    uint32_t turning_ms = 0;
    vehicle.on_loop = [&] {
        if (turning_ms == 0) {
            // 90 °/s about the body's z axis, once the gyros are calibrated
            // (at rest, as the start-up asks).
            turning_ms = HK_HAL::millis();
            EXPECT_TRUE(imu_chips->world.set_turntable(0.0, 0.0, M_PI / 2.0));
        }
        firmware.loop();
        const uint32_t now = HK_HAL::millis();
        if (start_ms == 0 && now > turning_ms + 1000) {
            start_ms = now;
            return;
        }
        if (start_ms == 0 || now - start_ms > 1000) {
            return;
        }
        for (uint8_t i = 0; i < 2; i++) {
            Vector3f da;
            float dt = 0.0f;
            if (firmware.ins.get_delta_angle(i, da, dt)) {
                angle[i] += double(da.z);
                time_s[i] += double(dt);
            }
        }
    };
    boot(5500000);
    ASSERT_NE(start_ms, 0u);
    for (int i = 0; i < 2; i++) {
        EXPECT_NEAR(angle[i], M_PI / 2.0 * time_s[i], 0.01) << "instance " << i;
        EXPECT_NEAR(time_s[i], 1.0, 0.03) << "instance " << i;
    }
}

TEST_F(TrakonBoot, LogSeesEveryParameterOnceWithItsValue)
{
    OnBlankStore<ParamServices> board_firmware;
    Trakon &firmware = board_firmware.vehicle;
    static const char DEFAULTS[] = "LOG_DISARMED 1\nLOG_FILE_MB_FREE 10\n";
    // The board reads its defaults from the image's "defaults.parm".
    sim::ImageFile defaults_file;
    ASSERT_TRUE(defaults_file.install("defaults.parm", DEFAULTS));
    std::vector<std::string> names;
    std::map<std::string, float> values;
    uint16_t count = 0;
    vehicle.on_setup = [&] {
        board_firmware.setup();
        HK_LoggerServices::ParamEntry e{};
        for (bool more = firmware.log_services.param_first(e); more;
             more = firmware.log_services.param_next(e)) {
            names.emplace_back(e.name);
            values[e.name] = e.value;
        }
        count = HK_Param::count_parameters();
    };
    // Set-up ends after the store's erase and the barometers' and gyros'
    // calibrations (about 3.3 s).
    boot(4000000);

    EXPECT_EQ(names.size(), size_t(count));
    EXPECT_EQ(values.size(), names.size()) << "a name came twice";
    EXPECT_EQ(names.front(), "FORMAT_VERSION");
    EXPECT_EQ(values["LOG_DISARMED"], 1.0f) << "the defaults text applies";
    EXPECT_EQ(values["LOG_FILE_MB_FREE"], 10.0f);
    EXPECT_EQ(values["LOG_BITMASK"], 65535.0f);
    EXPECT_EQ(values["LOG_MAX_FILES"], 500.0f);
    EXPECT_EQ(values.count("STAT_BOOTCNT"), 1U);
    EXPECT_EQ(values.count("SCHED_LOOP_RATE"), 1U);
    EXPECT_EQ(values["BRD_OPTIONS"], 1.0f) << "the board configuration's group";
    EXPECT_EQ(values.count("BRD_RTC_TYPES"), 1U);
}

// "@SYS/tasks.txt": the first read only switches the task statistics on;
// once the scheduler's next 10 s report has run, a read lists every task.
TEST_F(TrakonBoot, TaskReportListsTheTasksOnceStatisticsRun)
{
    OnBlankStore<ParamServices> board_firmware;
    Trakon &firmware = board_firmware.vehicle;
    std::string first;
    std::string later;
    const auto read_tasks = [] {
        std::string text;
        const int fd = HK::FS().open("@SYS/tasks.txt", O_RDONLY);
        char buf[256];
        int32_t n;
        while (fd >= 0 && (n = HK::FS().read(fd, buf, sizeof(buf))) > 0) {
            text.append(buf, size_t(n));
        }
        if (fd >= 0) {
            HK::FS().close(fd);
        }
        return text;
    };
    vehicle.on_setup = [&] {
        board_firmware.setup();
        first = read_tasks();
    };
    vehicle.on_loop = [&] {
        firmware.loop();
        // 1.5 s later than before the barometers' calibration joined set-up.
        if (later.empty() && HK_HAL::millis() > 14500) {
            later = read_tasks();
        }
    };
    boot(15500000);

    EXPECT_EQ(first, "TasksV2\n");
    EXPECT_EQ(later.rfind("TasksV2\n", 0), 0U) << later;
    for (const char *task : {"periodic_tasks", "update_logging", "one_Hz_update"}) {
        EXPECT_NE(later.find(task), std::string::npos) << task << " missing in\n" << later;
    }
}

TEST_F(TrakonBoot, RebootKeepsChangesMadeJustBeforeIt)
{
    // 400 changed lines (3200 bytes), as after a mission upload: about
    // 400 ms of the storage thread's one line per ms, more than the 200 ms
    // the reboot sleeps anyway.
    BlankStore blank;
    ChibiOS::Storage &storage = blank.storage;
    std::vector<uint8_t> changed(3200);
    for (size_t i = 0; i < changed.size(); i++) {
        changed[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    NoServices services;
    ChibiOS::Semaphore sem;
    Trakon firmware(services, &sem);
    bool flushed_before_reset = false;
    vehicle.on_setup = [&] {
        board().storage = &storage;
        firmware.setup();
        storage.write_block(0, changed.data(), changed.size());
        ASSERT_TRUE(storage.flush_pending());
        chip.set_reset_handler([&](sim::ChipModel::ResetKind kind) {
            resets.push_back(kind);
            flushed_before_reset = !storage.flush_pending();
            HK_HostKernel::request_stop();
        });
        firmware.reboot(false);
    };
    boot(20000000);
    ASSERT_EQ(resets.size(), 1U) << "the reboot resets the chip";
    EXPECT_TRUE(flushed_before_reset) << "every changed line reached flash first";

    // The next boot reads the changes back from flash.
    std::vector<uint8_t> read_back(changed.size());
    hk_test::on_board([&] {
        ChibiOS::Storage again(blank.services, nullptr);
        again.read_block(read_back.data(), 0, read_back.size());
    });
    EXPECT_EQ(read_back, changed);
}

} // namespace

namespace {

// The station's side of the six-position calibration: it records what the
// vehicle asks, and the test holds the vehicle in each pose it asks for.
struct PoseStation : HK_AccelCalLink {
    std::vector<std::string> texts;
    std::vector<std::pair<uint32_t, uint32_t>> requests; // position, ms
    void send_text_critical(const char *text) override { texts.push_back(text); }
    void send_accelcal_vehicle_position(uint32_t position) override
    {
        requests.push_back({position, HK_HAL::millis()});
    }
};

} // namespace

// The six-position calibration through the simulated chips: both chips
// ideal but for an accelerometer bias and scale error of their own, the
// turntable holding the body in each pose the vehicle asks for, the
// station confirming it a second later. The results come out in the
// board's axes: the ICM-42688 is square, the BMI270's axes are the
// board's (-y, -x, -z) (its mounting, roll 180 and yaw 270), so its chip
// y bias is the board's x offset with the sign changed and its x and y
// scale errors swap.
TEST_F(TrakonBoot, SixPositionCalibrationOnTheTurntable)
{
    OnBlankStore<NoServices> board_firmware;
    Trakon &firmware = board_firmware.vehicle;
    const sim::Vec3 bias[2] = {{0.3, -0.2, 0.4}, {-0.25, 0.15, -0.35}}; // chip axes, m/s²
    const sim::Vec3 scale_error[2] = {{0.02, -0.01, 0.015}, {-0.02, 0.01, 0.005}};
    vehicle.on_setup = [&] {
        EXPECT_TRUE(imu_chips->start_physics());
        sim::ImuModel *chips[2] = {&imu_chips->bmi270, &imu_chips->icm42688};
        for (int i = 0; i < 2; i++) {
            chips[i]->set_ideal();
            sim::AxisErrors e;
            e.bias = bias[i];
            e.scale_error = scale_error[i];
            chips[i]->set_accel_errors(e);
        }
        board_firmware.setup();
    };
    // Body roll and pitch of poses 1..6: level, left side, right side,
    // nose down, nose up, back.
    const double POSE[6][2] = {{0, 0},         {-M_PI / 2, 0}, {M_PI / 2, 0},
                               {0, -M_PI / 2}, {0, M_PI / 2},  {M_PI, 0}};
    PoseStation station;
    uint32_t loops = 0;
    uint32_t asked = 0;      // the pose being held
    uint32_t confirm_ms = 0; // when to confirm it
    vehicle.on_loop = [&] {
        firmware.loop();
        if (loops++ == 0) {
            firmware.ins.acal_init();
            firmware.ins.get_acal()->start(&station);
        }
        if (loops % 5 == 0) {
            firmware.ins.acal_update(); // the vehicle's 10 Hz task
        }
        if (!station.requests.empty()) {
            const uint32_t p = station.requests.back().first;
            if (p >= 1 && p <= 6 && p != asked) {
                asked = p;
                EXPECT_TRUE(imu_chips->world.set_turntable(POSE[p - 1][0], POSE[p - 1][1], 0.0));
                confirm_ms = HK_HAL::millis() + 1000;
            }
        }
        if (confirm_ms != 0 && HK_HAL::millis() >= confirm_ms) {
            confirm_ms = 0;
            EXPECT_TRUE(firmware.ins.get_acal()->gcs_vehicle_position(float(asked)));
        }
    };
    boot(20000000);

    std::vector<uint32_t> poses;
    std::vector<uint32_t> success_ms;
    for (const auto &r : station.requests) {
        if (r.first == HK_AccelCal::POSITION_SUCCESS) {
            success_ms.push_back(r.second);
        } else if (poses.empty() || poses.back() != r.first) {
            poses.push_back(r.first);
        }
    }
    EXPECT_EQ(poses, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_NE(std::find(station.texts.begin(), station.texts.end(), "Calibration successful"),
              station.texts.end());
    ASSERT_GE(success_ms.size(), 2u) << "the outcome repeats";
    EXPECT_NEAR(double(success_ms[1] - success_ms[0]), 1000.0, 150.0);

    // Board axes of each chip's errors.
    const sim::Vec3 board_bias[2] = {{-bias[0].y, -bias[0].x, -bias[0].z}, bias[1]};
    const sim::Vec3 board_scale[2] = {
        {1 + scale_error[0].y, 1 + scale_error[0].x, 1 + scale_error[0].z},
        {1 + scale_error[1].x, 1 + scale_error[1].y, 1 + scale_error[1].z}};
    for (uint8_t i = 0; i < 2; i++) {
        SCOPED_TRACE(int(i));
        const Vector3f &ofs = firmware.ins.get_accel_offsets(i);
        const Vector3f &scl = firmware.ins.get_accel_scale(i);
        EXPECT_NEAR(double(ofs.x), board_bias[i].x, 0.02);
        EXPECT_NEAR(double(ofs.y), board_bias[i].y, 0.02);
        EXPECT_NEAR(double(ofs.z), board_bias[i].z, 0.02);
        EXPECT_NEAR(double(scl.x), 1.0 / board_scale[i].x, 0.002);
        EXPECT_NEAR(double(scl.y), 1.0 / board_scale[i].y, 0.002);
        EXPECT_NEAR(double(scl.z), 1.0 / board_scale[i].z, 0.002);
    }
}
