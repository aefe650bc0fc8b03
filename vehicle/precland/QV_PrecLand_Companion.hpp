#pragma once
// QV_PrecLand_Companion: a companion computer that sees the target and
// sends LANDING_TARGET. Two forms are taken:
// - position_valid 1: the target's position (x, y, z, m) in the body
//   frame MAV_FRAME_BODY_FRD (12) only; any other frame is ignored with
//   one "Plnd: Frame not supported " text; the distance must be above 0;
//   the line of sight is (x, y, z) / distance.
// - otherwise the angles: the line of sight is (-tan angle_x,
//   tan angle_y, 1) normalised.
// The message's distance is kept as the distance to the target. A
// message with a non-finite angle, distance or x, y, z is ignored (it
// would carry NaN into the filter and the steering).
//
// A measurement stays usable for MEAS_KEEP_MS after it arrived. Healthy
// from init(). Main thread.

#include "vehicle/precland/QV_PrecLand_Backend.hpp"

class QV_PrecLand_Services;

class QV_PrecLand_Companion final : public QV_PrecLand_Backend {
public:
    static constexpr uint32_t MEAS_KEEP_MS = 1000;
    static constexpr uint8_t FRAME_BODY_FRD = 12;

    // services: the clock and the texts; borrowed.
    explicit QV_PrecLand_Companion(QV_PrecLand_Services &services) : _services(services) {}

    void init() override;
    void update() override;
    bool get_los_body(Vector3<float> &dir_body) override;
    uint32_t los_meas_time_ms() override { return _los_meas_time_ms; }
    bool have_los_meas() override { return _have_los_meas; }
    float distance_to_target() override { return _distance_to_target; }
    void handle_msg(const mavlink_landing_target_t &packet, uint32_t time_ms) override;

private:
    QV_PrecLand_Services &_services;
    Vector3<float> _los_meas_body;
    uint32_t _los_meas_time_ms = 0;
    bool _have_los_meas = false;
    float _distance_to_target = 0.0f;
    bool _wrong_frame_reported = false;
};
