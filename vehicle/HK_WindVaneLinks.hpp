#pragma once
// HK_WindVaneLinks: the vehicle's side of the wind vane's seams: the
// AHRS's yaw and horizontal velocity, the HAL's soft-armed flag and the
// normalised input of the RC channel given auxiliary function 97.
//
// Borrows the vehicle (it outlives the links). Context: main thread.

#include "sensors/windvane/HK_WindVaneNeighbours.hpp"

#include <cstdint>

class Trakon;

class HK_WindVaneLinks final : public HK_WindVaneNeighbours {
public:
    // The auxiliary function of the wind vane's direction offset.
    static constexpr uint16_t AUX_WINDVANE_DIR_OFFSET = 97;

    explicit HK_WindVaneLinks(Trakon &vehicle) : _v(vehicle) {}
    float yaw_rad() const override;
    bool velocity_ne(float &north_m_s, float &east_m_s) const override;
    bool armed() const override;
    bool direction_offset_input(float &norm) const override;

private:
    Trakon &_v;
};
