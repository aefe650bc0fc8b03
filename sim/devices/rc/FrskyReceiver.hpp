// FrskyReceiver: a FrSky receiver's telemetry side on a USART of the
// board, behind the inverter a user fits (this board has no inversion
// pins): bytes pass only when the USART runs 8N1 at the receiver's baud.
//
// - SPort (57600 baud): polls (0x7E, sensor id) every poll_ms, the
//   physical ids 0..27 in turn; takes the answer in the gap before the next
//   poll, checks its stuffing and checksum with its own decoder, and
//   records it with its delay after the poll's last byte. A second answer
//   in one gap or an answer that runs into the next poll is flagged.
//   MAVlite requests queued by the script go up in the uplink id's slots
//   (0x7E, the uplink id, one frame-0x30 packet, as a transmitter script
//   sends them, with the script's fault: MavliteStream); answers of frame
//   0x32 are joined into MAVlite messages with the receiver's own decoder.
// - D (9600 baud): decodes the 0x5E hub frames (0x5D escapes) the
//   firmware streams, each with its arrival time.
//
// Kernel context only; the same run gives the same bytes at the same
// virtual times.
#pragma once

#include "sim/board/UsartModel.hpp"
#include "sim/devices/rc/MavliteStream.hpp"
#include "sim/devices/rc/RcScript.hpp"

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace sim {

class FrskyReceiver {
public:
    enum class Kind : uint8_t { SPORT, D };
    // The physical id a transmitter sends uplink packets on.
    static constexpr uint8_t UPLINK_PHYSICAL_ID = 13;

    struct Answer {
        uint64_t at_us;    // first byte
        uint64_t delay_us; // after the poll's last byte
        uint8_t sensor;    // polled sensor id
        bool valid;        // stuffing and checksum right, 8 bytes
        bool flagged;      // second answer, late, or unpolled
        uint8_t frame;
        uint16_t appid;
        uint32_t data;
        std::vector<uint8_t> bytes;
    };
    using MavliteMessage = MavliteJoiner::Message;
    struct HubFrame {
        uint64_t at_us;
        uint8_t id;
        uint16_t value;
    };

    FrskyReceiver(Kind kind, UsartModel *usart, double poll_ms = 12.0);
    ~FrskyReceiver();
    FrskyReceiver(const FrskyReceiver &) = delete;
    FrskyReceiver &operator=(const FrskyReceiver &) = delete;

    void start(uint64_t start_us);
    // A script's MAVlite request, sent from its time on (cut into uplink
    // packets, its fault applied).
    void queue_mavlite(const RcScript::Step &step);
    const std::vector<MavliteMessage> &mavlite() const { return _joiner.messages(); }
    const std::vector<Answer> &answers() const { return _answers; }
    const std::vector<HubFrame> &hub_frames() const { return _hub; }
    uint32_t polls() const { return _polls; }
    // Appends the decoded telemetry to the CSV at path (time_us, delay_us,
    // receiver, id, appid, raw, value); false when it cannot be written.
    bool write_log(const std::string &path) const;

    // The SPort sensor id byte of physical id 0..27 (its parity bits).
    static uint8_t sensor_id(uint8_t physical);

private:
    void poll();
    void on_tx(const uint8_t *data, size_t n);
    void close_answer();
    bool line_matches() const;

    Kind _kind;
    UsartModel *_usart;
    double _poll_ms;
    uint64_t _next_poll_us = 0;
    uint64_t _event = 0;
    uint8_t _next_id = 0;
    uint32_t _polls = 0;
    uint64_t _poll_end_us = 0;
    uint8_t _polled = 0;
    bool _answered = false;
    std::vector<uint8_t> _pending;
    uint64_t _pending_at_us = 0;
    std::vector<Answer> _answers;
    std::vector<HubFrame> _hub;
    std::vector<MavliteUplink> _uplink;
    size_t _next_uplink = 0;
    MavliteJoiner _joiner{false};
    std::vector<uint8_t> _hub_body;
    bool _hub_escape = false;
    bool _hub_in_frame = false;
};

} // namespace sim
