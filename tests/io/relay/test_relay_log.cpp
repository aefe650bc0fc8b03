// RELY records: one per change of a relay's state, none when a relay is
// set to the state it has, read back from the log by the independent
// reader of tools/.
#include "tests/core/logger/LoggerFakes.hpp"

#include "io/relay/HK_Relay.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"

#include <sstream>

namespace {

class RelayLog : public LoggerFixture {};

TEST_F(RelayLog, EachChangeWritesOneRecord)
{
    start();
    run_until_logging();
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] {
        HK_Relay relay;
        for (uint8_t i : {0, 3}) {
            relay.params(i).function = HK_Relay_Params::RELAY;
            relay.params(i).pin = int16_t(1003 + i); // hardpoints: no pin driver needed
        }
        relay.init(); // both start off: nothing changes
        relay.set(uint8_t(0), true);
        relay.set(uint8_t(0), true); // already on
        relay.toggle(3);
        relay.set(uint8_t(0), false);
        relay.set(uint8_t(5), true); // no pin
    });
    flush();
    std::string out;
    ASSERT_EQ(reader("/HKV/LOGS/00000001.BIN", "--csv RELY", out), 0) << out;
    std::istringstream rows(out);
    std::string row;
    std::getline(rows, row);
    EXPECT_EQ(row, "TimeUS,Instance,State");
    std::vector<std::string> got;
    while (std::getline(rows, row)) {
        if (row.find(": warning: ") == std::string::npos) {
            got.push_back(row.substr(row.find(',') + 1)); // instance and state
        }
    }
    const std::vector<std::string> want = {"0,1", "3,1", "0,0"};
    EXPECT_EQ(got, want) << out;
}

} // namespace
