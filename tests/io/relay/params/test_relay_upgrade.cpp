// The relays' settings carried over from the older layout, which had one
// group of four pins, a common default and two more pins (elements 0-3,
// 4 and 5-6 under the relay key) and no relay functions: records written
// as an older firmware left them, then the start-up conversion, read back
// from memory and from the store.
#include "io/relay/HK_Relay.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/core/param/OldRecord.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

constexpr uint16_t RELAY_KEY = 15;
constexpr int8_t NO_OLD = -100; // no old record for this element
constexpr uint8_t OLD_PIN_ELEMENT[6] = {0, 1, 2, 3, 5, 6};
constexpr uint8_t OLD_DEFAULT_ELEMENT = 4;

class RelayUpgrade : public ::testing::Test {
protected:
    std::unique_ptr<HK_Relay> relay;
    mainloop_test::ParamStore store;

    void SetUp() override
    {
        hal_test::reset();
        relay.reset(new HK_Relay());
        store.add_group("RELAY", relay.get(), HK_Relay::var_info, RELAY_KEY);
        store.start();
    }
    void TearDown() override
    {
        store.clear();
        relay.reset();
    }
    static bool saved(unsigned relay_number, const char *what)
    {
        char name[HK_Param::MAX_NAME_SIZE + 1];
        snprintf(name, sizeof(name), "RELAY%u_%s", relay_number, what);
        hk_var_type type;
        HK_Param *p = HK_Param::find(name, &type);
        mainloop_test::ParamStore::drain();
        return p != nullptr && p->configured_in_storage();
    }
};

TEST_F(RelayUpgrade, OldPinsBecomeRelaysWithTheirOwnersFunctions)
{
    struct Relay {
        int8_t function;
        int16_t pin;
        int8_t default_state;
        bool saved; // the function was stored by the conversion
    };
    struct Case {
        const char *what;
        int8_t old_pin[6]; // NO_OLD: no record
        int8_t old_default;
        HK_Relay::LegacyRelays legacy;
        Relay expected[6];
    };
    HK_Relay::LegacyRelays none;
    HK_Relay::LegacyRelays skid_brushed; // the mixer's relays 1 and 2
    skid_brushed.mixer[0] = 0;
    skid_brushed.mixer[1] = 1;
    HK_Relay::LegacyRelays owners; // camera on relay 3, ignition on 6, parachute on 5
    owners.camera = 2;
    owners.ignition = 5;
    owners.parachute = 4;
    const Case cases[] = {
        {"generic relays where pins were set; none where the old pin is negative",
         {50, 51, -1, 53, 54, 55},
         1,
         none,
         {{1, 50, 1, true},
          {1, 51, 1, true},
          {0, -1, 0, false},
          {1, 53, 1, true},
          {1, 54, 1, true},
          {1, 55, 1, true}}},
        {"the mixer's direction relays",
         {50, 51, NO_OLD, NO_OLD, NO_OLD, NO_OLD},
         NO_OLD,
         skid_brushed,
         {{5, 50, 0, true},
          {6, 51, 0, true},
          {0, -1, 0, false},
          {0, -1, 0, false},
          {0, -1, 0, false},
          {0, -1, 0, false}}},
        {"owners' functions even without a pin",
         {NO_OLD, NO_OLD, NO_OLD, 52, -1, 57},
         2,
         owners,
         {{0, -1, 0, false},
          {0, -1, 0, false},
          {4, -1, 2, true},
          {1, 52, 2, true},
          {3, -1, 2, true},
          {2, 57, 2, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint8_t i = 0; i < 6; i++) {
            if (c.old_pin[i] != NO_OLD) {
                param_test::put_old_record(RELAY_KEY, HK_PARAM_INT8, OLD_PIN_ELEMENT[i],
                                           &c.old_pin[i]);
            }
        }
        if (c.old_default != NO_OLD) {
            param_test::put_old_record(RELAY_KEY, HK_PARAM_INT8, OLD_DEFAULT_ELEMENT,
                                       &c.old_default);
        }
        relay->init(c.legacy);
        for (uint8_t i = 0; i < 6; i++) {
            SCOPED_TRACE(i + 1);
            const Relay &e = c.expected[i];
            EXPECT_EQ(relay->params(i).function, e.function);
            EXPECT_EQ(relay->params(i).pin, e.pin);
            EXPECT_EQ(relay->params(i).default_state, e.default_state);
            EXPECT_EQ(saved(i + 1, "FUNCTION"), e.saved);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(RelayUpgrade, StoredNewSettingsWin)
{
    // Relay 1 was set up under the new layout; relay 2 has only its new pin.
    relay->params(0).function = HK_Relay_Params::CAMERA;
    relay->params(0).pin = 57;
    relay->params(1).pin = 58;
    for (const char *name : {"RELAY1_FUNCTION", "RELAY1_PIN", "RELAY2_PIN"}) {
        hk_var_type type;
        HK_Param::find(name, &type)->save(true);
    }
    mainloop_test::ParamStore::drain();
    const int8_t old_pins[2] = {50, 51};
    const int8_t old_default = 1;
    param_test::put_old_record(RELAY_KEY, HK_PARAM_INT8, 0, &old_pins[0]);
    param_test::put_old_record(RELAY_KEY, HK_PARAM_INT8, 1, &old_pins[1]);
    param_test::put_old_record(RELAY_KEY, HK_PARAM_INT8, OLD_DEFAULT_ELEMENT, &old_default);

    relay->init();

    EXPECT_EQ(relay->params(0).function, HK_Relay_Params::CAMERA);
    EXPECT_EQ(relay->params(0).pin, 57);
    EXPECT_EQ(relay->params(0).default_state, 0); // its group is left alone
    EXPECT_EQ(relay->params(1).function, HK_Relay_Params::RELAY);
    EXPECT_EQ(relay->params(1).pin, 58); // the stored new pin, not the old 51
    EXPECT_EQ(relay->params(1).default_state, 1);
    EXPECT_TRUE(saved(2, "FUNCTION"));
    EXPECT_TRUE(saved(2, "DEFAULT"));

    // A second start finds the functions stored: the conversion is done.
    relay->params(1).pin = 40;
    relay->init();
    EXPECT_EQ(relay->params(1).pin, 40);
}

TEST_F(RelayUpgrade, WithoutOldSettingsNothingIsConverted)
{
    // A pin from a defaults file, the function left at 0: the relay stays
    // off and nothing is written.
    relay->params(1).pin = 58;
    relay->init();
    EXPECT_EQ(relay->params(1).function, HK_Relay_Params::NONE);
    EXPECT_FALSE(saved(2, "FUNCTION"));
    EXPECT_FALSE(saved(2, "PIN"));
}

} // namespace
