#pragma once
// TrakonFenceServices: the fence's neighbours on the vehicle: the clock,
// status texts, the AHRS's origin, home and position, the EV records and
// the fence's FNCE records in the log, and the links' FENCE_STATUS.
//
// Owned by the vehicle (borrowed reference, the vehicle outlives it).
// Main thread.

#include "vehicle/fence/QV_FenceServices.hpp"

class Trakon;

class TrakonFenceServices : public QV_FenceServices {
public:
    explicit TrakonFenceServices(Trakon &vehicle) : _v(vehicle) {}

    uint32_t now_ms() const override;
    void send_text(uint8_t severity, const char *text) override;
    bool get_origin(Location &origin) const override;
    bool get_home(Location &home) const override;
    bool get_location(Location &loc) const override;
    bool get_relative_position_NED_home(Vector3<float> &ned_m) const override;
    void log_event(uint8_t id) override;
    void log_fence() override;
    void request_fence_status() override;

private:
    Trakon &_v;
};
