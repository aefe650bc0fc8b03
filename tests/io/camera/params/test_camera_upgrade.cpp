// The camera's settings carried over from the older single-camera layout,
// whose settings were elements of the CAM group itself (0 trigger type, 1
// duration in tenths of a second, 2-3 servo on and off, 4 trigger
// distance, 5 relay on, 6 minimum interval in ms, 8-9 feedback pin and
// polarity): records written as an older firmware left them, then the
// start-up conversion, read back from camera 1's settings and the store.
#include "io/camera/HK_Camera.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/core/param/OldRecord.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr uint16_t CAM_KEY = 224;

// A vehicle with an output of the trigger function or without one.
struct Outputs : HK_CameraServices {
    bool trigger_output = false;
    void set_output_pwm(uint16_t, uint16_t) override {}
    void set_camera_relays(bool) override {}
    bool output_function_assigned(uint16_t function) override
    {
        return function == 10 && trigger_output;
    }
    bool location(Location &) override { return false; }
    bool relative_alt_cm(int32_t &) override { return false; }
    void attitude_cd(int16_t &r, int16_t &p, uint16_t &y) override { r = p = 0, y = 0; }
    bool gps_3d_fix() override { return false; }
    int32_t gps_alt_cm() override { return 0; }
    void gps_time(uint32_t &ms, uint16_t &week) override { ms = 0, week = 0; }
    uint64_t gps_epoch_us() override { return 0; }
    bool armed() override { return false; }
    bool should_log(uint32_t) override { return false; }
    void write_critical_block(const void *, uint16_t) override {}
};

class CameraUpgrade : public ::testing::Test {
protected:
    Outputs outputs;
    std::unique_ptr<HK_Camera> camera;
    mainloop_test::ParamStore store;

    void SetUp() override
    {
        hal_test::reset();
        camera.reset(new HK_Camera(outputs, 1));
        store.add_group("CAM", camera.get(), HK_Camera::var_info, CAM_KEY);
        store.start();
    }
    void TearDown() override
    {
        store.clear();
        camera.reset();
    }
    static bool saved(const char *name)
    {
        hk_var_type type;
        HK_Param *p = HK_Param::find(name, &type);
        mainloop_test::ParamStore::drain();
        return p != nullptr && p->configured_in_storage();
    }
    static void old_int8(uint8_t element, int8_t v)
    {
        param_test::put_old_record(CAM_KEY, HK_PARAM_INT8, element, &v);
    }
    static void old_int16(uint8_t element, int16_t v)
    {
        param_test::put_old_record(CAM_KEY, HK_PARAM_INT16, element, &v);
    }
    static void old_float(uint8_t element, float v)
    {
        param_test::put_old_record(CAM_KEY, HK_PARAM_FLOAT, element, &v);
    }
};

TEST_F(CameraUpgrade, OldTypesBecomeTheNewOnes)
{
    constexpr int NO_OLD = -100; // no record for the type
    struct Case {
        const char *what;
        int old_type;
        bool trigger_output;
        int8_t expected_type;
    };
    const Case cases[] = {
        {"servo with an output of function 10", 0, true, 1},
        {"servo without one: no camera", 0, false, 0},
        {"no type stored, the default servo, with the output", NO_OLD, true, 1},
        {"relay", 1, false, 2},
        {"the third kind", 2, true, 3},
        {"the fourth kind", 3, false, 4},
        {"a type the old layout never had stays off", 9, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.old_type != NO_OLD) {
            old_int8(HK_Camera::OLD_TRIGG_TYPE, int8_t(c.old_type));
        } else {
            old_int8(HK_Camera::OLD_RELAY_ON, 1); // some other old setting
        }
        outputs.trigger_output = c.trigger_output;
        camera->init();
        EXPECT_EQ(camera->camera_params(0).type.get(), c.expected_type);
        EXPECT_TRUE(saved("CAM1_TYPE"));
        EXPECT_EQ(camera->camera_params(1).type.get(), 0) << "camera 2 is new";
        TearDown();
        SetUp();
    }
}

TEST_F(CameraUpgrade, TimesBecomeSecondsAndTheRestIsCopied)
{
    old_int8(HK_Camera::OLD_TRIGG_TYPE, 1);
    old_int8(HK_Camera::OLD_DURATION, 3);        // 0.3 s
    old_int16(HK_Camera::OLD_MIN_INTERVAL, 750); // 0.75 s
    old_int16(HK_Camera::OLD_SERVO_ON, 1900);
    old_int16(HK_Camera::OLD_SERVO_OFF, 1000);
    old_float(HK_Camera::OLD_TRIGG_DIST, 12.5f);
    old_int8(HK_Camera::OLD_RELAY_ON, 0);
    old_int8(HK_Camera::OLD_FEEDBACK_PIN, 54);
    old_int8(HK_Camera::OLD_FEEDBACK_POL, 0);
    camera->init();
    const HK_Camera_Params &p = camera->camera_params(0);
    EXPECT_EQ(p.type.get(), 2);
    EXPECT_FLOAT_EQ(p.duration.get(), 0.3f);
    EXPECT_FLOAT_EQ(p.interval_min.get(), 0.75f);
    EXPECT_EQ(p.servo_on.get(), 1900);
    EXPECT_EQ(p.servo_off.get(), 1000);
    EXPECT_FLOAT_EQ(p.trigg_dist.get(), 12.5f);
    EXPECT_EQ(p.relay_on.get(), 0);
    EXPECT_EQ(p.feedback_pin.get(), 54);
    EXPECT_EQ(p.feedback_polarity.get(), 0);
    for (const char *name :
         {"CAM1_DURATION", "CAM1_INTRVAL_MIN", "CAM1_SERVO_ON", "CAM1_SERVO_OFF", "CAM1_TRIGG_DIST",
          "CAM1_RELAY_ON", "CAM1_FEEDBAK_PIN", "CAM1_FEEDBAK_POL"}) {
        EXPECT_TRUE(saved(name)) << name;
    }
    // The relay camera exists at once.
    EXPECT_NE(camera->backend(0), nullptr);
}

TEST_F(CameraUpgrade, NonPositiveTimesKeepTheDefaults)
{
    old_int8(HK_Camera::OLD_DURATION, 0);
    old_int16(HK_Camera::OLD_MIN_INTERVAL, -5);
    camera->init();
    EXPECT_FLOAT_EQ(camera->camera_params(0).duration.get(), 0.1f);
    EXPECT_FLOAT_EQ(camera->camera_params(0).interval_min.get(), 0.0f);
    EXPECT_FALSE(saved("CAM1_DURATION"));
    EXPECT_FALSE(saved("CAM1_INTRVAL_MIN"));
}

TEST_F(CameraUpgrade, ConvertsOnceAndNeverOverAStoredType)
{
    // A type stored under the new layout wins over the old settings.
    camera->camera_params(0).type.set(2);
    HK_Param *type = &camera->camera_params(0).type;
    type->save(true);
    mainloop_test::ParamStore::drain();
    old_int8(HK_Camera::OLD_TRIGG_TYPE, 0);
    old_int16(HK_Camera::OLD_SERVO_ON, 1900);
    outputs.trigger_output = true;
    camera->init();
    EXPECT_EQ(camera->camera_params(0).type.get(), 2);
    EXPECT_EQ(camera->camera_params(0).servo_on.get(), 1300);
}

TEST_F(CameraUpgrade, AFreshBoardKeepsItsDefaults)
{
    // No old setting at all: a type from a defaults file is left alone
    // and nothing is written.
    camera->camera_params(0).type.set(2);
    outputs.trigger_output = false;
    camera->init();
    EXPECT_EQ(camera->camera_params(0).type.get(), 2);
    EXPECT_FALSE(saved("CAM1_TYPE"));
}

} // namespace
