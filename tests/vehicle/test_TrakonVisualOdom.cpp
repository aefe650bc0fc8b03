// The vehicle's visual odometry on the booted board: its parameters in
// the vehicle base's table, the link's external navigation and increments
// reaching the front end, the arming refusal while it is unhealthy, and
// the auxiliary switch's yaw alignment.
#include "tests/support/NoVehicleServices.hpp"
#include "board_port/Semaphore.hpp"
#include "hal/StatusTextSink.hpp"
#include "tests/board_port/StorageFixture.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"
#include "tests/scenario/ScenarioFixture.hpp"
#include "sensors/visualodom/HK_VisualOdom_IntelT265.hpp"
#include "storage/StorageManager.hpp"
#include "vehicle/Trakon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Namespace scope is needed because the status text sink is set from a lambda without captures,
// which can only reach objects of static storage. SetUp() empties it, so texts of one test don't
// count in the next.
std::vector<std::string> vo_texts;

class ParamServices : public hk_test::NoVehicleServices {
    void setup_sketch_defaults() override { HK_Param::setup_sketch_defaults(); }
};

// The member order matters: storage is built from store_services, and vehicle from services and
// sem. Declared last, the vehicle is also destroyed first, while what it was given still exists.
struct Firmware {
    hk_test::FlashTestBoard chip;
    hk_test::TestServices store_services;
    ChibiOS::Storage storage{store_services, nullptr};
    ParamServices services;
    ChibiOS::Semaphore sem;
    Trakon vehicle{services, &sem};

    // The storage is put in place before vehicle.setup(), so that setup already finds this
    // fixture's store. The chips are declared absent first as well, since this fixture, unlike one
    // with simulated IMUs and barometers, attaches none.
    void setup()
    {
        HAL_ChibiOS::instance().storage = &storage;
        StorageManager::set_store(&storage, nullptr);
        vehicle.set_sensor_chips_absent();
        vehicle.setup();
    }
};

class TrakonVisualOdom : public board_test::BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        scenario_test::reset_peripherals();
        vo_texts.clear();
    }
    // The sink is taken out before the board goes down, so no later text lands in this test's
    // list. This also runs for the test that never sets a sink.
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        BoardFixture::TearDown();
    }
};

// Compares whole texts, not parts: "PreArm: VisOdom: not healthy" matches only if a text is
// exactly that.
bool has_text(const std::string &t)
{
    return std::find(vo_texts.begin(), vo_texts.end(), t) != vo_texts.end();
}

} // namespace

TEST_F(TrakonVisualOdom, ParametersSitInTheVehicleBaseTable)
{
    Firmware fw;
    std::vector<std::string> missing;
    // Runs on the board during boot(). Missing names are gathered here and judged after boot()
    // returns.
    vehicle.on_setup = [&] {
        fw.setup();
        hk_var_type type;
        for (const char *name :
             {"VISO_TYPE", "VISO_POS_X", "VISO_POS_Z", "VISO_ORIENT", "VISO_SCALE", "VISO_DELAY_MS",
              "VISO_VEL_M_NSE", "VISO_POS_M_NSE", "VISO_YAW_M_NSE", "VISO_QUAL_MIN"}) {
            if (HK_Param::find(name, &type) == nullptr) {
                missing.push_back(name);
            }
        }
    };
    vehicle.on_loop = [&] { fw.vehicle.loop(); };
    boot(1000000);
    EXPECT_TRUE(missing.empty()) << (missing.empty() ? "" : missing.front());
    const HK_VisualOdom &vo = fw.vehicle.visual_odom;
    EXPECT_EQ(vo._type.get(), 0);
    EXPECT_FLOAT_EQ(vo._pos_scale.get(), 1.0f);
    EXPECT_EQ(vo._delay_ms.get(), 10);
    EXPECT_FLOAT_EQ(vo._vel_noise.get(), 0.1f);
    EXPECT_FLOAT_EQ(vo._pos_noise.get(), 0.2f);
    EXPECT_FLOAT_EQ(vo._yaw_noise.get(), 0.2f);
    // The accessor must give this very object, because the link's VISION_POSITION_DELTA branch
    // finds the front end through it.
    EXPECT_EQ(HK::visualodom(), &vo);
}

TEST_F(TrakonVisualOdom, TheLinksSamplesReachTheFrontEndAndArmingWaitsForThem)
{
    Firmware fw;
    Trakon &v = fw.vehicle;
    vehicle.on_setup = [&] { fw.setup(); };
    bool unhealthy_refused = false, pose_healthy = false, healthy_passed = false;
    bool delta_healthy = false, stale_after_delta = false, aux_ok = false;
    bool aux_requested = false;
    unsigned loops = 0;
    uint32_t delta_ms = 0;
    // One scripted sequence keyed to the loop count: the refusal and the pose at 20, the delta at
    // 60, the switch at 70. Each step depends on the state the step before left behind, so their
    // order can't be changed freely.
    vehicle.on_loop = [&] {
        v.loop();
        ++loops;
        GCS_MAVLINK *link = v.gcs_front.chan(0);
        // The sink goes in only now, so texts from start-up are not collected.
        if (loops == 20) {
            HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { vo_texts.push_back(t); });
            // The type is 0 after boot, so it is set first and init() called again for the new
            // type to take effect.
            v.visual_odom._type.set(1);
            v.visual_odom.init();
            (void)v.arming.pre_arm_checks(true);
            // No sample has come in yet, so the front end must be named as the reason. The return
            // value of the checks is not used: only the text tells which check refused. Clearing
            // the list keeps this refusal out of the second look below.
            unhealthy_refused = has_text("PreArm: VisOdom: not healthy");
            vo_texts.clear();
            // A pose as a companion sends it, unknown covariance.
            float cov[21] = {NAN};
            mavlink_message_t msg;
            mavlink_msg_vision_position_estimate_pack(1, 197, &msg, 5000000, 1.0f, 2.0f, -0.5f,
                                                      0.0f, 0.0f, 0.3f, cov, 0);
            ASSERT_NE(link, nullptr);
            // The vehicle's link has no branch of its own for a pose, so this one travels through
            // the base link's handler. Health is read right after it, without another pass of the
            // main loop.
            link->handle_message(msg);
            pose_healthy = v.visual_odom.healthy();
            (void)v.arming.pre_arm_checks(true);
            // Looks for "VisOdom" anywhere in a text, so a refusal by visual odometry with other
            // wording would count too.
            healthy_passed =
                !std::any_of(vo_texts.begin(), vo_texts.end(), [](const std::string &t) {
                    return t.find("VisOdom") != std::string::npos;
                });
        }
        if (loops == 60) {
            const float ang[3] = {0.01f, 0.0f, 0.0f}, pos[3] = {0.1f, 0.0f, 0.0f};
            mavlink_message_t msg;
            mavlink_msg_vision_position_delta_pack(1, 197, &msg, 6000000, 33000, ang, pos, 90.0f);
            // Health is sampled before the delta is handed over. Only if the pose has gone stale
            // by then does the healthy reading afterwards prove that the delta itself was taken.
            stale_after_delta = !v.visual_odom.healthy();
            link->handle_message(msg);
            delta_healthy = v.visual_odom.healthy();
            delta_ms = HK_HAL::millis();
        }
        if (loops == 70) {
            // A tracking camera asked to align by the switch.
            v.visual_odom._type.set(2);
            // The backend is installed directly instead of through init(), which is also what
            // makes the static_cast on the next line valid.
            v.visual_odom.set_backend(new HK_VisualOdom_IntelT265(v.visual_odom));
            auto *t265 = static_cast<HK_VisualOdom_IntelT265 *>(v.visual_odom.backend());
            v.visual_odom.handle_pose_estimate(1, HK_HAL::millis(), 0, 0, 0, Quaternion(), 0, 0, 0,
                                               0);
            // Read after the first pose and before the switch; aux_requested needs the alignment
            // pending both here and after the call.
            const bool pending_before = t265->yaw_alignment_pending();
            aux_ok = v.rc_channels.aux_targets()->visual_odometry_align_yaw();
            aux_requested = pending_before && t265->yaw_alignment_pending();
        }
    };
    boot(3000000);
    // Fails first if boot() ended before the last step, as the flags below would then be false
    // merely for lack of loops.
    ASSERT_GE(loops, 70U);
    EXPECT_TRUE(unhealthy_refused);
    EXPECT_TRUE(pose_healthy);
    EXPECT_TRUE(healthy_passed);
    EXPECT_TRUE(stale_after_delta) << "40 loops later the pose is stale";
    EXPECT_TRUE(delta_healthy);
    EXPECT_GT(delta_ms, 0U);
    EXPECT_TRUE(aux_ok);
    EXPECT_TRUE(aux_requested);
}
