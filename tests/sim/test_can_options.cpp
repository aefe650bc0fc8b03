// --can, --can-fault and --can-trace: address lists, kinds and faults as a
// user types them, and the clear errors for the rest.
#include "sim/SimOptions.hpp"
#include "sim/devices/can/CanPeerOption.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared entry for the tests that need a whole command line: it runs the real option parser and
// leaves the result in opts and error. args is taken by value, so the program name put in front
// stays out of the caller's list, and a failing row still prints its own first option as args[0].
bool parse(std::vector<const char *> args, sim::SimOptions &opts, std::string &error)
{
    // Fills the argv[0] slot, so each test lists just the options.
    args.insert(args.begin(), "halvark-sim");
    return sim::parse_sim_options(int(args.size()), args.data(), opts, error);
}

TEST(CanOption, AddressListsGiveTheirPeers)
{
    struct Case {
        const char *text;
        const char *kind;
        std::vector<uint8_t> addresses;
    };
    // Addresses follow either ':' or '@' and come out in ascending order whatever the typed order:
    // "7,2-3" gives 2, 3, 7. A range includes both ends, so "5-5" is the single address 5. The
    // word dna is stored as address 0, which is also what a bare "allocatee" gets.
    const Case cases[] = {
        {"piccolo-esc:1-4", "piccolo-esc", {1, 2, 3, 4}},
        {"piccolo-servo:1,3", "piccolo-servo", {1, 3}},
        {"piccolo-esc:7,2-3", "piccolo-esc", {2, 3, 7}},
        {"piccolo-esc:16", "piccolo-esc", {16}},
        {"piccolo-esc", "piccolo-esc", {1, 2, 3, 4}}, // the kind's default
        {"piccolo-servo:5-5", "piccolo-servo", {5}},
        {"gnss@dna", "gnss", {0}}, // a DroneCAN id from the board
        {"gnss@42", "gnss", {42}},
        {"allocatee@dna", "allocatee", {0}},
        {"allocatee", "allocatee", {0}},
        {"piccolo-esc@3", "piccolo-esc", {3}},
    };
    for (const Case &c : cases) {
        sim::CanPeerOption opt;
        std::string error;
        // A failed parse ends the whole test here, since the checks below would read an option
        // that was not filled in.
        ASSERT_TRUE(sim::parse_can_peer_option(c.text, opt, error)) << c.text << ": " << error;
        EXPECT_EQ(opt.kind, c.kind) << c.text;
        EXPECT_EQ(opt.addresses, c.addresses) << c.text;
    }
}

TEST(CanOption, BadValuesAreRefusedWithTheirReason)
{
    struct Case {
        std::vector<const char *> args;
        const char *reason; // a part of the error
    };
    // Two sorts of refusal are kept apart. Text that does not read as a list ("4-2", "1,,2", "x")
    // is a bad address list, while a readable number outside the kind's range names that range.
    // "piccolo-esc@dna" falls in the second sort, because dna stands for 0 and this kind starts at
    // 1. An address may appear once per kind, even across several --can options: 1-3 followed by 3
    // is refused. A fault needs a peer set up by --can, but its range is checked first, so address
    // 99 reports the range and not the absent peer.
    const Case cases[] = {
        {{"--can", "toaster:1"}, "unknown kind"},
        {{"--can", "piccolo-esc:0"}, "addresses are 1..16"},
        {{"--can", "piccolo-esc:17"}, "addresses are 1..16"},
        {{"--can", "piccolo-esc:4-2"}, "bad address list"},
        {{"--can", "piccolo-esc:1,,2"}, "bad address list"},
        {{"--can", "piccolo-esc:"}, "bad address list"},
        {{"--can", "piccolo-esc:x"}, "bad address list"},
        {{"--can", "piccolo-esc:-3"}, "bad address list"},
        {{"--can", "piccolo-esc:1,1"}, "given twice"},
        {{"--can", "gnss@126"}, "addresses are 0..125"},
        {{"--can", "gnss@"}, "bad address list"},
        {{"--can", "gnss@dnax"}, "bad address list"},
        {{"--can", "piccolo-esc@dna"}, "addresses are 1..16"},
        {{"--can", "piccolo-esc:1-3", "--can", "piccolo-esc:3"}, "address 3 is given twice"},
        {{"--can"}, ""},
        {{"--can-trace"}, ""},
        {{"--can", "piccolo-esc:1", "--can-fault", "piccolo-esc:2:silent"}, "no --can"},
        {{"--can", "piccolo-esc:1", "--can-fault", "piccolo-esc:1:melt"}, "unknown fault"},
        {{"--can", "piccolo-esc:1", "--can-fault", "piccolo-esc:1"}, "expected KIND:ADDRESS"},
        {{"--can", "piccolo-esc:1", "--can-fault", "piccolo-esc:1:silent@x"}, "expected"},
        {{"--can", "piccolo-esc:1", "--can-fault", "piccolo-esc:1:silent@-1"}, "expected"},
        {{"--can", "piccolo-esc:1", "--can-fault", "piccolo-esc:99:silent"}, "addresses are"},
        {{"--can", "piccolo-esc:1", "--can-fault", "toaster:1:silent"}, "unknown kind"},
    };
    for (const Case &c : cases) {
        // Fresh options for each row: many rows add piccolo-esc:1, and peers left over from an
        // earlier row would count as given twice.
        sim::SimOptions opts;
        std::string error;
        EXPECT_FALSE(parse(c.args, opts, error)) << c.args[0] << " " << c.args.back();
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(error.empty());
    }
}

TEST(CanOption, PeersFaultsAndTraceAreTaken)
{
    sim::SimOptions opts;
    std::string error;
    // Repeated options add up in the order typed, so the servo is peer 1 and its fault is fault 1.
    // Both kinds use addresses 1 and 3 here, which is allowed because addresses need to be unique
    // only within a kind.
    ASSERT_TRUE(parse({"--can", "piccolo-esc:1-4", "--can", "piccolo-servo:1,3", "--can-fault",
                       "piccolo-esc:2:silent@3.5+2", "--can-fault", "piccolo-servo:3:hwinhibit",
                       "--can-trace", "bus.txt"},
                      opts, error))
        << error;
    ASSERT_EQ(opts.can_peers.size(), 2u);
    EXPECT_EQ(opts.can_peers[1].kind, "piccolo-servo");
    EXPECT_EQ(opts.can_trace_file, "bus.txt");
    ASSERT_EQ(opts.can_faults.size(), 2u);
    const sim::CanPeerFault &f = opts.can_faults[0];
    EXPECT_EQ(f.kind, "piccolo-esc");
    EXPECT_EQ(f.address, 2);
    EXPECT_EQ(f.fault, "silent");
    // From 3.5 s for 2 s.
    const struct {
        // Microseconds, while the option takes seconds. "@3.5+2" starts at 3500000 and ends at
        // 3500000 + 2000000 = 5500000. The start is included and the end is not, so the fault is
        // still active at 5499999 and over at 5500000.
        uint64_t t_us;
        bool active;
    } times[] = {{0, false}, {3499999, false}, {3500000, true}, {5499999, true}, {5500000, false}};
    for (const auto &t : times) {
        EXPECT_EQ(f.active(t.t_us), t.active) << t.t_us;
    }
    // Without a time: from the start to the end.
    EXPECT_TRUE(opts.can_faults[1].active(0));
    // 1e12 us is a million seconds, over eleven days, far past the length of an ordinary run.
    EXPECT_TRUE(opts.can_faults[1].active(uint64_t(1e12)));
}

TEST(CanOption, EveryKindIsBuiltAndItsDefaultsParse)
{
    // The table of kinds ends with an entry whose name is null, so the loop needs no count and a
    // kind added to the table is checked without a change here.
    for (const sim::CanPeerKind *k = sim::can_peer_kinds(); k->name != nullptr; k++) {
        EXPECT_NE(k->make, nullptr) << k->name;
        EXPECT_LE(k->min_address, k->max_address) << k->name;
        sim::CanPeerOption opt;
        std::string error;
        // The bare name carries no addresses, so this makes the parser use the kind's own default
        // list.
        EXPECT_TRUE(sim::parse_can_peer_option(k->name, opt, error)) << k->name << ": " << error;
        EXPECT_FALSE(opt.addresses.empty()) << k->name;
    }
}

TEST(CanOption, HelpListsEveryKindAndItsFaults)
{
    const std::string help = sim::sim_usage();
    for (const sim::CanPeerKind *k = sim::can_peer_kinds(); k->name != nullptr; k++) {
        EXPECT_NE(help.find(k->name), std::string::npos) << k->name;
        // A kind may have a null fault list; otherwise the list itself ends with a null pointer.
        // The list pointer has to be tested before it is read through.
        for (const char *const *f = k->faults; f != nullptr && *f != nullptr; f++) {
            EXPECT_NE(help.find(*f), std::string::npos) << *f;
        }
    }
    for (const char *opt :
         {"--can KIND[:ADDRESSES]", "--can-fault", "--can-trace FILE", "--help"}) {
        // The search is for the exact text, placeholder included, so rewording an option's help
        // line means changing the list above too.
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    }
}

} // namespace
