/*
 * Runs the serial thread shared by the FrSky protocols and converts vehicle state into the split
 * integers they send. Once init_serial_port() has started the thread, it opens the port and then
 * calls the derived class's send() in an endless loop. The calc functions take a fresh snapshot of
 * the state and leave their results in members, so a sender must call them before it reads the
 * accessors.
 */
#include "gcs/frsky/HK_Frsky_Backend.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/Scheduler.hpp"

#include <cmath>
#include <cstdlib>

namespace {
constexpr uint32_t THREAD_STACK_BYTES = 1024;
constexpr int8_t THREAD_PRIORITY_OFFSET = 1;
} // namespace

HK_Frsky_Backend::HK_Frsky_Backend(HK_HAL::UARTDriver *port, HK_RCTelemetryState &state)
    : _port(port), _state(state)
{
}

bool HK_Frsky_Backend::init_serial_port()
{
    // Both pointers are checked here because loop() uses them without a test.
    if (_port == nullptr || hal.scheduler == nullptr) {
        return false;
    }
    _port->set_flow_control(HK_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
    return hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&HK_Frsky_Backend::loop, void), "FrSky",
                                        THREAD_STACK_BYTES, HK_HAL::Scheduler::PRIORITY_RCIN,
                                        THREAD_PRIORITY_OFFSET);
}

void HK_Frsky_Backend::loop()
{
    _port->begin(initial_baud());
    for (;;) {
        hal.scheduler->delay(1);
        send();
    }
}

void HK_Frsky_Backend::calc_nav_alt()
{
    const HK_RCTelemetryState::Nav n = _state.nav();
    _vario_cm_s = int32_t(lroundf(n.climb_m_s * 100.0f));
    const float rel_m = n.has_location && n.has_rel_alt ? n.rel_alt_m : 0.0f;
    const int32_t rel_cm = int32_t(lroundf(rel_m * 100.0f));
    // Whole metres travel as two's complement and the centimetres as a magnitude: -12.34 m becomes
    // 65524 and 34.
    _alt_nav_meters = uint16_t(int16_t(rel_cm / 100));
    _alt_nav_cm = uint16_t(abs(rel_cm % 100));
}

void HK_Frsky_Backend::to_ddmm(int32_t value_e7, uint16_t &dddmm, uint16_t &mmmm)
{
    // Degrees times 100 plus minutes: 35.5 degrees is 3530.0000.
    const float deg = float(labs(long(value_e7))) * 1.0e-7f;
    const uint8_t whole = uint8_t(uint32_t(deg));
    const float ddmm = float(whole) * 100.0f + (deg - float(uint32_t(deg))) * 60.0f;
    dddmm = uint16_t(ddmm);
    // The digits after the point, in ten-thousandths of a minute: 3530.25 gives 3530 and 2500.
    mmmm = uint16_t((ddmm - float(dddmm)) * 10000.0f);
}

void HK_Frsky_Backend::calc_gps_position()
{
    const HK_RCTelemetryState::Nav n = _state.nav();
    if (n.has_location) {
        to_ddmm(n.lat_e7, _latdddmm, _latmmmm);
        // to_ddmm() drops the sign, so the hemisphere letter has to carry it.
        _lat_ns = n.lat_e7 < 0 ? 'S' : 'N';
        to_ddmm(n.lon_e7, _londddmm, _lonmmmm);
        _lon_ew = n.lon_e7 < 0 ? 'W' : 'E';
        _alt_gps_meters = uint16_t(int16_t(n.alt_cm / 100));
        _alt_gps_cm = uint16_t(abs(int(n.alt_cm % 100)));
        const float speed = n.ground_speed_m_s > 0.0f ? n.ground_speed_m_s : 0.0f;
        _speed_in_meter = int16_t(speed > 32767.0f ? 32767.0f : speed);
        _speed_in_centimeter = uint16_t(uint32_t(speed * 100.0f) % 100);
    } else {
        // Without a location the numbers are zeroed, while the hemisphere letters keep their last
        // values.
        _latdddmm = _latmmmm = _londddmm = _lonmmmm = 0;
        _alt_gps_meters = _alt_gps_cm = 0;
        _speed_in_meter = 0;
        _speed_in_centimeter = 0;
    }
    _yaw_deg = uint16_t((n.yaw_cd / 100) % 360);
}
