// UbloxModel: a u-blox GNSS receiver on a simulated USART, speaking the
// maker's public UBX protocol (frames B5 62, class, id, little-endian
// length, payload, 8-bit Fletcher checksum over class..payload) and the
// PUBX,41 NMEA port command.
//
// - Line: the receiver has a line rate of its own (START_BAUD, as after a
//   saved configuration). While it differs from the USART's setting
//   (UsartModel::byte_time_us), bytes in both directions arrive as seeded
//   garbage, as a real UART sees framing errors. "$PUBX,41,1,...,<baud>,..."
//   with a good checksum moves the line to that rate.
// - Configuration: polls of CFG-PRT, CFG-MSG (3-byte or, when chosen, the
//   8-byte per-port form), CFG-RATE, CFG-NAV5, CFG-SBAS, CFG-GNSS,
//   MON-VER and NAV-SVINFO are answered from a store that every set
//   changes and acknowledges; CFG-CFG is acknowledged and counted. The
//   F9 and M10 variants also hold a key-value store for CFG-VALGET /
//   CFG-VALSET (unknown keys are refused with ACK-NAK). Factory state:
//   NAV-SOL/POSLLH/STATUS/VELNED at rate 1, NAV-PVT, DOP, TIMEGPS and
//   MON-HW/HW2 at 0, dynamic model 0, measurement interval 1000 ms.
// - Navigation: at every measurement epoch (GPS time a multiple of the
//   interval) the enabled messages leave OUTPUT_DELAY_US later, from the
//   World's sensor truth at the epoch plus seeded first-order Gauss-Markov
//   position and velocity errors; hAcc, vAcc and sAcc report the errors'
//   standard deviations. Time of week and week follow the simulated UTC,
//   which starts at UTC_START_UNIX_S (GPS = UTC + LEAP_SECONDS).
// - Faults (DeviceFault, device "gps1"/"gps2"): stop (silence), nofix,
//   baud=RATE, jump=METRES (the World's GPS jump), nak=ID, ignore=ID,
//   noise=FACTOR scaling the errors (0: exact truth), and acc=H[:V:S]
//   replacing the reported hAcc (vAcc, sAcc) while the errors stay as
//   they are, as a receiver that doubts its own solution.
// - Correction input: bytes that are not UBX are cut into RTCM3 frames
//   (preamble 0xD3, 10-bit length, CRC-24Q); frames, bytes and CRC
//   failures are counted for tests.
// - Moving baseline (F9): as the pair's base, every RTCM3 message the
//   firmware enabled on UART1 (CFG-MSGOUT-RTCM_3X_TYPE..._UART1, with
//   CFG-UART1OUTPROT-RTCM3X on) leaves at its rate each epoch as one frame
//   with valid framing and CRC; as the rover, NAV-RELPOSNED leaves each
//   epoch it is enabled (CFG-MSGOUT-UBX_NAV_RELPOSNED_UART1): while base
//   frames keep arriving (one with a good CRC within the last second),
//   the baseline from the base's antenna to the rover's, given in the body
//   frame, turned by the truth attitude at the epoch, as a fixed carrier
//   solution with a valid heading; otherwise none, the reference position
//   and observations flagged missing.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/board/UsartModel.hpp"
#include "sim/devices/SensorModel.hpp"
#include "sim/world/Vec3.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class World;

class UbloxModel : public SensorModel {
public:
    enum class Variant : uint8_t { M8, F9, M10 };
    static constexpr uint32_t START_BAUD = 230400;
    // 2026-06-01 00:00:00 UTC, when the simulated board starts.
    static constexpr uint64_t UTC_START_UNIX_S = 1780272000ULL;
    static constexpr uint32_t LEAP_SECONDS = 18;
    // GPS seconds from the GPS epoch (1980-01-06) to the start.
    static constexpr uint64_t GPS_START_S = UTC_START_UNIX_S - 315964800ULL + LEAP_SECONDS;
    static constexpr uint32_t OUTPUT_DELAY_US = 40000;
    // Geoid height used for the ellipsoid altitude, m (height above the
    // ellipsoid = above mean sea level + this).
    static constexpr double GEOID_HEIGHT_M = 47.0;

    // Error model: per-axis standard deviations and correlation time.
    struct Errors {
        double sigma_h_m = 0.3;
        double sigma_v_m = 0.5;
        double sigma_vel_m_s = 0.05;
        double tau_s = 30.0;
    };

    // name: the fault device name ("gps1", "gps2"); world is borrowed (the
    // GPS jump fault sets its hook).
    UbloxModel(const char *name, Variant variant, const VirtualClockPort &clock,
               const TruthHistory &truth, World *world, uint64_t run_seed);

    // Before the run: the wire.
    void attach(UsartModel *usart);
    // Kernel context, once: the first epoch after at_us.
    void start(uint64_t at_us);
    void set_errors(const Errors &e) { _errors = e; }
    void set_line_baud(uint32_t baud) { _line_baud = baud; }
    // The moving-baseline role (F9). baseline_body_m: the rover's antenna
    // from the base's, body frame (forward, right, down), m.
    enum class Baseline : uint8_t { NONE, BASE, ROVER };
    void set_moving_baseline(Baseline role, const Vec3 &baseline_body_m = Vec3{})
    {
        _mb_role = role;
        _baseline_body_m = baseline_body_m;
    }
    // Frames sent as the base and NAV-RELPOSNED sent as the rover.
    uint32_t rtcm_frames_sent() const { return _rtcm_sent; }
    uint32_t relposned_sent() const { return _relposned_sent; }
    // CFG-MSG answers in the 8-byte per-port form.
    void set_per_port_msg_answers(bool on) { _msg8 = on; }
    // Keeps a fault for this receiver; true when kept.
    bool add_gps_fault(const DeviceFault &f);

    // Counters and state for tests and the run summary.
    uint32_t line_baud() const { return _line_baud; }
    uint32_t cfg_cfg_count() const { return _cfg_cfg_count; }
    uint32_t last_save_mask() const { return _last_save_mask; }
    uint32_t rtcm_frames() const { return _rtcm_frames; }
    uint32_t rtcm_bytes() const { return _rtcm_bytes; }
    uint32_t rtcm_crc_errors() const { return _rtcm_crc_errors; }
    uint64_t injected_bytes() const { return _injected_bytes; }
    uint8_t message_rate(uint8_t cls, uint8_t id) const;
    uint16_t measurement_interval_ms() const { return _meas_rate_ms; }
    const std::vector<uint8_t> &gnss_config() const { return _gnss; }
    uint8_t dynamic_model() const { return _nav5[2]; }
    // One line for the run summary.
    std::string summary() const;

    // CRC-24Q of RTCM 3 (poly 0x1864CFB), written from the standard.
    static uint32_t crc24q(const uint8_t *data, size_t len);

protected:
    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}

private:
    void on_tx(const uint8_t *data, size_t n);
    void rx_byte(uint8_t b);
    void rx_rtcm(uint8_t b);
    void handle_ubx(uint8_t cls, uint8_t id, const std::vector<uint8_t> &p);
    void handle_cfg(uint8_t id, const std::vector<uint8_t> &p);
    void handle_valget(const std::vector<uint8_t> &p);
    void handle_valset(const std::vector<uint8_t> &p);
    void handle_nmea(const std::string &line);
    void send(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload);
    void send_raw(const std::vector<uint8_t> &bytes);
    void ack(bool ok, uint8_t cls, uint8_t id);
    bool faulted(DeviceFault::Kind kind, uint32_t code, uint64_t now) const;
    void apply_faults(uint64_t now);
    // The accuracies the messages report: the errors' standard deviations,
    // or what an active acc fault gives in their place.
    void reported_accuracies(uint64_t now, double &h_m, double &v_m, double &s_m_s) const;
    void schedule_epoch();
    void output_epoch(uint64_t epoch_us);
    void step_errors(double dt_s);
    void output_moving_baseline(const GroundTruth &t, uint32_t itow);
    void send_rtcm(uint16_t message_number, size_t payload_len);
    bool line_matches() const;
    std::vector<uint8_t> mon_ver() const;
    std::vector<uint8_t> cfg_msg_answer(uint8_t cls, uint8_t id) const;

    Variant _variant;
    World *_world;
    UsartModel *_usart = nullptr;
    std::vector<DeviceFault> _gps_faults;
    std::vector<bool> _fired;
    Errors _errors;
    uint32_t _line_baud = START_BAUD;
    bool _msg8 = false;
    bool _started = false;
    uint64_t _epoch_count = 0;
    uint64_t _last_error_us = 0;
    double _pos_err[3] = {0, 0, 0};
    double _vel_err[3] = {0, 0, 0};

    // Configuration store.
    std::map<uint16_t, uint8_t> _rates; // class << 8 | id -> rate
    uint16_t _meas_rate_ms = 1000;
    uint16_t _nav_rate = 1;
    uint16_t _time_ref = 0;
    std::vector<uint8_t> _nav5;
    std::vector<uint8_t> _sbas;
    std::vector<uint8_t> _gnss;
    std::map<uint32_t, uint64_t> _kv;
    uint32_t _cfg_cfg_count = 0;
    uint32_t _last_save_mask = 0;

    // Receive state of the firmware's bytes.
    enum class Rx : uint8_t { IDLE, SYNC2, HEADER, PAYLOAD, NMEA };
    Rx _rx = Rx::IDLE;
    std::vector<uint8_t> _frame;
    uint16_t _frame_len = 0;
    std::string _nmea;
    std::vector<uint8_t> _rtcm;
    uint32_t _rtcm_frames = 0;
    uint32_t _rtcm_bytes = 0;
    uint32_t _rtcm_crc_errors = 0;
    uint64_t _injected_bytes = 0;
    uint64_t _last_rtcm_us = 0;
    bool _have_rtcm = false;

    // Moving baseline.
    Baseline _mb_role = Baseline::NONE;
    Vec3 _baseline_body_m;
    uint32_t _rtcm_sent = 0;
    uint32_t _relposned_sent = 0;
};

} // namespace sim
