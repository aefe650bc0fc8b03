/*
 * Tracks a pack's charge by integrating the current it is given, and derives its voltage from that
 * charge, the load and the faults set. step is the one place where charge is consumed; the voltage
 * is computed afresh on each call.
 */
#include "sim/devices/battery/BatteryPack.hpp"

namespace sim {

namespace {

struct OcvPoint {
    double soc;
    double volts;
};
const OcvPoint OCV_TABLE[] = {
    {0.00, 3.30}, {0.05, 3.50}, {0.10, 3.60}, {0.20, 3.70}, {0.30, 3.75}, {0.40, 3.79},
    {0.50, 3.83}, {0.60, 3.87}, {0.70, 3.92}, {0.80, 3.98}, {0.90, 4.08}, {1.00, 4.20},
};
constexpr unsigned OCV_POINTS = sizeof(OCV_TABLE) / sizeof(OCV_TABLE[0]);

double clamp01(double x)
{
    return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
}

} // namespace

BatteryPack::BatteryPack(const Config &config) : _config(config), _soc(clamp01(config.initial_soc))
{
}

double BatteryPack::cell_ocv(double soc)
{
    soc = clamp01(soc);
    for (unsigned i = 1; i < OCV_POINTS; i++) {
        // The first point at or above soc closes the segment: 0.25 lies between 3.70 and 3.75 V
        // and gives 3.725 V.
        if (soc <= OCV_TABLE[i].soc) {
            const OcvPoint &a = OCV_TABLE[i - 1];
            const OcvPoint &b = OCV_TABLE[i];
            return a.volts + (b.volts - a.volts) * (soc - a.soc) / (b.soc - a.soc);
        }
    }
    return OCV_TABLE[OCV_POINTS - 1].volts;
}

double BatteryPack::open_circuit_voltage() const
{
    return double(_config.cells) * cell_ocv(_soc);
}

double BatteryPack::terminal_voltage() const
{
    if (_disconnected) {
        return 0.0;
    }
    return open_circuit_voltage() - _current_a * (_config.resistance_ohm + _sag_ohm) + _offset_v;
}

void BatteryPack::set_soc(double soc)
{
    _soc = clamp01(soc);
}

void BatteryPack::step(double current_a, double dt_s)
{
    if (_disconnected || dt_s <= 0.0) {
        _current_a = _disconnected ? 0.0 : current_a;
        return;
    }
    _current_a = current_a;
    // 1 A for 3.6 s is 1 mAh.
    const double mah = current_a * dt_s / 3.6;
    _consumed_mah += mah;
    // Needs _current_a already set, as terminal_voltage reads it, and uses the charge from before
    // this step.
    _consumed_wh += terminal_voltage() * current_a * dt_s / 3600.0;
    if (_config.capacity_mah > 0.0) {
        _soc = clamp01(_soc - mah / _config.capacity_mah);
    }
}

} // namespace sim
