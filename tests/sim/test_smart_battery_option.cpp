// --smart-battery VARIANT[@BUS]: accepted forms and the errors of bad
// ones (which make halvark-sim exit with status 2).
#include "sim/SimOptions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SmartBatteryOption, Forms)
{
    struct Case {
        const char *value;
        bool ok;
        const char *variant;
        // 255 is the bus value when the text has no @BUS part. Buses 0 and 1 are accepted and 2 is
        // refused.
        uint8_t bus;
    } cases[] = {
        {"generic", true, "generic", 255},
        {"sui@1", true, "sui", 1},
        {"maxell@0", true, "maxell", 0},
        {"rotoye", true, "rotoye", 255},
        {"neodesign", true, "neodesign", 255},
        {"bogus", false, "", 0},
        {"generic@2", false, "", 0},
        {"generic@", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sim::SimOptions opts;
        std::string error;
        const char *argv[] = {"halvark-sim", "--smart-battery", c.value};
        // The count of 3 includes the value even when it is empty, so that row tests a bad value
        // and not a missing one.
        EXPECT_EQ(sim::parse_sim_options(3, argv, opts, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(opts.smart_battery, c.variant);
            EXPECT_EQ(opts.smart_battery_bus, c.bus);
        } else {
            // Only the option's name is required in the message, so its wording may change freely.
            EXPECT_NE(error.find("--smart-battery"), std::string::npos) << error;
        }
    }
    sim::SimOptions opts;
    std::string error;
    // The option comes last with nothing after it, which must fail without reading beyond the
    // count of 2.
    const char *missing[] = {"halvark-sim", "--smart-battery"};
    EXPECT_FALSE(sim::parse_sim_options(2, missing, opts, error));
    // An empty variant is the default, distinct from every accepted name.
    EXPECT_TRUE(sim::SimOptions().smart_battery.empty());
}

} // namespace
