// The simulated DroneCAN GNSS receiver (--can gnss@dna, --can gnss:N):
// Fix2 at 5 Hz from the world's sensor truth plus seeded first-order
// Gauss-Markov position and velocity errors (the serial receiver model's
// defaults), with the six covariance values of those errors' variances,
// UTC time stamps (the simulated clock from the same start as the serial
// receiver, 18 leap seconds), Auxiliary (HDOP, VDOP) and halvark.gnss
// Status (healthy, logging and ready bits) at 1 Hz. RTCMStream bytes sent
// to it are counted.
//
// Faults beyond the base's: nan and inf put the fault's value in the
// velocity and covariance fields; nofix reports status 0.
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"

namespace sim {

class GnssPeer : public DroneCANPeer {
public:
    static constexpr uint64_t FIX_PERIOD_US = 200000;
    static constexpr uint64_t AUX_PERIOD_US = 1000000;
    static constexpr double SIGMA_H_M = 0.3;
    static constexpr double SIGMA_V_M = 0.5;
    static constexpr double SIGMA_VEL_M_S = 0.05;
    static constexpr double TAU_S = 30.0;
    static constexpr float HDOP = 0.8f;
    static constexpr float VDOP = 1.2f;
    static constexpr uint8_t SATS = 16;

    GnssPeer(const CanPeerContext &context, uint8_t address);

    uint32_t rtcm_bytes() const { return _rtcm_bytes; }

protected:
    void on_running(uint64_t now_us) override;
    bool wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const override;
    void on_transfer(const dronecan::Transfer &t, uint64_t now_us) override;

private:
    void send_fix();
    void send_aux_and_status();

    double _pos_err[3] = {0, 0, 0};
    double _vel_err[3] = {0, 0, 0};
    uint64_t _last_error_us = 0;
    uint32_t _rtcm_bytes = 0;
};

} // namespace sim
