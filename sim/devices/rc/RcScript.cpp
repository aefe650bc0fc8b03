/*
 * Turns the text of a script into settings and a list of timed steps, and applies the
 * stick-related steps to a channel state. load() reads a file and hands its text to parse(), which
 * strips comments, splits each line into words and sets members directly or, for an 'at' line, has
 * parse_at() fill one Step. The steps stay in the order of the file and are not sorted by time.
 * Parsing stops at the first bad line, and members set by the lines before it keep their new
 * values. Nothing is cleared first, so a second parse() on the same object adds to its steps.
 */
#include "sim/devices/rc/RcScript.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

RcScript::Sticks::Sticks()
{
    for (uint16_t &v : us) {
        v = 1500;
    }
}

// Returns false for the other operations without touching the state, so a caller can offer a step
// here first and handle a refused one itself.
bool RcScript::Sticks::apply(const Step &s)
{
    switch (s.op) {
    case Step::Op::CHANNELS:
        // The channel bound drops values that would run past the array. Steps from parse_at() stay
        // inside it: up to 16 values from index 0, or one value at index 0 to 15.
        for (size_t i = 0; i < s.values_us.size() && s.first + i < NUM_CHANNELS; i++) {
            us[s.first + i] = s.values_us[i];
        }
        return true;
    case Step::Op::FAILSAFE:
        failsafe = s.on;
        return true;
    case Step::Op::SILENCE:
        // Counted from the step's scripted time, not from the moment it is applied: a silence of
        // 0.5 s at 2 s ends at 2.5 s. A later silence replaces this end, even with an earlier one.
        silent_until_s = s.at_s + s.duration_s;
        return true;
    default:
        return false;
    }
}

namespace {

struct KindName {
    const char *name;
    RcScript::Kind kind;
};

// The spellings a 'receiver' line may use, compared as whole words. Note that srxl-v2 and srxl2
// select different kinds, SRXL2 and SRXL2_BUS.
const KindName KINDS[] = {
    {"ppm", RcScript::Kind::PPM},         {"sbus", RcScript::Kind::SBUS},
    {"sbus-ni", RcScript::Kind::SBUS_NI}, {"fastsbus", RcScript::Kind::FASTSBUS},
    {"ibus", RcScript::Kind::IBUS},       {"sumd", RcScript::Kind::SUMD},
    {"crsf", RcScript::Kind::CRSF},       {"crsf2m", RcScript::Kind::CRSF_2M},
    {"dsm", RcScript::Kind::DSM},         {"dsm10", RcScript::Kind::DSM10},
    {"srxl-v1", RcScript::Kind::SRXL1},   {"srxl-v2", RcScript::Kind::SRXL2},
    {"srxl-v5", RcScript::Kind::SRXL5},   {"st24", RcScript::Kind::ST24},
    {"fport", RcScript::Kind::FPORT},     {"fport-ni", RcScript::Kind::FPORT_NI},
    {"fport2", RcScript::Kind::FPORT2},   {"fport2-ni", RcScript::Kind::FPORT2_NI},
    {"ghst", RcScript::Kind::GHST},       {"srxl2", RcScript::Kind::SRXL2_BUS},
};

// Accepts a word only if strtod consumes all of it, so "12x" fails. The empty test is needed
// because an empty string also leaves end on the terminator; "length=" with nothing after it would
// otherwise read as 0. out is written even on failure.
bool number(const std::string &s, double &out)
{
    char *end = nullptr;
    out = strtod(s.c_str(), &end);
    return !s.empty() && end != nullptr && *end == '\0';
}

// Adding 0.5 before the truncating cast rounds to the nearest microsecond, so 1500.6 gives 1501.
// The range check comes first and keeps the result within uint16_t.
bool pulse(const std::string &s, uint16_t &out)
{
    double v;
    if (!number(s, v) || v < 0 || v > 3000) {
        return false;
    }
    out = uint16_t(v + 0.5);
    return true;
}

// Fills step from the words of one 'at' line: w[0] is 'at', w[1] the time, w[2] the command and
// the rest its arguments. On false, why holds the reason and step may be partly filled, so the
// caller must discard it. w is not const because the mavlite branch removes words from it.
bool parse_at(std::vector<std::string> &w, RcScript::Step &step, std::string &why)
{
    if (w.size() < 3 || !number(w[1], step.at_s) || step.at_s < 0) {
        why = "'at' needs a time in seconds and a command";
        return false;
    }
    const std::string &cmd = w[2];
    if (cmd == "ch") {
        step.op = RcScript::Step::Op::CHANNELS;
        for (size_t i = 3; i < w.size(); i++) {
            uint16_t v;
            if (!pulse(w[i], v)) {
                why = "bad channel value '" + w[i] + "'";
                return false;
            }
            step.values_us.push_back(v);
        }
        if (step.values_us.empty() || step.values_us.size() > 16) {
            why = "'ch' needs 1 to 16 values";
            return false;
        }
        return true;
    }
    // The bare word 'ch' was handled above, so here a channel number follows the two letters.
    // Channels count from 1 in the script and from 0 in the step: ch3 gives first = 2.
    if (cmd.size() > 2 && cmd.compare(0, 2, "ch") == 0) {
        const int n = atoi(cmd.c_str() + 2);
        uint16_t v;
        if (n < 1 || n > 16 || w.size() != 4 || !pulse(w[3], v)) {
            why = "'chN' needs N in 1..16 and one value";
            return false;
        }
        step.op = RcScript::Step::Op::CHANNELS;
        step.first = uint8_t(n - 1);
        step.values_us.push_back(v);
        return true;
    }
    // A failsafe or silence with wrong arguments matches neither condition and ends at the
    // unknown-command message at the bottom.
    if (cmd == "failsafe" && w.size() == 4 && (w[3] == "on" || w[3] == "off")) {
        step.op = RcScript::Step::Op::FAILSAFE;
        step.on = w[3] == "on";
        return true;
    }
    if (cmd == "silence" && w.size() == 4 && number(w[3], step.duration_s) &&
        step.duration_s >= 0) {
        step.op = RcScript::Step::Op::SILENCE;
        return true;
    }
    if (cmd == "corrupt") {
        struct SpoilName {
            const char *name;
            RcScript::Step::Spoil spoil;
        };
        const SpoilName spoils[] = {{"crc", RcScript::Step::Spoil::CRC},
                                    {"start", RcScript::Step::Spoil::START},
                                    {"length", RcScript::Step::Spoil::LENGTH}};
        double n;
        // The range is tested before the cast, since converting a double outside int's range is
        // undefined. The comparison with the cast value then refuses fractions such as 2.5.
        if (w.size() == 5 && number(w[3], n) && n >= 1 && n <= 1e6 && n == double(int(n))) {
            for (const SpoilName &sp : spoils) {
                if (w[4] == sp.name) {
                    step.op = RcScript::Step::Op::CORRUPT;
                    step.count = unsigned(n);
                    step.spoil = sp.spoil;
                    return true;
                }
            }
        }
        why = "'corrupt' needs a count and crc, start or length";
        return false;
    }
    if (cmd == "poll") {
        struct PollName {
            const char *name;
            RcScript::Step::PollFault fault;
        };
        const PollName polls[] = {{"crc", RcScript::Step::PollFault::CRC},
                                  {"truncate", RcScript::Step::PollFault::TRUNCATE},
                                  {"lost", RcScript::Step::PollFault::LOST}};
        double n;
        if (w.size() == 5 && number(w[3], n) && n >= 1 && n <= 1e6 && n == double(int(n))) {
            for (const PollName &p : polls) {
                if (w[4] == p.name) {
                    step.op = RcScript::Step::Op::POLL_FAULT;
                    step.count = unsigned(n);
                    step.poll_fault = p.fault;
                    return true;
                }
            }
        }
        why = "'poll' needs a count and crc, truncate or lost";
        return false;
    }
    if (cmd == "ghst") {
        double m;
        if (w.size() != 5 || w[3] != "rfmode" || !number(w[4], m) || m < 0 || m > 31 ||
            m != double(int(m))) {
            why = "'ghst' needs 'rfmode' and a mode of 0 to 31";
            return false;
        }
        step.op = RcScript::Step::Op::RF_MODE;
        step.count = unsigned(m);
        return true;
    }
    if (cmd == "lq" || cmd == "rssi") {
        const bool lq = cmd == "lq";
        double v;
        if (w.size() != 4 || !number(w[3], v) || v != double(int(v)) ||
            (lq ? (v < 0 || v > 100) : (v < -255 || v > 0))) {
            why = lq ? "'lq' needs a percentage of 0 to 100" : "'rssi' needs -255 to 0 dBm";
            return false;
        }
        step.op = lq ? RcScript::Step::Op::LINK_LQ : RcScript::Step::Op::LINK_RSSI;
        // The signal strength is stored with its sign turned, as count is unsigned: -60 dBm
        // becomes 60.
        step.count = unsigned(lq ? v : -v);
        return true;
    }
    if (cmd == "mavlite") {
        // Appends the four bytes of the float in the host's byte order, with no conversion.
        const auto add_float = [&step](double v) {
            const float f = float(v);
            uint8_t b[4];
            memcpy(b, &f, 4);
            step.payload.insert(step.payload.end(), b, b + 4);
        };
        const auto add_name = [&step](const std::string &name) {
            step.payload.insert(step.payload.end(), name.begin(), name.end());
        };
        step.op = RcScript::Step::Op::MAVLITE;
        struct FaultName {
            const char *name;
            RcScript::Step::UplinkFault fault;
        };
        const FaultName faults[] = {{"crc", RcScript::Step::UplinkFault::CRC},
                                    {"lost-byte", RcScript::Step::UplinkFault::LOST_BYTE},
                                    {"repeat", RcScript::Step::UplinkFault::REPEAT},
                                    {"gap", RcScript::Step::UplinkFault::GAP},
                                    {"sum", RcScript::Step::UplinkFault::SUM}};
        // The optional fault word is taken out once recognised, so the request's own words start
        // at w[3] with or without it and the checks below need only one layout.
        for (const FaultName &f : faults) {
            if (w.size() > 3 && w[3] == f.name) {
                step.uplink_fault = f.fault;
                w.erase(w.begin() + 3);
                break;
            }
        }
        // Tried only when no named fault was found, so a request carries one fault at most. The
        // number is the text after the seven characters of "length=".
        if (step.uplink_fault == RcScript::Step::UplinkFault::NONE && w.size() > 3 &&
            w[3].compare(0, 7, "length=") == 0) {
            double n;
            if (!number(w[3].substr(7), n) || n < 0 || n > 255 || n != double(int(n))) {
                why = "'length=' needs 0 to 255";
                return false;
            }
            step.uplink_fault = RcScript::Step::UplinkFault::LENGTH;
            step.fault_length = uint8_t(n);
            w.erase(w.begin() + 3);
        }
        double v;
        // The name goes into the payload as typed, without padding or a terminator; its length
        // shows only in the payload's size. The 16-character limit applies to param-set too.
        if (w.size() == 5 && w[3] == "param-get" && w[4].size() <= 16) {
            step.msgid = 20; // PARAM_REQUEST_READ: the name
            add_name(w[4]);
            return true;
        }
        if (w.size() == 6 && w[3] == "param-set" && w[4].size() <= 16 && number(w[5], v)) {
            step.msgid = 23; // PARAM_SET: the value, then the name
            add_float(v);
            add_name(w[4]);
            return true;
        }
        double id;
        if (w.size() >= 5 && w.size() <= 20 && w[3] == "command" && number(w[4], id) && id >= 0 &&
            id <= 65535 && id == double(int(id))) {
            // COMMAND_LONG: the command, the parameter count, the floats.
            step.msgid = 76;
            // The command id goes low byte first: 400 becomes 0x90, 0x01. Five words come before
            // the parameters, so w.size() - 5 is their count, 0 to 15 under the limit of 20 words.
            step.payload = {uint8_t(unsigned(id) & 0xFF), uint8_t(unsigned(id) >> 8),
                            uint8_t(w.size() - 5)};
            for (size_t i = 5; i < w.size(); i++) {
                if (!number(w[i], v)) {
                    why = "bad command parameter '" + w[i] + "'";
                    return false;
                }
                add_float(v);
            }
            return true;
        }
        why = "'mavlite' needs param-get NAME, param-set NAME VALUE or command ID P1..P7";
        return false;
    }
    if (cmd == "baud") {
        double b;
        if (w.size() != 4 || !number(w[3], b) || b < 9600 || b > 3000000 || b != double(int(b))) {
            why = "'baud' needs a rate of 9600 to 3000000";
            return false;
        }
        step.op = RcScript::Step::Op::BAUD;
        step.baud = uint32_t(b);
        return true;
    }
    struct Counted {
        const char *name;
        RcScript::Step::Op op;
        bool zero_ok;
    };
    // Commands whose only argument is a whole number up to 1000. Just garbage accepts 0, which
    // switches its noise off; the others need at least 1.
    const Counted counted[] = {{"truncate", RcScript::Step::Op::TRUNCATE, false},
                               {"garbage", RcScript::Step::Op::GARBAGE, true},
                               {"glitch", RcScript::Step::Op::GLITCH, false},
                               {"overlong", RcScript::Step::Op::OVERLONG, false},
                               {"inside", RcScript::Step::Op::INSIDE, false}};
    for (const Counted &c : counted) {
        if (cmd == c.name) {
            double n;
            if (w.size() != 4 || !number(w[3], n) || n < (c.zero_ok ? 0 : 1) || n > 1000 ||
                n != double(int(n))) {
                why = std::string("'") + c.name + "' needs a count";
                return false;
            }
            step.op = c.op;
            step.count = unsigned(n);
            return true;
        }
    }
    why = "unknown command '" + cmd + "'";
    return false;
}

} // namespace

// Each branch sets ok and, for a refusal, why; the check at the end of the loop turns a false ok
// into the numbered error. Some branches set why beforehand, which does no harm as it is read only
// when ok is false. With several 'receiver' lines, the last one decides kind and port.
bool RcScript::parse(const std::string &text, std::string &error)
{
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    bool have_receiver = false;
    while (std::getline(in, line)) {
        lineno++;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) {
            w.push_back(s);
        }
        if (w.empty()) {
            continue;
        }
        std::string why;
        bool ok = false;
        if (w[0] == "receiver" && w.size() == 3) {
            for (const KindName &k : KINDS) {
                if (w[1] == k.name) {
                    kind = k.kind;
                    ok = true;
                }
            }
            if (!ok) {
                why = "unknown receiver '" + w[1] + "'";
            } else if (w[2] == "pin") {
                // -1 stands for the pin, while "serial2" yields port 2 from its last digit. The
                // length test precedes the indexing, so w[2][6] exists whenever it is read.
                port = -1;
            } else if (w[2].size() == 7 && w[2].compare(0, 6, "serial") == 0 && w[2][6] >= '1' &&
                       w[2][6] <= '3') {
                port = w[2][6] - '0';
            } else {
                ok = false;
                why = "unknown wire '" + w[2] + "'";
            }
            have_receiver = have_receiver || ok;
        } else if ((w[0] == "sport" || w[0] == "frsky-d") && w.size() == 2) {
            ok = w[1].size() == 7 && w[1].compare(0, 6, "serial") == 0 && w[1][6] >= '1' &&
                 w[1][6] <= '3';
            why = "'" + w[0] + "' needs serial1..serial3";
            if (ok) {
                frsky = w[0] == "sport" ? Frsky::SPORT : Frsky::D;
                frsky_port = w[1][6] - '0';
            }
        } else if (w[0] == "dronecan" && w.size() == 1) {
            can_receiver = true; // heard by the DroneCAN RC node (--can rc@N)
            ok = true;
        } else if (w[0] == "telemetry-log" && w.size() == 2) {
            telemetry_log = w[1];
            ok = true;
        } else if (w[0] == "period" && w.size() == 2) {
            ok = number(w[1], period_ms) && period_ms >= 2 && period_ms <= 100;
            why = "period must be 2 to 100 ms";
        } else if (w[0] == "at") {
            // A new Step for each line, so no payload, values or fault can carry over from an
            // earlier one.
            Step step;
            ok = parse_at(w, step, why);
            if (ok) {
                steps.push_back(step);
            }
        } else {
            why = "unknown command '" + w[0] + "'";
        }
        if (!ok) {
            error = "line " + std::to_string(lineno) + ": " + why;
            return false;
        }
    }
    has_receiver = have_receiver;
    // A script needs at least one listener: a receiver, a FrSky port or the DroneCAN node. As this
    // is known only after the last line, the error carries that line's number.
    if (!have_receiver && frsky == Frsky::NONE && !can_receiver) {
        error = "line " + std::to_string(lineno) + ": no 'receiver' line";
        return false;
    }
    return true;
}

// Rebuilds the list without the MAVLITE steps and keeps the others in their order. Indices into
// steps taken before the call no longer fit afterwards.
void RcScript::drop_uplink_requests()
{
    std::vector<Step> kept;
    for (const Step &s : steps) {
        if (s.op != Step::Op::MAVLITE) {
            kept.push_back(s);
        }
    }
    steps = kept;
}

bool RcScript::load(const std::string &path, std::string &error)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(ss.str(), error);
}

} // namespace sim
