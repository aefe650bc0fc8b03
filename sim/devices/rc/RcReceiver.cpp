/*
 * Plays a radio receiver against the virtual clock. A kernel event that re-arms itself applies the
 * script steps now due, builds one channel frame, spoils it if a fault is pending, and delivers it
 * as bytes to a USART model or as timed levels on a pin. With a USART, the bytes sent back pass
 * through a sink and are matched to the end time of the last poll, which builds the list of
 * replies. The log and print methods only read what has been collected so far. No frame goes out
 * until start() schedules the first event.
 */
#include "sim/devices/rc/RcReceiver.hpp"

#include "sim/devices/rc/FportTelemetryReader.hpp"
#include "sim/devices/rc/GhostTelemetryReader.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/PadHardware.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace sim {

namespace {

// Driven only when the constructor gets no USART.
const stm32::ioline_t RC_PIN = stm32::PAL_LINE(stm32::PORT_B, 5);

// Bits of one byte on the line: start, 8 data LSB first, [even parity,
// stop], stop.
void byte_bits(uint8_t b, bool e2, std::vector<uint8_t> &bits)
{
    // The bits are in normal polarity, with idle as 1; drive_levels flips them for an inverted
    // line.
    bits.push_back(0);
    unsigned ones = 0;
    for (int i = 0; i < 8; i++) {
        const uint8_t bit = (b >> i) & 1u;
        ones += bit;
        bits.push_back(bit);
    }
    if (e2) {
        // The parity bit makes the count of ones even: 0x07 has three ones, so it is 1; 0x03 has
        // two, so it is 0.
        bits.push_back(uint8_t(ones & 1u));
        bits.push_back(1);
    }
    bits.push_back(1);
}

} // namespace

// A null usart selects the pin mode. Otherwise the receiver uses the model for both directions and
// leaves the pin alone.
RcReceiver::RcReceiver(const RcScript &script, UsartModel *usart)
    : _script(script), _usart(usart), _line(RcEncoder::line(script.kind))
{
    // A script period of zero or less means the protocol's usual one.
    _period_ms =
        script.period_ms > 0 ? script.period_ms : RcEncoder::default_period_ms(script.kind);
    // Uplink packets are expanded here because each has its own due time; fport_slot later sends
    // them in this order, at most one per slot.
    for (const RcScript::Step &step : script.steps) {
        if (step.op == RcScript::Step::Op::MAVLITE) {
            for (const MavliteUplink &u : mavlite_uplink(step)) {
                _uplink.push_back(u);
            }
        }
    }
    if (_usart == nullptr) {
        // This has to be the idle level drive_levels starts from, since it queues only changes.
        // PPM rests high whatever the line's inversion, because its frame opens with a low mark.
        _pin_level = _line.inverted && _script.kind != RcScript::Kind::PPM ? 0 : 1;
        stm32::PadHardware::drive_input(RC_PIN, _pin_level);
    } else {
        _usart->set_tx_sink([this](const uint8_t *d, size_t n) { on_tx(d, n); });
    }
}

// Sorts transmitted bytes into replies. _poll_end_us is the state between the two directions:
// send_frame sets it when a frame may be answered, and the first byte of the answer clears it, so
// one poll opens at most one reply.
void RcReceiver::on_tx(const uint8_t *data, size_t n)
{
    const uint64_t now_us = HK_HostKernel::now_us();
    const uint32_t bt = _usart->byte_time_us();
    _tx_bytes += n;
    // A byte leaves the pin one byte time after it starts: the reply's
    // first byte started bt before this.
    const bool continues = !_replies.empty() && now_us - _last_tx_us <= uint64_t(bt) * 2 + 1;
    _last_tx_us = now_us;
    // While a poll is still unanswered, even closely following bytes open a new reply instead of
    // extending the old one.
    if (continues && _poll_end_us == 0) {
        _replies.back().bytes.insert(_replies.back().bytes.end(), data, data + n);
        return;
    }
    if (_poll_end_us == 0) {
        return; // nothing asked for it
    }
    Reply r;
    // With a byte time of 87 µs, a poll ending at 10000 and a byte reported at 10587, the reply
    // started at 10500 and its delay is 500 µs. Both subtractions stop at 0 because the values are
    // unsigned.
    const uint64_t start_us = now_us > bt ? now_us - bt : 0;
    r.delay_us = start_us > _poll_end_us ? start_us - _poll_end_us : 0;
    r.at_us = start_us;
    r.bytes.assign(data, data + n);
    // Copied now, because the next slot resets the flag.
    r.after_bad_poll = _slot_bad_poll;
    _replies.push_back(r);
    _poll_end_us = 0;
}

// Returns true without writing when the script names no log, and false when the file can't be
// opened or closed.
bool RcReceiver::write_telemetry_log() const
{
    if (_script.telemetry_log.empty()) {
        return true;
    }
    FILE *f = fopen(_script.telemetry_log.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool fport =
        _script.kind == RcScript::Kind::FPORT || _script.kind == RcScript::Kind::FPORT_NI ||
        _script.kind == RcScript::Kind::FPORT2 || _script.kind == RcScript::Kind::FPORT2_NI;
    if (fport) {
        fprintf(f, "time_us,delay_us,receiver,id,appid,raw,value\n");
        write_fport_rows(f);
        // fclose writes out what stdio still buffers, so a failed last write shows up in its
        // result.
        return fclose(f) == 0;
    }
    fprintf(f, "time_us,delay_us,receiver,type,raw,fields\n");
    for (const Reply &r : _replies) {
        // Protocols other than GHST and the FPort kinds get a log with the header line alone.
        if (_script.kind != RcScript::Kind::GHST) {
            continue;
        }
        std::string raw;
        char hex[4];
        for (uint8_t b : r.bytes) {
            snprintf(hex, sizeof(hex), "%02X", b);
            raw += hex;
        }
        const GhostTelemetryFrame g = decode_ghost_reply(r.bytes);
        char fields[160];
        if (!g.valid) {
            // A reply that doesn't decode still gets a row, with its raw bytes and the reason, so
            // no reply goes missing from the log.
            snprintf(fields, sizeof(fields), "bad: %s", g.error);
        } else if (g.type == 0x23) {
            snprintf(fields, sizeof(fields), "voltage=%.2f current=%.2f mah=%.2f board=%.1f",
                     g.voltage_v, g.current_a, g.consumed_mah, g.board_v);
        } else if (g.type == 0x25) {
            snprintf(fields, sizeof(fields), "lat=%d lon=%d alt=%d", int(g.lat_e7), int(g.lon_e7),
                     g.alt_field);
        } else if (g.type == 0x26) {
            snprintf(fields, sizeof(fields),
                     "speed=%u course=%u sats=%u home_dist=%u home_bearing=%u fix=%u",
                     g.speed_field, g.course_cdeg, g.sats, g.home_dist_10m, g.home_bearing_10cd,
                     g.fix_flag);
        } else {
            // Takes every valid type not matched above, so a newly decoded type needs its own
            // branch before this one.
            snprintf(fields, sizeof(fields), "heading=%d baro_alt=%d vspeed=%d flags=%d",
                     g.heading_deg, g.baro_alt_m, g.vspeed, g.flags);
        }
        fprintf(f, "%llu,%llu,ghst,%u,%s,%s\n", (unsigned long long)r.at_us,
                (unsigned long long)r.delay_us, unsigned(g.type), raw.c_str(), fields);
    }
    return fclose(f) == 0;
}

// Writes one row per reply, in order of arrival, while the joiner collects the MAVLite pieces; the
// joined messages follow after the last reply, so the file as a whole is not sorted by time.
void RcReceiver::write_fport_rows(FILE *f) const
{
    const bool fport2 =
        _script.kind == RcScript::Kind::FPORT2 || _script.kind == RcScript::Kind::FPORT2_NI;
    const char *name = fport2 ? "fport2" : "fport";
    MavliteJoiner joiner(true);
    for (const Reply &r : _replies) {
        std::string raw;
        char hex[4];
        for (uint8_t b : r.bytes) {
            snprintf(hex, sizeof(hex), "%02X", b);
            raw += hex;
        }
        const FportReply p = decode_fport_reply(r.bytes, fport2);
        std::string value;
        // The decode error comes first: a broken reply to a spoiled poll is logged with its own
        // error.
        if (!p.valid) {
            value = std::string("bad:") + p.error;
        } else if (r.after_bad_poll) {
            value = "bad:a reply to a spoiled poll";
        } else {
            value = std::to_string(p.data);
            // Only valid replies to unspoiled slots reach the joiner.
            if (p.frame == 0x32) {
                joiner.take(r.at_us, p.appid, p.data);
            }
        }
        fprintf(f, "%llu,%llu,%s,%u,%u,%s,%s\n", (unsigned long long)r.at_us,
                (unsigned long long)r.delay_us, name, unsigned(p.frame), unsigned(p.appid),
                raw.c_str(), value.c_str());
    }
    for (const MavliteJoiner::Message &m : joiner.messages()) {
        // The delay and appid columns are fixed at 0 here, and mavlite_log_fields supplies the
        // rest of the row.
        fprintf(f, "%llu,0,mavlite,%u,0,%s\n", (unsigned long long)m.at_us, unsigned(m.msgid),
                mavlite_log_fields(m).c_str());
    }
}

// The first number leaves out spoiled polls, and a lost poll counts as spoiled. Uplink packets
// sent in a poll's place are in neither number.
void RcReceiver::print_polls() const
{
    printf("rc polls: %u sent, %u spoiled\n", unsigned(_polls), unsigned(_polls_spoiled));
}

void RcReceiver::print_configs() const
{
    for (const PortConfig &c : _configs) {
        printf("rc port: %u us a byte from %llu us\n", unsigned(c.byte_time_us),
               (unsigned long long)c.at_us);
    }
}

// The first number covers every frame slot outside silence, including spoiled frames and those a
// mismatched port setting kept from the USART.
void RcReceiver::print_frames() const
{
    printf("rc frames: %u sent, %u spoiled\n", unsigned(_frames), unsigned(_spoiled));
}

// max limits only the replies listed; the totals at the end cover all of them.
void RcReceiver::print_replies(unsigned max) const
{
    for (size_t i = 0; i < _replies.size() && i < max; i++) {
        printf("rc reply %u: %llu us after the poll:", unsigned(i + 1),
               (unsigned long long)_replies[i].delay_us);
        for (uint8_t b : _replies[i].bytes) {
            printf(" %02X", b);
        }
        printf("\n");
    }
    printf("rc replies: %u, %llu bytes sent\n", unsigned(_replies.size()),
           (unsigned long long)_tx_bytes);
}

// Both callbacks capture this, so a pending event must not outlive the object. A handle of 0 means
// none is pending.
RcReceiver::~RcReceiver()
{
    if (_frame_event) {
        HK_HostKernel::cancel_event(_frame_event);
    }
    if (_level_event) {
        HK_HostKernel::cancel_event(_level_event);
    }
}

// start_us is an absolute virtual time. Each send_frame schedules the next one from it.
void RcReceiver::start(uint64_t start_us)
{
    _next_frame_us = start_us;
    _frame_event =
        HK_HostKernel::schedule_event(_next_frame_us, "rc frame", [this] { send_frame(); });
}

// Runs once per frame, so a step takes effect at the first frame at or after its time. The loop
// stops at the first step not yet due, so the script must be sorted by time.
void RcReceiver::apply_steps(double now_s)
{
    while (_next_step < _script.steps.size() && _script.steps[_next_step].at_s <= now_s) {
        const RcScript::Step &s = _script.steps[_next_step++];
        switch (s.op) {
        case RcScript::Step::Op::CHANNELS:
        case RcScript::Step::Op::FAILSAFE:
        case RcScript::Step::Op::SILENCE:
            (void)_sticks.apply(s);
            break;
        case RcScript::Step::Op::CORRUPT:
            // Fault counts add up: two steps of 3 spoil six frames, one pending fault per frame.
            _corrupt[unsigned(s.spoil)] += s.count;
            break;
        case RcScript::Step::Op::OVERLONG:
            _overlong += s.count;
            break;
        case RcScript::Step::Op::INSIDE:
            _inside += s.count;
            break;
        case RcScript::Step::Op::BAUD:
            // The receiver restarts: half a second without frames, then
            // its line at the new rate.
            _sticks.silent_until_s = now_s + 0.5;
            _line.baud = s.baud;
            break;
        case RcScript::Step::Op::TRUNCATE:
            _truncate += s.count;
            break;
        case RcScript::Step::Op::GARBAGE:
            // Assigned, not added: this many noise bytes follow each later frame until another
            // step changes the number.
            _garbage = s.count;
            break;
        case RcScript::Step::Op::GLITCH:
            _glitches += s.count;
            break;
        case RcScript::Step::Op::RF_MODE:
            _rf_mode = uint8_t(s.count);
            break;
        case RcScript::Step::Op::LINK_LQ:
            _link_lq = uint8_t(s.count);
            // CRSF statistics go out only after a script step has set a link value; GHST sends
            // them regardless.
            _link_scripted = true;
            break;
        case RcScript::Step::Op::LINK_RSSI:
            _link_rssi = uint8_t(s.count);
            _link_scripted = true;
            break;
        case RcScript::Step::Op::MAVLITE:
            break; // queued at the start
        case RcScript::Step::Op::POLL_FAULT:
            _poll_faults[unsigned(s.poll_fault)] += s.count;
            break;
        }
    }
}

// A linear congruential generator, so a run repeats exactly from the same starting value. Its low
// bits have short periods, so the byte is taken from bits 16 to 23.
uint8_t RcReceiver::next_noise()
{
    _noise = _noise * 1103515245u + 12345u;
    return uint8_t(_noise >> 16);
}

// Adds an entry only when the byte time has changed. It looks once per frame, so a setting that
// comes and goes between two frames is not seen.
void RcReceiver::watch_port()
{
    const uint32_t bt = _usart->byte_time_us();
    if (_configs.empty() || _configs.back().byte_time_us != bt) {
        _configs.push_back({HK_HostKernel::now_us(), bt});
    }
}

void RcReceiver::send_frame()
{
    // The event has fired, so its handle must not be cancelled any more.
    _frame_event = 0;
    const uint64_t now_us = HK_HostKernel::now_us();
    const double now_s = double(now_us) * 1e-6;
    // Done before the silence check, so a silence that starts now already holds back this frame.
    apply_steps(now_s);
    if (_usart != nullptr) {
        watch_port();
    }
    if (now_s >= _sticks.silent_until_s) {
        // One fault a frame, in this order.
        const auto take = [this](unsigned &n) {
            if (n == 0) {
                return false;
            }
            n--;
            _spoiled++;
            return true;
        };
        using Spoil = RcScript::Step::Spoil;
        // Taken before encoding because the encoder itself spoils the checksum.
        const bool bad = take(_corrupt[unsigned(Spoil::CRC)]);
        if (_script.kind == RcScript::Kind::PPM) {
            drive_ppm();
        } else {
            const RcScript::Kind kind = _script.kind;
            std::vector<uint8_t> f =
                RcEncoder::frame(kind, _sticks.us, _sticks.failsafe, bad, _frames);
            if (bad) {
                // the checksum is this frame's fault
            } else if (take(_corrupt[unsigned(Spoil::START)])) {
                f = RcEncoder::spoil_start(kind, f);
            } else if (take(_corrupt[unsigned(Spoil::LENGTH)])) {
                f = RcEncoder::spoil_length(kind, f);
            } else if (take(_overlong)) {
                f = RcEncoder::overlong(kind, f);
            } else if (take(_inside)) {
                // A frame cut off halfway and followed at once by a whole one: 24 bytes become 12
                // + 24 = 36, with a new start where the parser still expects payload.
                std::vector<uint8_t> both(f.begin(), f.begin() + long(f.size() / 2));
                both.insert(both.end(), f.begin(), f.end());
                f = both;
            } else if (take(_truncate)) {
                f.resize(f.size() / 2);
            }
            // Comes on top of any fault above and doesn't count as a spoiled frame.
            for (unsigned i = 0; i < _garbage; i++) {
                f.push_back(next_noise());
            }
            if (_usart == nullptr) {
                drive_levels(f);
            } else {
                // A USART reads these bytes at the receiver's baud and
                // parity, with one or two stop bits (its receiver checks
                // only the first); any other setting frames them as
                // garbage, which this model leaves out.
                // A baud within 3 % still samples every bit inside it.
                const unsigned bits = _line.even_parity_two_stop ? 11u : 10u;
                // For 8E2 at 100000 baud these are 110 and 120 µs. The extra 1 µs in the tolerance
                // allows for a byte time held in whole microseconds.
                const double one_stop = double(bits) * 1e6 / _line.baud;
                const double two_stop = double(bits + 1) * 1e6 / _line.baud;
                const double bt = double(_usart->byte_time_us());
                const auto close = [bt](double want) {
                    return bt > 0 && std::fabs(bt - want) <= 0.03 * want + 1.0;
                };
                if (!_line.inverted && (close(one_stop) || close(two_stop))) {
                    std::vector<uint8_t> out = f;
                    const bool ghst = _script.kind == RcScript::Kind::GHST;
                    const bool crsf = _script.kind == RcScript::Kind::CRSF ||
                                      _script.kind == RcScript::Kind::CRSF_2M;
                    // Picks the last frame of each group of GHST_STATS_EVERY.
                    const bool stats_slot = _frames % GHST_STATS_EVERY == GHST_STATS_EVERY - 1;
                    if (ghst && stats_slot) {
                        // Link statistics take a channel frame's slot now
                        // and then; each frame, either kind, may be answered.
                        out = RcEncoder::ghst_link_stats(_link_lq, _link_rssi, _rf_mode);
                    } else if (crsf && stats_slot && _link_scripted) {
                        out = RcEncoder::crsf_link_stats(_link_rssi, _link_lq);
                    }
                    const bool fport = _script.kind == RcScript::Kind::FPORT_NI;
                    const bool fport2 = _script.kind == RcScript::Kind::FPORT2_NI;
                    if (fport || fport2) {
                        // The poll goes out directly behind the channel frame in the same buffer;
                        // a lost poll adds nothing.
                        for (uint8_t b : fport_slot(now_us)) {
                            out.push_back(b);
                        }
                    }
                    _usart->receive(out.data(), out.size());
                    // FPort's polls and each SRXL2 master packet may be answered.
                    if (fport || fport2 || ghst || _script.kind == RcScript::Kind::SRXL2_BUS) {
                        // The USART model delivers one byte per byte time.
                        _poll_end_us = now_us + uint64_t(bt) * out.size();
                    }
                }
            }
        }
        _frames++;
    }
    // Counted from the planned time and not from now, so delays don't add up. Frames keep being
    // scheduled during silence, which lets later steps still apply.
    _next_frame_us += uint64_t(_period_ms * 1000.0);
    _frame_event =
        HK_HostKernel::schedule_event(_next_frame_us, "rc frame", [this] { send_frame(); });
}

// Returns the bytes that follow a channel frame: a due uplink packet first, otherwise a poll,
// which may be spoiled. It leaves _slot_bad_poll set for on_tx to copy into the reply.
std::vector<uint8_t> RcReceiver::fport_slot(uint64_t now_us)
{
    const bool fport2 = _script.kind == RcScript::Kind::FPORT2_NI;
    _slot_bad_poll = false;
    if (_next_uplink < _uplink.size() && _uplink[_next_uplink].at_us <= now_us) {
        // An uplink packet in the poll's place.
        const MavliteUplink &u = _uplink[_next_uplink++];
        std::vector<uint8_t> f =
            RcEncoder::fport_downlink(fport2, 0x30, u.appid, u.data, u.bad_crc);
        if (u.lose_byte) {
            // Removed after the frame was built, so the checksum still covers the missing byte.
            // FPort's index is one higher because its frame opens with 0x7E.
            f.erase(f.begin() + (fport2 ? 4 : 5));
        }
        _slot_bad_poll = u.bad_crc || u.lose_byte;
        return f;
    }
    using Fault = RcScript::Step::PollFault;
    const auto take = [this](Fault fault) {
        unsigned &n = _poll_faults[unsigned(fault)];
        if (n == 0) {
            return false;
        }
        n--;
        _polls_spoiled++;
        _slot_bad_poll = true;
        return true;
    };
    if (take(Fault::LOST)) {
        return {};
    }
    const bool bad = take(Fault::CRC);
    std::vector<uint8_t> f = RcEncoder::fport_downlink(fport2, 0x10, 0, 0, bad);
    // Skipped after a checksum fault, so a poll uses up one fault at most.
    if (!bad && take(Fault::TRUNCATE)) {
        f.resize(f.size() / 2);
    }
    if (!_slot_bad_poll) {
        _polls++;
    }
    return f;
}

// Only queues the change; the caller arms the event. Entries must be added in time order, because
// level_event stops at the first one still ahead.
void RcReceiver::schedule_level(uint64_t at_us, uint8_t level)
{
    _levels.push_back({at_us, level});
}

// Turns a frame into level changes on the pin, queueing only the bits that differ from the one
// before.
void RcReceiver::drive_levels(const std::vector<uint8_t> &bytes)
{

    std::vector<uint8_t> bits;
    for (uint8_t b : bytes) {
        byte_bits(b, _line.even_parity_two_stop, bits);
    }
    // Bit edges at exact virtual times from the frame's start.
    const uint64_t t0 = HK_HostKernel::now_us() + 1;
    const double bit_us = 1e6 / double(_line.baud);
    uint8_t last = _line.inverted ? 0 : 1;
    for (size_t i = 0; i < bits.size(); i++) {
        const uint8_t level = _line.inverted ? uint8_t(!bits[i]) : bits[i];
        if (level != last) {
            // Each edge is rounded from the frame's start, so errors don't build up: at 420000
            // baud a bit lasts 2.38 µs and the first edges can fall at 2, 5 and 7 µs.
            schedule_level(t0 + uint64_t(double(i) * bit_us + 0.5), level);
            last = level;
        }
    }
    // Spikes in the idle time after the frame: 2 µs of the other level,
    // 100 µs apart, from 500 µs after its last bit.
    const uint8_t idle = _line.inverted ? 0 : 1;
    if (last != idle) {
        schedule_level(t0 + uint64_t(double(bits.size()) * bit_us + 0.5), idle);
    }
    const uint64_t end_us = t0 + uint64_t(double(bits.size()) * bit_us + 0.5) + 500;
    // Uses up all pending glitches after this one frame; three of them start at 0, 100 and 200 µs
    // past end_us.
    for (unsigned k = 0; _glitches > 0; _glitches--, k++) {
        schedule_level(end_us + 100 * k, uint8_t(!idle));
        schedule_level(end_us + 100 * k + 2, idle);
    }
    // If an event is already pending, it is for an earlier entry and will work its way to the new
    // ones.
    if (_level_event == 0 && _level_pos < _levels.size()) {
        _level_event = HK_HostKernel::schedule_event(_levels[_level_pos].first, "rc level",
                                                     [this] { level_event(); });
    }
}

// Queues the level that opens each run: runs of 300 and 700 µs give low at t and high at t + 300.
// The last level then holds until the next frame's first edge.
void RcReceiver::drive_ppm()
{
    const std::vector<uint32_t> runs = RcEncoder::ppm_frame(_sticks.us, 8, _period_ms);
    uint64_t t = HK_HostKernel::now_us() + 1;
    uint8_t level = 0;
    for (uint32_t r : runs) {
        schedule_level(t, level);
        t += r;
        level = uint8_t(!level);
    }
    if (_level_event == 0 && _level_pos < _levels.size()) {
        _level_event = HK_HostKernel::schedule_event(_levels[_level_pos].first, "rc level",
                                                     [this] { level_event(); });
    }
}

// Plays every entry that is due, in order, then arms one event for the next, so at most one level
// event is pending.
void RcReceiver::level_event()
{
    _level_event = 0;
    const uint64_t now_us = HK_HostKernel::now_us();
    while (_level_pos < _levels.size() && _levels[_level_pos].first <= now_us) {
        _pin_level = _levels[_level_pos].second;
        stm32::PadHardware::drive_input(RC_PIN, _pin_level);
        _level_pos++;
    }
    if (_level_pos == _levels.size()) {
        // Emptied only once all entries are played, because _level_pos indexes into the list.
        // _level_event stays 0, so the next frame arms it again.
        _levels.clear();
        _level_pos = 0;
        return;
    }
    _level_event = HK_HostKernel::schedule_event(_levels[_level_pos].first, "rc level",
                                                 [this] { level_event(); });
}

} // namespace sim
