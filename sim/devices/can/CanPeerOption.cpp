/*
 * Turns the text of two command-line options into checked structs and builds their help from the
 * same table of kinds. parse_can_peer_option() brings the @ form to the colon form, looks up the
 * kind and leaves the list to parse_addresses(). parse_can_peer_fault() cuts off the time part
 * first, then splits kind, address and fault name and checks them against the kind's entry. The
 * output arguments may be partly written when a parse fails, so callers should use them after true
 * alone.
 */
#include "sim/devices/can/CanPeerOption.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

bool parse_number(const std::string &text, long &out)
{
    // Nine digits at most keep the value within a 32-bit long, so strtol cannot overflow.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    out = strtol(text.c_str(), nullptr, 10);
    return true;
}

bool parse_seconds(const std::string &text, double &out)
{
    // Without this test an empty text would pass as 0, because strtod would leave end on the
    // terminator.
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    out = strtod(text.c_str(), &end);
    // Rejects overflow such as "1e999" through errno, which strtod does not reset itself, and
    // trailing text such as "5s" through end. NaN fails both comparisons and infinity the upper
    // one.
    return errno == 0 && end != nullptr && *end == '\0' && out >= 0.0 && out < 1e9;
}

bool parse_addresses(const CanPeerKind &kind, const std::string &text, std::vector<uint8_t> &out,
                     std::string &error)
{
    out.clear();
    size_t pos = 0;
    while (true) {
        const size_t comma = text.find(',', pos);
        // A trailing comma, as in "1,", leaves an empty last item, which parse_number() rejects.
        const std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t dash = item.find('-');
        long lo = 0, hi = 0;
        // A single number becomes a range of one through the comma operator. "2,5-7" yields 2, 5,
        // 6, 7; "-3" fails on its empty lower part and "1-2-3" on the second dash.
        const bool ok = dash == std::string::npos ? parse_number(item, lo) && ((hi = lo), true)
                                                  : parse_number(item.substr(0, dash), lo) &&
                                                        parse_number(item.substr(dash + 1), hi);
        if (!ok || lo > hi) {
            error = "--can " + std::string(kind.name) + ": bad address list \"" + text + "\"";
            return false;
        }
        // Checked before the loop, so a huge range is never expanded and the casts to uint8_t lose
        // nothing.
        if (lo < kind.min_address || hi > kind.max_address) {
            error = "--can " + std::string(kind.name) + ": addresses are " +
                    std::to_string(kind.min_address) + ".." + std::to_string(kind.max_address);
            return false;
        }
        for (long a = lo; a <= hi; a++) {
            out.push_back(uint8_t(a));
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    // Sorting puts repeats side by side, where adjacent_find can see them: "3,1-4" becomes 1, 2,
    // 3, 3, 4 and is refused.
    std::sort(out.begin(), out.end());
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
        error = "--can " + std::string(kind.name) + ": an address is given twice";
        return false;
    }
    return true;
}

} // namespace

bool CanPeerFault::active(uint64_t t_us) const
{
    const double t = double(t_us) * 1e-6;
    // The interval is half open: start 5 with duration 2 holds at 5.0 s but no longer at 7.0 s.
    return t >= start_s && (duration_s < 0.0 || t < start_s + duration_s);
}

const CanPeerKind *find_can_peer_kind(const std::string &name)
{
    for (const CanPeerKind *k = can_peer_kinds(); k->name != nullptr; k++) {
        if (name == k->name) {
            return k;
        }
    }
    return nullptr;
}

bool parse_can_peer_option(const char *text, CanPeerOption &opt, std::string &error)
{
    std::string s = text != nullptr ? text : "";
    // KIND@ADDRESS is KIND:ADDRESS; KIND@dna the dynamic id, address 0.
    const size_t at = s.find('@');
    // "gnss@dna" becomes "gnss:0" and "esc@2" becomes "esc:2", so one path below handles both
    // forms.
    if (at != std::string::npos && s.find(':') == std::string::npos) {
        const std::string address = s.substr(at + 1);
        s = s.substr(0, at) + ":" + (address == "dna" ? "0" : address);
    }
    const size_t colon = s.find(':');
    opt.kind = s.substr(0, colon);
    const CanPeerKind *kind = find_can_peer_kind(opt.kind);
    if (kind == nullptr) {
        error = "--can: unknown kind \"" + opt.kind + "\" (see --help)";
        return false;
    }
    const std::string list =
        colon == std::string::npos ? kind->default_addresses : s.substr(colon + 1);
    return parse_addresses(*kind, list, opt.addresses, error);
}

bool parse_can_peer_fault(const char *text, CanPeerFault &fault, std::string &error)
{
    std::string s = text != nullptr ? text : "";
    // Set in advance for the early returns on malformed text; later checks replace it with a more
    // specific reason, and success clears it.
    error = "--can-fault: expected KIND:ADDRESS:FAULT[@T[+D]], got \"" + s + "\"";
    const size_t at = s.find('@');
    if (at != std::string::npos) {
        const std::string when = s.substr(at + 1);
        s = s.substr(0, at);
        const size_t plus = when.find('+');
        // Without a plus sign, substr takes all of when and duration_s keeps the value the caller
        // passed in.
        if (!parse_seconds(when.substr(0, plus), fault.start_s) ||
            (plus != std::string::npos &&
             !parse_seconds(when.substr(plus + 1), fault.duration_s))) {
            return false;
        }
    }
    const size_t c1 = s.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos) {
        return false;
    }
    fault.kind = s.substr(0, c1);
    fault.fault = s.substr(c2 + 1);
    const CanPeerKind *kind = find_can_peer_kind(fault.kind);
    if (kind == nullptr) {
        error = "--can-fault: unknown kind \"" + fault.kind + "\" (see --help)";
        return false;
    }
    long address = 0;
    // In "esc:2:silent" the colons are at 3 and 5, so this takes one character from position 4. A
    // list such as "1,2" is refused, since a fault names one address.
    if (!parse_number(s.substr(c1 + 1, c2 - c1 - 1), address) || address < kind->min_address ||
        address > kind->max_address) {
        error = "--can-fault " + fault.kind + ": addresses are " +
                std::to_string(kind->min_address) + ".." + std::to_string(kind->max_address);
        return false;
    }
    fault.address = uint8_t(address);
    for (const char *const *f = kind->faults; f != nullptr && *f != nullptr; f++) {
        if (fault.fault == *f) {
            error.clear();
            return true;
        }
    }
    error = "--can-fault " + fault.kind + ": unknown fault \"" + fault.fault + "\" (see --help)";
    return false;
}

std::string can_peer_usage()
{
    std::string out;
    for (const CanPeerKind *k = can_peer_kinds(); k->name != nullptr; k++) {
        out += "                       ";
        out += k->name;
        out += " (";
        out += std::to_string(k->min_address) + ".." + std::to_string(k->max_address);
        out += ", default ";
        out += k->default_addresses;
        out += "):\n                         ";
        out += k->help;
        out += "\n";
        if (k->faults != nullptr && k->faults[0] != nullptr) {
            out += "                         faults:";
            for (const char *const *f = k->faults; *f != nullptr; f++) {
                out += " ";
                out += *f;
            }
            out += "\n";
        }
    }
    return out;
}

} // namespace sim
