// --esc-boot OUT:KIND[:FAULT][,...]: accepted forms and the errors of bad
// ones (which make halvark-sim exit with status 2).
#include "sim/SimOptions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds each option value to the real parser and writes the accepted entries back as one string,
// so a single comparison covers their number, order and fields. Refused values must give an error
// that names the option. A command line that ends right after the option is tried last.
TEST(EscBootOption, Forms)
{
    // Outputs run from 1 to 8 and each may be listed once, so "1:silabs,1:arm" is refused although
    // both entries are valid alone.
    struct Case {
        const char *value;
        bool ok;
        // Each entry ends with a space, and the colon before the fault stays when no fault was
        // given: "1:silabs" becomes "1:silabs: ".
        const char *parsed; // "OUT:KIND:FAULT" of each, space separated
    } cases[] = {
        {"1:silabs", true, "1:silabs: "},
        {"1:silabs,3:arm", true, "1:silabs: 3:arm: "},
        {"8:atmel:late", true, "8:atmel:late "},
        {"2:unknown:silent,4:arm:badcrc,5:silabs:status", true,
         "2:unknown:silent 4:arm:badcrc 5:silabs:status "},
        {"0:silabs", false, ""},
        {"9:silabs", false, ""},
        {"10:silabs", false, ""},
        {"1:blheli", false, ""},
        {"1:silabs:slow", false, ""},
        {"1:silabs:late:x", false, ""},
        {"1", false, ""},
        {"1:silabs,1:arm", false, ""},
        {"1:silabs,", false, ""},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sim::SimOptions opts;
        std::string error;
        const char *argv[] = {"halvark-sim", "--esc-boot", c.value};
        EXPECT_EQ(sim::parse_sim_options(3, argv, opts, error), c.ok) << error;
        if (c.ok) {
            std::string got;
            for (const sim::SimOptions::EscBoot &e : opts.esc_boots) {
                got += std::to_string(e.output) + ":" + e.kind + ":" + e.fault + " ";
            }
            EXPECT_EQ(got, c.parsed);
        } else {
            EXPECT_NE(error.find("--esc-boot"), std::string::npos) << error;
        }
    }
    sim::SimOptions opts;
    std::string error;
    // With a count of 2 there is no argument after the option, so the parser must notice this and
    // not read past the end.
    const char *missing[] = {"halvark-sim", "--esc-boot"};
    EXPECT_FALSE(sim::parse_sim_options(2, missing, opts, error));
    EXPECT_TRUE(sim::SimOptions().esc_boots.empty());
}

} // namespace
