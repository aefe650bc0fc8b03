/*
 * Turns ESC packets into stored status records and updates of the telemetry store.
 * handle_can_frame() passes over frames that are not extended ESC frames, decodes the rest by
 * packet number and sets the receive time only once a packet is accepted, so a refused one does
 * not count towards presence. The _have flags tell is_enabled() and temperature_cdeg() which
 * records hold received data.
 */
#include "can/HK_PiccoloCAN_ESC.hpp"

#include <cstring>

namespace {

// Indexed by slot, in the same order as the rows of _stored.
constexpr uint8_t MIN_STORED_LEN[3] = {8, 8, 5};

} // namespace

bool HK_PiccoloCAN_ESC::is_enabled() const
{
    return _have_a && !_status_a.hardware_inhibit && !_status_a.software_inhibit;
}

int16_t HK_PiccoloCAN_ESC::temperature_cdeg() const
{
    // Only what was heard counts: a FET below 0 °C before any status B
    // reads as itself, not as the 0 of a record never filled.
    int16_t deg = _have_b ? int16_t(_status_b.esc_temp_degC) : _status_c.fet_temp_degC();
    // With 40 in status B and 55 in status C the result is 5500. Without _have_c, the zeros of an
    // unfilled status C would outrank a B reading below zero.
    if (_have_b && _have_c && _status_c.fet_temp_degC() > deg) {
        deg = _status_c.fet_temp_degC();
    }
    return int16_t(deg * 100);
}

bool HK_PiccoloCAN_ESC::handle_can_frame(const HK_HAL::CANFrame &frame, uint64_t now_us)
{
    uint8_t packet = 0, type = 0, address = 0;
    if (!frame.isExtended() ||
        !Piccolo::parse_id(frame.id & HK_HAL::CANFrame::MASK_EXT_ID, packet, type, address) ||
        type != Piccolo::TYPE_ESC) {
        return false;
    }
    // Caps the length at the 8 bytes a _stored row holds; the memcpy below relies on it.
    const uint8_t len = frame.dlc > 8 ? 8 : frame.dlc;
    switch (packet) {
    case Piccolo::ESC_STATUS_A:
        if (!Piccolo::decode_esc_status_a(frame.data, len, _status_a)) {
            return false;
        }
        _have_a = true;
        update_rpm(_index, float(_status_a.rpm), 0.0f);
        break;
    case Piccolo::ESC_STATUS_B: {
        if (!Piccolo::decode_esc_status_b(frame.data, len, _status_b)) {
            return false;
        }
        // Set before temperature_cdeg() is called below, so that this packet's reading already
        // counts.
        _have_b = true;
        TelemetryData t;
        t.voltage = float(_status_b.voltage_dV) * 0.1f;
        t.current = float(_status_b.current_dA) * 0.1f;
        t.motor_temp_cdeg = int16_t(int16_t(_status_b.motor_temp_degC) * 100);
        t.temperature_cdeg = temperature_cdeg();
        update_telem_data(_index, t, TEMPERATURE | MOTOR_TEMPERATURE | VOLTAGE | CURRENT);
        break;
    }
    case Piccolo::ESC_STATUS_C: {
        if (!Piccolo::decode_esc_status_c(frame.data, len, _status_c)) {
            return false;
        }
        _have_c = true;
        TelemetryData t;
        t.temperature_cdeg = temperature_cdeg();
        update_telem_data(_index, t, TEMPERATURE);
        break;
    }
    case Piccolo::ESC_WARNINGS:
        if (!Piccolo::decode_esc_warnings(frame.data, len, _warnings)) {
            return false;
        }
        break;
    case Piccolo::ESC_ADDRESS:
    case Piccolo::ESC_FIRMWARE:
    case Piccolo::ESC_SETTINGS: {
        const uint8_t slot =
            packet == Piccolo::ESC_ADDRESS ? 0 : (packet == Piccolo::ESC_FIRMWARE ? 1 : 2);
        if (len < MIN_STORED_LEN[slot]) {
            return false;
        }
        // These packets show presence but return early, so they do not raise _new_telemetry.
        memcpy(_stored[slot], frame.data, len);
        _last_rx_us = now_us;
        return true;
    }
    default:
        return false;
    }
    _new_telemetry = true;
    _last_rx_us = now_us;
    return true;
}
