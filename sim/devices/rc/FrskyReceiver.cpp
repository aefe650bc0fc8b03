/*
 * Plays the receiver's end of the telemetry wire in virtual time. For SPORT, a self-rescheduling
 * kernel event sends a poll, on_tx collects what the board transmits, and the next poll closes
 * those bytes into an Answer before it sends. Frame-0x32 answers that pass the checks go on to the
 * MAVlite joiner, and queued uplink packets ride behind the poll of physical id 13. For D no event
 * runs: on_tx parses hub frames as the bytes come. write_log appends what was gathered.
 */
#include "sim/devices/rc/FrskyReceiver.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim {

FrskyReceiver::FrskyReceiver(Kind kind, UsartModel *usart, double poll_ms)
    : _kind(kind), _usart(usart), _poll_ms(poll_ms)
{
    _usart->set_tx_sink([this](const uint8_t *d, size_t n) { on_tx(d, n); });
}

FrskyReceiver::~FrskyReceiver()
{
    // The scheduled callback holds this, so it must not fire after destruction; 0 means none is
    // pending.
    if (_event != 0) {
        HK_HostKernel::cancel_event(_event);
    }
}

uint8_t FrskyReceiver::sensor_id(uint8_t physical)
{
    const unsigned b0 = physical & 1u, b1 = (physical >> 1) & 1u, b2 = (physical >> 2) & 1u,
                   b3 = (physical >> 3) & 1u, b4 = (physical >> 4) & 1u;
    // Bits 5 to 7 are parities over bits 0-2, bits 2-4 and the even bits: physical 1 gives 0xA1,
    // while 13 (0x0D) has three even parities and stays 0x0D.
    return uint8_t((physical & 0x1Fu) | (b0 ^ b1 ^ b2) << 5 | (b2 ^ b3 ^ b4) << 6 |
                   (b0 ^ b2 ^ b4) << 7);
}

bool FrskyReceiver::line_matches() const
{
    const double baud = _kind == Kind::SPORT ? 57600.0 : 9600.0;
    const double want = 10.0 * 1e6 / baud;
    const double bt = double(_usart->byte_time_us());
    // Ten bits take 173.6 µs at 57600 baud; 3 % plus 1 µs lets about 167.4 to 179.8 pass. A byte
    // time of 0 never matches.
    return bt > 0 && std::fabs(bt - want) <= 0.03 * want + 1.0;
}

void FrskyReceiver::start(uint64_t start_us)
{
    if (_kind != Kind::SPORT) {
        return;
    }
    _next_poll_us = start_us;
    _event = HK_HostKernel::schedule_event(_next_poll_us, "sport poll", [this] { poll(); });
}

void FrskyReceiver::poll()
{
    // This event has fired, so there is nothing to cancel until the next is scheduled. The gap is
    // closed before _polled, _poll_end_us and _next_poll_us change, because the answer is judged
    // against the old poll.
    _event = 0;
    close_answer();
    const uint64_t now_us = HK_HostKernel::now_us();
    if (line_matches()) {
        _polled = sensor_id(_next_id);
        std::vector<uint8_t> bytes = {0x7E, _polled};
        // Packets leave in queue order, one per slot of id 13, so 28 polls apart (336 ms at 12
        // ms); a head that is not yet due holds back those behind it.
        if (_next_id == UPLINK_PHYSICAL_ID && _next_uplink < _uplink.size() &&
            _uplink[_next_uplink].at_us <= now_us) {
            // The transmitter's packet in the uplink slot, stuffed.
            const MavliteUplink &u = _uplink[_next_uplink++];
            const uint8_t raw[7] = {0x30,
                                    uint8_t(u.appid),
                                    uint8_t(u.appid >> 8),
                                    uint8_t(u.data),
                                    uint8_t(u.data >> 8),
                                    uint8_t(u.data >> 16),
                                    uint8_t(u.data >> 24)};
            unsigned sum = 0;
            for (uint8_t b : raw) {
                sum += b;
                sum = (sum & 0xFFu) + (sum >> 8);
            }
            std::vector<uint8_t> frame(raw, raw + 7);
            frame.push_back(uint8_t((0xFF - sum) ^ (u.bad_crc ? 0x01 : 0x00)));
            // Dropped after the checksum and before stuffing: the lowest data byte goes, leaving 7
            // of 8 bytes and no broken escape.
            if (u.lose_byte) {
                frame.erase(frame.begin() + 3);
            }
            for (uint8_t b : frame) {
                if (b == 0x7E || b == 0x7D) {
                    bytes.push_back(0x7D);
                    bytes.push_back(uint8_t(b ^ 0x20));
                } else {
                    bytes.push_back(b);
                }
            }
        }
        _usart->receive(bytes.data(), bytes.size());
        _poll_end_us = now_us + uint64_t(bytes.size()) * _usart->byte_time_us();
        _answered = false;
        _polls++;
    }
    _next_id = uint8_t((_next_id + 1) % 28);
    // Counted from the scheduled time, not from now, so polls do not drift. The id moves on even
    // when the line did not match and nothing was sent.
    _next_poll_us += uint64_t(_poll_ms * 1000.0);
    _event = HK_HostKernel::schedule_event(_next_poll_us, "sport poll", [this] { poll(); });
}

void FrskyReceiver::queue_mavlite(const RcScript::Step &step)
{
    for (const MavliteUplink &u : mavlite_uplink(step)) {
        _uplink.push_back(u);
    }
}

void FrskyReceiver::on_tx(const uint8_t *data, size_t n)
{
    const uint64_t now_us = HK_HostKernel::now_us();
    if (!line_matches()) {
        return; // framed as garbage on the far side of the inverter
    }
    const uint32_t bt = _usart->byte_time_us();
    if (_kind == Kind::D) {
        for (size_t i = 0; i < n; i++) {
            const uint8_t b = data[i];
            // 0x5E opens a frame wherever it comes and discards a partial body. The state lives in
            // members, so a frame may span calls. 0x5E 0x10 0x34 0x12 gives id 0x10 and value
            // 0x1234; 0x5D 0x3E stands for 0x5E.
            if (b == 0x5E) {
                if (_hub_in_frame && _hub_body.size() == 3) {
                    _hub.push_back(
                        {now_us, _hub_body[0], uint16_t(_hub_body[1] | _hub_body[2] << 8)});
                }
                _hub_body.clear();
                _hub_in_frame = true;
                _hub_escape = false;
            } else if (_hub_in_frame && b == 0x5D) {
                _hub_escape = true;
            } else if (_hub_in_frame) {
                _hub_body.push_back(_hub_escape ? uint8_t(b ^ 0x60) : b);
                _hub_escape = false;
                if (_hub_body.size() == 3) {
                    _hub.push_back(
                        {now_us, _hub_body[0], uint16_t(_hub_body[1] | _hub_body[2] << 8)});
                    _hub_body.clear();
                    _hub_in_frame = false;
                }
            }
        }
        return;
    }
    if (_pending.empty()) {
        _pending_at_us = now_us > bt ? now_us - bt : 0;
    }
    _pending.insert(_pending.end(), data, data + n);
}

void FrskyReceiver::close_answer()
{
    if (_pending.empty()) {
        return;
    }
    Answer a{};
    a.at_us = _pending_at_us;
    a.delay_us = _pending_at_us > _poll_end_us ? _pending_at_us - _poll_end_us : 0;
    a.sensor = _polled;
    a.bytes = _pending;
    _pending.clear();
    // Unstuff and check.
    std::vector<uint8_t> raw;
    bool esc = false, bad = false;
    for (uint8_t b : a.bytes) {
        if (b == 0x7E) {
            bad = true;
        } else if (b == 0x7D) {
            esc = true;
        } else {
            raw.push_back(esc ? uint8_t(b ^ 0x20) : b);
            esc = false;
        }
    }
    unsigned sum = 0;
    for (uint8_t b : raw) {
        sum += b;
        sum = (sum & 0xFFu) + (sum >> 8);
    }
    // The checksum byte is the complement of the carry sum before it, so adding it gives 0xFF:
    // 0x10, six zeros and 0xEF pass. A trailing 0x7D leaves esc set and fails.
    a.valid = !bad && !esc && raw.size() == 8 && sum == 0xFF;
    if (raw.size() >= 7) {
        a.frame = raw[0];
        a.appid = uint16_t(raw[1] | raw[2] << 8);
        a.data = uint32_t(raw[3]) | uint32_t(raw[4]) << 8 | uint32_t(raw[5]) << 16 |
                 uint32_t(raw[6]) << 24;
    }
    const uint64_t answer_end = a.at_us + uint64_t(_usart->byte_time_us()) * a.bytes.size();
    // _next_poll_us is still the time of the poll now starting, so this catches an answer running
    // into it. _answered stays set until another poll goes out, which flags an answer after a slot
    // without one.
    a.flagged = _answered || _poll_end_us == 0 || answer_end > _next_poll_us;
    _answered = true;
    if (a.valid && !a.flagged && a.frame == 0x32) {
        _joiner.take(a.at_us, a.appid, a.data);
    }
    _answers.push_back(a);
}

bool FrskyReceiver::write_log(const std::string &path) const
{
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        return false;
    }
    for (const Answer &a : _answers) {
        std::string raw;
        char hex[4];
        for (uint8_t b : a.bytes) {
            snprintf(hex, sizeof(hex), "%02X", b);
            raw += hex;
        }
        fprintf(f, "%llu,%llu,sport,%u,%u,%s,%s%u\n", (unsigned long long)a.at_us,
                (unsigned long long)a.delay_us, unsigned(a.sensor), unsigned(a.appid), raw.c_str(),
                a.valid && !a.flagged ? "" : "bad:", unsigned(a.data));
    }
    // MAVlite replies: the id and the payload in hex, then the fields of
    // a parameter value (name=value) or a command answer (command:result).
    for (const MavliteMessage &m : _joiner.messages()) {
        fprintf(f, "%llu,0,mavlite,%u,0,%s\n", (unsigned long long)m.at_us, unsigned(m.msgid),
                mavlite_log_fields(m).c_str());
    }
    for (const HubFrame &h : _hub) {
        fprintf(f, "%llu,0,frsky-d,%u,0,,%u\n", (unsigned long long)h.at_us, unsigned(h.id),
                unsigned(h.value));
    }
    // Buffered output may fail only at the close, so its result counts.
    return fclose(f) == 0;
}

} // namespace sim
