// RcReceiver: a scripted transmitter and receiver on the simulated board.
// Every frame period it takes the script's stick and switch positions at
// that virtual time, encodes one frame (RcEncoder) and puts it on its wire:
//
// - the RC input pin PB5: the line levels as kernel events at exact
//   virtual times, idle and data levels in the receiver's own polarity
//   (SBUS and FastSBUS inverted), PPM as marks and spaces;
// - a USART of port 1..3: the frame's bytes reach the USART model when
//   the USART is set to the receiver's line (the same byte time at its
//   baud and framing, and not inverted, as this board has no inversion
//   pins); at any other setting the USART reads nothing of them. The
//   settings the firmware chose are recorded (configs()).
//
// A GHST receiver sends link statistics (type 0x13, the scripted RF mode)
// in every fifth frame slot instead of channels, and records the reply
// after each frame as the others do.
//
// Replies: an FPort or FPort2 receiver on a USART follows each control
// frame with a data poll (FPort2: type 0x1B), and the SRXL2 master's packets offer handshake and
// telemetry slots; the receiver records what the firmware sends back on the line (a half-duplex
// wire), with its delay after the poll's last byte; replies() lists them and print_replies() writes
// the first few on standard output.
//
// FPort telemetry: the script's MAVlite requests go up as downlink frames
// of primitive 0x30 in the poll's place, one packet a frame slot; each
// reply is checked and decoded (FportTelemetryReader), MAVlite packets
// (frame 0x32, each sent twice) are joined into messages, and the
// telemetry log lists them. Scripted poll faults spoil, cut or leave out
// data polls; a reply to a poll that was not sent whole and sound is
// flagged.
//
// Faults from the script: failsafe marking, silence, bad checksums, start
// bytes and lengths, truncated and over-long frames, a frame starting
// inside another's data, noise bytes after each frame, spikes on the pin,
// a restart at another baud rate (frames_sent() counts only frames sent
// whole and sound, each after its gap).
// Kernel context only; the same script gives the same levels and bytes at
// the same virtual times.
#pragma once

#include "platform/stm32/Pal.hpp"
#include "sim/board/UsartModel.hpp"
#include "sim/devices/rc/MavliteStream.hpp"
#include "sim/devices/rc/RcEncoder.hpp"
#include "sim/devices/rc/RcScript.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class RcReceiver {
public:
    struct PortConfig {
        uint64_t at_us;
        uint32_t byte_time_us;
    };

    // usart: the port's model for a serial wire (borrowed), null for the pin.
    RcReceiver(const RcScript &script, UsartModel *usart);
    ~RcReceiver();
    RcReceiver(const RcReceiver &) = delete;
    RcReceiver &operator=(const RcReceiver &) = delete;

    // Starts sending at virtual time start_us.
    void start(uint64_t start_us);
    uint32_t frames_sent() const { return _frames; }
    // Frames sent with a fault (spoiled, cut, run on or started inside
    // another), out of frames_sent().
    uint32_t frames_spoiled() const { return _spoiled; }
    // "rc frames: N sent, M spoiled".
    void print_frames() const;
    const std::vector<PortConfig> &configs() const { return _configs; }

    struct Reply {
        uint64_t delay_us; // from the poll's last byte to the reply's first
        std::vector<uint8_t> bytes;
        uint64_t at_us = 0;          // virtual time of the reply's first byte
        bool after_bad_poll = false; // the slot's poll was spoiled, cut or lost
    };
    const std::vector<Reply> &replies() const { return _replies; }
    // "rc reply N: D us after the poll: XX XX ..." for the first max
    // replies, then "rc replies: N, B bytes sent".
    void print_replies(unsigned max) const;
    // Writes the script's telemetry log (when it names one): one line per
    // GHST reply, decoded (GhostTelemetryReader), "bad:" and the reason for
    // a reply that fails its checks; for FPort and FPort2 one line per
    // reply (time, delay, receiver, frame, appid, raw, data) and one per
    // MAVlite message joined from them (time, 0, mavlite, id, 0, payload,
    // fields). False when the file cannot be written.
    bool write_telemetry_log() const;
    // FPort and FPort2: data polls sent whole and sound, and spoiled, cut or
    // left out by the script.
    uint32_t polls_sent() const { return _polls; }
    uint32_t polls_spoiled() const { return _polls_spoiled; }
    // "rc polls: N sent, M spoiled".
    void print_polls() const;
    // "rc port: B us a byte from T us" for each setting the USART went
    // through (its byte time at the baud and framing the firmware chose).
    void print_configs() const;

private:
    void send_frame();
    void apply_steps(double now_s);
    void drive_levels(const std::vector<uint8_t> &bytes);
    void drive_ppm();
    void schedule_level(uint64_t at_us, uint8_t level);
    void level_event();
    void watch_port();

    RcScript _script;
    UsartModel *_usart;
    RcLine _line;
    double _period_ms;
    RcScript::Sticks _sticks;
    unsigned _corrupt[3] = {0, 0, 0}; // by RcScript::Step::Spoil
    unsigned _overlong = 0;
    unsigned _inside = 0;
    uint32_t _spoiled = 0;
    unsigned _truncate = 0;
    unsigned _garbage = 0;
    unsigned _glitches = 0;
    uint32_t _noise = 0x1234567u; // fixed seed: the same noise every run
    uint8_t next_noise();
    size_t _next_step = 0;
    uint64_t _frame_event = 0;
    uint64_t _next_frame_us = 0;
    uint32_t _frames = 0;
    // Pin levels still to apply: (time, level), in time order.
    std::vector<std::pair<uint64_t, uint8_t>> _levels;
    size_t _level_pos = 0;
    uint64_t _level_event = 0;
    uint8_t _pin_level = 1;
    std::vector<PortConfig> _configs;
    void on_tx(const uint8_t *data, size_t n);
    uint64_t _poll_end_us = 0; // 0: no poll waiting for its reply
    uint64_t _last_tx_us = 0;
    uint64_t _tx_bytes = 0; // every byte the firmware sent on the line
    std::vector<Reply> _replies;
    // GHST (and CRSF once scripted): link statistics in every
    // GHST_STATS_EVERY-th frame slot, with the scripted RF mode.
    static constexpr uint32_t GHST_STATS_EVERY = 5;
    uint8_t _rf_mode = 5;
    // The link statistics' quality (%) and signal (-dBm); CRSF sends them
    // once the script set one.
    uint8_t _link_lq = 100;
    uint8_t _link_rssi = 60;
    bool _link_scripted = false;
    // FPort and FPort2: the transmitter's MAVlite packets still to send up,
    // the poll faults still to apply (by RcScript::Step::PollFault), and
    // whether the frame slot that asked for the reply had a sound poll.
    std::vector<MavliteUplink> _uplink;
    size_t _next_uplink = 0;
    unsigned _poll_faults[3] = {0, 0, 0};
    bool _slot_bad_poll = false;
    uint32_t _polls = 0;
    uint32_t _polls_spoiled = 0;
    std::vector<uint8_t> fport_slot(uint64_t now_us);
    void write_fport_rows(FILE *f) const;
};

} // namespace sim
