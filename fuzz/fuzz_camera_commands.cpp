// libFuzzer target: the camera trigger's outside input. Each 33-byte step
// is a camera command (id and seven float parameters) or a DIGICAM_CONTROL
// message (13 payload bytes), a hot-shoe edge, and 20 ms of the 50 Hz
// update. Nothing may trap, the picture count may only rise, and a servo
// camera's trigger output may only carry its on and off pulses.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "io/camera/HK_Camera.hpp"
#include "tests/hal/HalFakes.hpp"

namespace {

struct Vehicle : HK_CameraServices {
    void set_output_pwm(uint16_t function, uint16_t pulse_us) override
    {
        if (function == 10 && pulse_us != 1300 && pulse_us != 1100) {
            abort();
        }
    }
    void set_camera_relays(bool) override {}
    bool location(Location &loc) override
    {
        loc = here;
        return true;
    }
    bool relative_alt_cm(int32_t &alt_cm) override
    {
        alt_cm = 0;
        return true;
    }
    void attitude_cd(int16_t &r, int16_t &p, uint16_t &y) override
    {
        r = 0;
        p = 0;
        y = 0;
    }
    bool gps_3d_fix() override { return true; }
    int32_t gps_alt_cm() override { return 0; }
    void gps_time(uint32_t &week_ms, uint16_t &week) override
    {
        week_ms = 0;
        week = 0;
    }
    uint64_t gps_epoch_us() override { return 0; }
    bool armed() override { return false; }
    bool should_log(uint32_t) override { return true; }
    void write_critical_block(const void *, uint16_t size) override
    {
        if (size != HK_Camera_Backend::LOG_CAMERA_LEN) {
            abort();
        }
    }
    Location here{-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hal_test::reset();
    hal_test::set_time_us(1000000);
    Vehicle vehicle;
    HK_Camera camera(vehicle, 4096);
    camera.camera_params(0).type.set(1);
    camera.camera_params(1).type.set(2);
    camera.camera_params(0).feedback_pin.set(54);
    camera.camera_params(1).trigg_dist.set(5.0f);
    camera.init();
    uint16_t last_index[2] = {0, 0};
    for (size_t at = 0; at + 33 <= size; at += 33) {
        const uint8_t *s = data + at;
        if ((s[0] & 1) != 0) {
            uint16_t id;
            float p[7];
            memcpy(&id, s + 1, 2);
            memcpy(p, s + 3, sizeof(p) - 2); // 26 bytes: p1..p6 and half of p7
            p[6] = float(s[31]);
            (void)camera.handle_command(id, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        } else {
            mavlink_message_t msg{};
            msg.msgid = (s[0] & 2) != 0 ? 155 : s[1];
            msg.len = 13;
            memcpy(msg.payload, s + 2, 13);
            camera.handle_message(msg);
        }
        if ((s[32] & 1) != 0 && hal_test::drivers().gpio.handler) {
            hal_test::drivers().gpio.handler(54, true, uint32_t(hal_test::now_us()));
        }
        vehicle.here.offset(float(s[32] >> 1) * 0.1f, 0.0f);
        hal_test::set_time_us(hal_test::now_us() + 20000);
        camera.update();
        for (uint8_t i = 0; i < 2; i++) {
            const uint16_t index = camera.backend(i)->image_index();
            if (index < last_index[i]) {
                abort();
            }
            last_index[i] = index;
        }
    }
    return 0;
}
