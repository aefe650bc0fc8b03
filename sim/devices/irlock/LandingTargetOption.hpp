// LandingTargetOption: a dock in the simulated world and the camera on the
// vehicle that looks for its beacon, as halvark-sim's
// --landing-target N,E[,KEY=VALUE...] gives them:
//
//   N,E          the beacon, metres north and east of home, on the ground
//   cam=forward|back|down
//                where the camera faces (default forward): the firmware's
//                PLND_ORIENT 0, 4 and 25
//   campos=X:Y:Z the camera in the body frame, m (default 0:0:0)
//   port=N       the serial port the camera's companion computer sends
//                LANDING_TARGET on (0..3, default 2); port=none: no
//                companion
//   form=position|angles
//                what it sends (default position: x, y, z and distance in
//                the sensor frame; angles: angle_x, angle_y and distance)
//   frame=N      the MAV_FRAME it names (default 12, body FRD)
//   drop=P       the share of frames lost (0..0.9, default 0.02)
//   irlock=BUS   also an IR-LOCK camera at 0x54 on I2C bus BUS (0 or 1),
//                in the same place
//
// Both cameras see the beacon within FOV_DEG of their boresight and nearer
// than RANGE_M.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct LandingTargetOption {
    enum class Camera : uint8_t { FORWARD, BACK, DOWN };
    enum class Form : uint8_t { POSITION, ANGLES };
    static constexpr double FOV_DEG = 30.0;
    static constexpr double RANGE_M = 15.0;

    double north_m = 0.0;
    double east_m = 0.0;
    Camera camera = Camera::FORWARD;
    double cam_pos_m[3] = {0.0, 0.0, 0.0};
    int port = 2; // -1: no companion
    Form form = Form::POSITION;
    uint8_t frame = 12;
    double drop = 0.02;
    int irlock_bus = -1; // -1: no IR-LOCK camera
};

// Parses the option's value; false with a message naming the bad part.
[[nodiscard]] bool parse_landing_target(const char *text, LandingTargetOption &out,
                                        std::string &error);

} // namespace sim
