// The --can and --can-fault options of halvark-sim and the table of peer
// kinds they name.
//
//   --can KIND[:ADDRESSES]        peers of KIND on the board's CAN bus, one
//                                 per address; ADDRESSES is a comma list of
//                                 numbers and ranges ("1-4", "1,3",
//                                 "2,5-7"); without it the kind's default;
//   --can KIND@ADDRESS            the same for one address; KIND@dna is
//                                 address 0, a DroneCAN peer that obtains
//                                 its node id from the board's allocator
//   --can-fault KIND:ADDRESS:FAULT[@T[+D]]
//                                 the peer of KIND at ADDRESS shows FAULT
//                                 from T simulated seconds on (default 0)
//                                 for D seconds (default: to the end)
//
// Each kind is one entry of can_peer_kinds() (CanPeerKinds.cpp): its name,
// its address range, its default addresses, its faults, a line of help
// and the factory that builds one peer. A new kind of peer joins by adding
// its entry there; parsing, --help and the simulator's start-up read the
// table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class CanPeer;
struct CanPeerContext;

struct CanPeerOption {
    std::string kind;
    std::vector<uint8_t> addresses; // ascending, no repeats
};

struct CanPeerFault {
    std::string kind;
    uint8_t address = 0;
    std::string fault;
    double start_s = 0.0;
    double duration_s = -1.0; // < 0: to the end of the run

    // Whether the fault holds at simulated time t_us.
    bool active(uint64_t t_us) const;
};

struct CanPeerKind {
    const char *name;
    uint8_t min_address, max_address;
    const char *default_addresses; // a list as ADDRESSES takes it
    const char *const *faults;     // null-terminated
    const char *help;              // one line for --help
    std::unique_ptr<CanPeer> (*make)(const CanPeerContext &context, uint8_t address);
};

// The kinds, ended by an entry with a null name.
const CanPeerKind *can_peer_kinds();
// The kind named name; null when unknown.
const CanPeerKind *find_can_peer_kind(const std::string &name);

// Parses a --can value into opt; false with a one-line reason in error.
[[nodiscard]] bool parse_can_peer_option(const char *text, CanPeerOption &opt, std::string &error);
// Parses a --can-fault value into fault; false with a one-line reason.
[[nodiscard]] bool parse_can_peer_fault(const char *text, CanPeerFault &fault, std::string &error);
// The --help lines of the kinds and their faults.
std::string can_peer_usage();

} // namespace sim
