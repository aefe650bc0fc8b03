// A defaults file naming settings of a group that appears after it is
// read (a driver made at init whose table the front end then points to):
// the settings apply when the group takes its stored values, a stored
// value still wins, and a last pass keeps nothing for later.
#include "tests/core/param/ParamTables.hpp"

#include <cstring>
#include <memory>

namespace param_test {
namespace {

using P = HK_Param;

struct Driver {
    HK_Float volt_mult;
    HK_Int8 pin;
    static const P::GroupInfo var_info[];
};

const P::GroupInfo Driver::var_info[] = {
    {"MULT", offsetof(Driver, volt_mult), {1.0f}, 0, 1, HK_PARAM_FLOAT},
    {"PIN", offsetof(Driver, pin), {10.0f}, 0, 2, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

// A front end whose driver and its table exist only once made.
struct Front {
    HK_Int8 type;
    Driver *driver = nullptr;
    static const P::GroupInfo *driver_info;
    static const P::GroupInfo var_info[];
};
const P::GroupInfo *Front::driver_info = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const P::GroupInfo Front::var_info[] = {
    {"TYPE", offsetof(Front, type), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"_",
     offsetof(Front, driver),
     {&Front::driver_info},
     P::FLAG_POINTER | P::FLAG_INFO_POINTER,
     1,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

class ParamLaterGroups : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
        Front::driver_info = nullptr;
        info[0] = {"SYSID", &sysid, {1.0f}, 0, 1, HK_PARAM_INT8};
        info[1] = {"BATT", &front, {Front::var_info}, 0, 2, HK_PARAM_GROUP};
        info[2] = {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE};
        registry.reset(new P(info));
        P::setup_object_defaults(&front, Front::var_info);
        P::setup_sketch_defaults();
        ASSERT_TRUE(P::load_all());
    }
    void TearDown() override
    {
        front.driver = nullptr;
        Front::driver_info = nullptr;
        registry.reset();
    }
    // The driver made at init, as the front end makes it: table
    // defaults, then the front end points to it and loads its records.
    void make_driver()
    {
        P::setup_object_defaults(&driver, Driver::var_info);
        front.driver = &driver;
        Front::driver_info = Driver::var_info;
        P::load_object_from_eeprom(&driver, Driver::var_info);
    }
    void load(const char *text, bool last_pass)
    {
        P::load_param_defaults(text, int32_t(strlen(text)), last_pass);
    }

    HK_Int8 sysid;
    Front front;
    Driver driver;
    P::Info info[3];
    std::unique_ptr<P> registry;
};

const char *const TEXT = "SYSID 7\nBATT_MULT 10.1\nBATT_PIN 3 @READONLY\nBATT_NONE 1\n";

TEST_F(ParamLaterGroups, a_group_that_appears_later_takes_its_defaults_lines)
{
    load(TEXT, false);
    EXPECT_EQ(sysid.get(), 7);
    EXPECT_EQ(P::num_param_overrides(), 1);
    make_driver();
    EXPECT_FLOAT_EQ(driver.volt_mult.get(), 10.1f);
    EXPECT_EQ(driver.pin.get(), 3);
    EXPECT_EQ(P::num_param_overrides(), 3);
    EXPECT_EQ(P::num_read_only(), 1);
    EXPECT_TRUE(driver.pin.is_read_only());
    EXPECT_TRUE(driver.volt_mult.configured());
    // A run-time default does not move an overridden setting.
    driver.volt_mult.set_default(2.0f);
    EXPECT_FLOAT_EQ(driver.volt_mult.get(), 10.1f);
    // Another group appearing takes nothing more: each line applies once.
    P::load_object_from_eeprom(&driver, Driver::var_info);
    EXPECT_EQ(P::num_param_overrides(), 3);
}

TEST_F(ParamLaterGroups, a_stored_value_wins_over_a_later_defaults_line)
{
    make_driver();
    driver.volt_mult.set_and_save(5.0f);
    world().scheduler.run_io();
    // The driver goes, as at a new start-up before init; the file is read.
    front.driver = nullptr;
    Front::driver_info = nullptr;
    driver.volt_mult.set(1.0f);
    load(TEXT, false);
    make_driver();
    EXPECT_FLOAT_EQ(driver.volt_mult.get(), 5.0f);
    EXPECT_EQ(driver.pin.get(), 3) << "not stored: the file's value";
    bool read_only = true;
    EXPECT_TRUE(driver.volt_mult.configured_in_defaults_file(read_only));
    EXPECT_FALSE(read_only);
}

TEST_F(ParamLaterGroups, a_last_pass_keeps_nothing_for_later)
{
    load(TEXT, true);
    make_driver();
    EXPECT_FLOAT_EQ(driver.volt_mult.get(), 1.0f);
    EXPECT_EQ(driver.pin.get(), 10);
    EXPECT_EQ(P::num_param_overrides(), 1);
    // A new text replaces what was kept.
    front.driver = nullptr;
    Front::driver_info = nullptr;
    load(TEXT, false);
    load("SYSID 2\n", false);
    make_driver();
    EXPECT_FLOAT_EQ(driver.volt_mult.get(), 1.0f);
}

} // namespace
} // namespace param_test
