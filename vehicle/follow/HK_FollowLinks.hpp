#pragma once
// HK_FollowLinks: the vehicle's side of HK_Follow's seams: the HAL's
// clock, the link's system id, the estimate's position, the status texts
// and the FOLL record.
//
// Borrows the vehicle (it outlives the links). Main thread.

#include "vehicle/follow/HK_Follow.hpp"

class Trakon;

class HK_FollowLinks final : public HK_Follow_Services {
public:
    explicit HK_FollowLinks(Trakon &vehicle) : _v(vehicle) {}
    uint32_t millis() override;
    uint8_t own_sysid() override;
    bool vehicle_location(Location &loc) override;
    void send_text(uint8_t severity, const char *text) override;
    void write_log(const Location &received, const Vector3<float> &velocity_ned,
                   const Location &projected) override;

private:
    Trakon &_v;
};
