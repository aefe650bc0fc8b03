#pragma once
// HK_GpsLinks: the vehicle's side of the GPS front end's seams. The
// front end's records, events, messages and streaming records go to the
// vehicle's log; the primary receiver's fix status and satellite count
// become notification flags 1 and 2 (the LEDs and the ground station's
// status show them); the AHRS gives the attitude and rates for
// moving-baseline yaw; the armed state, console and semaphores come from
// the board.
//
// Context: the main thread (the front end's update); the log calls also
// from the GPS port threads, which the logger allows.

#include "core/logger/HK_Logger.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "sensors/gps/HK_GPSNeighbours.hpp"

class HK_GpsLinks final : public HK_GPSNeighbours {
public:
    // The log to write to and the AHRS to ask (borrowed; null: none).
    void set_logger(HK_Logger *logger) { _logger = logger; }
    void set_ahrs(const HK_AHRS *ahrs) { _ahrs = ahrs; }

    bool should_log(uint32_t mask) override;
    void write_block(const void *record, uint16_t size) override;
    void write_event(uint8_t id) override;
    void write_message(const char *text) override;
    void write_streaming_v(const char *name, const char *labels, const char *units,
                           const char *mults, const char *fmt, va_list ap) override;
    bool attitude(Matrix3<float> &body_to_ned, Vector3<float> &gyro_rad_s) override;
    void set_gps_notify(uint8_t fix_status, uint8_t num_sats) override;
    bool armed() override;
    void console_print(const char *text) override;
    HK_HAL::Semaphore *new_semaphore() override;

private:
    HK_Logger *_logger = nullptr;
    const HK_AHRS *_ahrs = nullptr;
};
