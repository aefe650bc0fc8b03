// Lookup, names, enumeration, the table check and value conversion.
#include "tests/core/param/ParamTables.hpp"
#include "tests/support/FailingAllocations.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace param_test {
namespace {

using P = HK_Param;

// Checks how the parameter tables turn into names, addresses, types, flags and values, through
// lookup, enumeration, defaults and a check of the tables themselves. Most tests here work on the
// vehicle and the table array info from ParamFixture: they change a value or a table entry and
// then ask the static functions of HK_Param what they now see. The count of parameters is cached
// between such calls, so a test that edits a table or a setting directly has to invalidate it
// before counting again. The last tests build small tables of their own, with one registry alive
// at a time, and expect broken ones to be refused or to stop start-up.
class ParamTables : public ParamFixture {
protected:
    // Every scalar name of the enumeration, in order.
    std::vector<std::string> names()
    {
        // The token carries the position from one call to the next and the type is refilled with
        // it, so both must be passed on unchanged. The final true asks for the element suffix: a
        // vector gives COMPASS_OFS_X, _Y and _Z as three names.
        std::vector<std::string> out;
        P::ParamToken token;
        hk_var_type type;
        for (P *ap = P::first(&token, &type); ap != nullptr; ap = P::next_scalar(&token, &type)) {
            char name[P::MAX_NAME_SIZE + 1];
            ap->copy_name_token(token, name, sizeof(name), true);
            out.push_back(name);
        }
        return out;
    }
};

TEST_F(ParamTables, FindMatchesNamesAsTheTablesSay)
{
    Vehicle &v = *vehicle;
    struct Case {
        const char *name;
        const void *expected; // null: not found
        hk_var_type type;
    };
    // A vector and its X element share one address, so only the reported type tells them apart; Y
    // and Z lie one and two floats further, at 4 and 8 bytes. The suffix must match exactly,
    // unlike the member name before it. FLOW_ORDER is found although its group is disabled,
    // because find does not hide anything for that reason.
    const Case cases[] = {
        {"SCHED_LOOP_RATE", &v.sched.loop_rate, HK_PARAM_INT16},
        {"SCHED_loop_rate", &v.sched.loop_rate, HK_PARAM_INT16}, // member ignores case
        {"sched_loop_rate", nullptr, HK_PARAM_NONE},             // prefix does not
        {"sysid", &v.sysid, HK_PARAM_INT8},                      // top level ignores case
        {"COMPASS_OFS", &v.compass.ofs, HK_PARAM_VECTOR3F},
        {"COMPASS_OFS_X", &v.compass.ofs, HK_PARAM_FLOAT},
        {"COMPASS_OFS_Y", reinterpret_cast<const char *>(&v.compass.ofs) + 4, HK_PARAM_FLOAT},
        {"COMPASS_OFS_Z", reinterpret_cast<const char *>(&v.compass.ofs) + 8, HK_PARAM_FLOAT},
        {"COMPASS_OFS_x", nullptr, HK_PARAM_NONE},
        {"COMPASS_OFS_W", nullptr, HK_PARAM_NONE},
        {"COMPASS_N_GAIN", &v.compass.nested.gain, HK_PARAM_FLOAT},
        {"COMPASS_n_gain", &v.compass.nested.gain, HK_PARAM_FLOAT},
        {"COMPASS_N_GAINX", nullptr, HK_PARAM_NONE},
        {"FLOW_ORDER", &v.flow.order, HK_PARAM_INT16},
        {"NOPE", nullptr, HK_PARAM_NONE},
        {"", nullptr, HK_PARAM_NONE},
    };
    for (const Case &c : cases) {
        hk_var_type type = HK_PARAM_NONE;
        EXPECT_EQ(P::find(c.name, &type), c.expected) << c.name;
        // On a miss only the null result is checked; the type is not part of what this test holds
        // find to.
        if (c.expected != nullptr) {
            EXPECT_EQ(type, c.type) << c.name;
        }
    }
}

TEST_F(ParamTables, FindReportsTheEntryFlags)
{
    hk_var_type type;
    uint16_t flags = 0;
    ASSERT_NE(P::find("SECRET", &type, &flags), nullptr);
    EXPECT_EQ(flags, P::FLAG_INTERNAL_USE_ONLY);
    ASSERT_NE(P::find("FLOW_ENABLE", &type, &flags), nullptr);
    EXPECT_EQ(flags, P::FLAG_ENABLE);
}

TEST_F(ParamTables, EnumerationOrderSkipsHiddenAndDisabled)
{
    // Names follow the order of the table rows, not their indexes: DEV_ID has index 3 yet comes
    // after the nested group with index 5. The vector counts three times, SECRET is listed despite
    // its internal-use flag, and the disabled FLOW group shows only its enable switch, which makes
    // 17 names.
    const std::vector<std::string> expected = {
        "FORMAT_VERSION", "SYSID",         "CRUISE",          "BITS",           "BIG16",
        "SECRET",         "K300",          "SCHED_LOOP_RATE", "SCHED_DEBUG",    "COMPASS_OFS_X",
        "COMPASS_OFS_Y",  "COMPASS_OFS_Z", "COMPASS_DEC",     "COMPASS_N_GAIN", "COMPASS_N_MODE",
        "COMPASS_DEV_ID", "FLOW_ENABLE",
    };
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_OFF);
}

TEST_F(ParamTables, EnablingAGroupInvalidatesTheCountAndShowsItsSiblings)
{
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_OFF);
    // set_enable drops the cached count by itself; the plain set used in the next test does not.
    vehicle->flow.enable.set_enable(1);
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_ON);
    const std::vector<std::string> n = names();
    // Must be an ASSERT: the lines below index up to 18, which would read past the end of a
    // shorter list.
    ASSERT_EQ(n.size(), COUNT_FLOW_ON);
    EXPECT_EQ(n[16], "FLOW_ENABLE");
    EXPECT_EQ(n[17], "FLOW_SCALE");
    EXPECT_EQ(n[18], "FLOW_ORDER");

    // With hiding turned off the siblings show even while disabled.
    vehicle->flow.enable.set_enable(0);
    // The switch is off again here, so the full count can only come from the hiding rule being
    // turned off.
    P::set_hide_disabled_groups(false);
    P::invalidate_count();
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_ON);
}

TEST_F(ParamTables, CountIsCachedUntilInvalidated)
{
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_OFF);
    vehicle->flow.enable.set(1); // no invalidation: the cache stands
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_OFF);
    P::invalidate_count();
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_ON);
}

TEST_F(ParamTables, FrameMaskedEntriesShowOnlyForTheirFrame)
{
    // The frame mask sits in the upper byte of the flags: 0x0200 shifted down by 8 is 0x02, the
    // value given to set_frame_type_flags below. Until that bit is set the entry is left out and
    // the count is one lower.
    info[7].flags = 0x0200; // K300 only for frame bit 1
    P::invalidate_count();
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_OFF - 1);
    P::set_frame_type_flags(0x02);
    P::invalidate_count();
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_OFF);
}

TEST_F(ParamTables, NullGroupObjectHidesTheGroup)
{
    // With FLAG_POINTER the entry holds the address of a pointer, which is followed at each
    // lookup. While it is null both SCHED_ members vanish, hence the count less 2. Pointing it at
    // an object later is enough for find to work, with no change to the table.
    SchedParams *none = nullptr;
    info[8].ptr = &none;
    info[8].flags = P::FLAG_POINTER;
    P::invalidate_count();
    EXPECT_EQ(P::count_parameters(), COUNT_FLOW_OFF - 2);
    hk_var_type type;
    EXPECT_EQ(P::find("SCHED_LOOP_RATE", &type), nullptr);
    SchedParams other;
    none = &other;
    EXPECT_EQ(P::find("SCHED_LOOP_RATE", &type), &other.loop_rate);
}

TEST_F(ParamTables, FindByIndexAndByNameFollowTheEnumeration)
{
    P::ParamToken token;
    hk_var_type type;
    EXPECT_EQ(P::find_by_index(0, &type, &token), &vehicle->format_version);
    // Indexes count scalars from 0, so the vector takes 9, 10 and 11, and 10 is its Y element, 4
    // bytes in. The last valid index is COUNT_FLOW_OFF - 1.
    EXPECT_EQ(P::find_by_index(10, &type, &token),
              reinterpret_cast<P *>(reinterpret_cast<char *>(&vehicle->compass.ofs) + 4));
    EXPECT_EQ(type, HK_PARAM_FLOAT);
    EXPECT_EQ(P::find_by_index(COUNT_FLOW_OFF, &type, &token), nullptr);

    // Unlike find, this lookup accepts a group prefix in lower case, and it passes over members of
    // a disabled group, as the enumeration does.
    EXPECT_EQ(P::find_by_name("compass_n_mode", &type, &token), &vehicle->compass.nested.mode);
    EXPECT_EQ(type, HK_PARAM_INT8);
    EXPECT_EQ(P::find_by_name("FLOW_SCALE", &type, &token), nullptr); // disabled
}

TEST_F(ParamTables, NamesAreBuiltFromPrefixesAndCutToTheBuffer)
{
    P::VarRef ref;
    ASSERT_TRUE(P::find_var_info(&vehicle->compass.nested.gain, ref));
    char name[17];
    P::copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, name, sizeof(name));
    EXPECT_STREQ(name, "COMPASS_N_GAIN");
    // Six bytes hold five characters and the terminator, so the name is cut but still ends
    // properly.
    char small[6];
    P::copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, small, sizeof(small));
    EXPECT_STREQ(small, "COMPA");

    ASSERT_TRUE(P::find_var_info(&vehicle->compass.ofs, ref));
    // The address of the vector is also that of its X element, so the last argument has to decide
    // between the two names. An address 8 bytes in can only be Z and gets its suffix without
    // asking.
    P::copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, name, sizeof(name), false);
    EXPECT_STREQ(name, "COMPASS_OFS");
    P::copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, name, sizeof(name), true);
    EXPECT_STREQ(name, "COMPASS_OFS_X");
    ASSERT_TRUE(P::find_var_info(reinterpret_cast<char *>(&vehicle->compass.ofs) + 8, ref));
    P::copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, name, sizeof(name));
    EXPECT_STREQ(name, "COMPASS_OFS_Z");
    // No room for the suffix: the name is left without it.
    char twelve[12];
    // COMPASS_OFS is 11 characters and fills the 12 bytes with its terminator. The suffix is
    // dropped whole, not cut to a lone underscore.
    P::copy_name_info(ref.info, ref.ginfo, ref.nesting, ref.idx, twelve, sizeof(twelve));
    EXPECT_STREQ(twelve, "COMPASS_OFS");

    // No entry has key 40. The buffer still holds COMPASS_OFS_Z from above, so an empty result
    // proves that the call cleared it.
    P::ParamToken bad{};
    bad.key = 40;
    registry->copy_name_token(bad, name, sizeof(name));
    EXPECT_STREQ(name, "");
}

TEST_F(ParamTables, GroupElementsFollowIndexAndNesting)
{
    struct Case {
        const void *var;
        uint32_t element;
    };
    Vehicle &v = *vehicle;
    // Each nesting level takes six bits, with the outer index lowest: 5 + 2 * 64 = 133. A nested
    // index 0 would add nothing and look like plain element 5, so it is stored as 63, giving 5 +
    // 63 * 64 = 4037. These numbers identify saved values, so changing the packing would orphan
    // them.
    const Case cases[] = {
        {&v.sysid, 0},
        {&v.sched.debug, 1},
        {&v.compass.ofs, 0},
        {&v.compass.nested.gain, 5 + (2 << 6)},  // 133
        {&v.compass.nested.mode, 5 + (63 << 6)}, // index 0 counts as 63 when nested
        {&v.compass.dev_id, 3},
    };
    for (const Case &c : cases) {
        P::VarRef ref;
        ASSERT_TRUE(P::find_var_info(c.var, ref));
        EXPECT_EQ(ref.group_element, c.element);
    }
}

TEST_F(ParamTables, KeyLookupByObject)
{
    uint16_t key = 0;
    EXPECT_TRUE(P::find_key_by_pointer(&vehicle->compass, key));
    EXPECT_EQ(key, KEY_COMPASS);
    // Cleared so that the next check cannot pass on the key left by the first call. A nested group
    // has no key of its own and reports that of its top-level group; the top-level search refuses
    // it, and a plain variable is no group for either.
    key = 0;
    EXPECT_TRUE(P::find_key_by_pointer(&vehicle->compass.nested, key));
    EXPECT_EQ(key, KEY_COMPASS);
    EXPECT_FALSE(P::find_top_level_key_by_pointer(&vehicle->compass.nested, key));
    EXPECT_FALSE(P::find_key_by_pointer(&vehicle->sysid, key));
}

TEST_F(ParamTables, SetFloatRoundsClampsAndIgnoresNonNumbers)
{
    struct Case {
        float in;
        hk_var_type type;
        float expected;
    };
    const Case cases[] = {
        {2.995f, HK_PARAM_INT16, 3.0f},
        {-1.995f, HK_PARAM_INT8, -2.0f},
        {1e10f, HK_PARAM_INT16, 32767.0f},
        {-1e10f, HK_PARAM_INT8, -128.0f},
        {1e10f, HK_PARAM_INT32, 2147483647.0f},
        {-1e10f, HK_PARAM_INT32, -2147483648.0f},
        {127.4f, HK_PARAM_INT8, 127.0f},
        {0.5f, HK_PARAM_FLOAT, 0.5f},
        {NAN, HK_PARAM_INT16, 9.0f},      // unchanged
        {INFINITY, HK_PARAM_FLOAT, 9.0f}, // unchanged
    };
    for (const Case &c : cases) {
        // Four aligned bytes can serve as a variable of each scalar type in the list. They start
        // at 9, which every one of these types holds exactly, so an ignored input shows as 9 and
        // not as a chance zero.
        alignas(4) uint8_t raw[4] = {};
        P *ap = reinterpret_cast<P *>(raw);
        P::set_value(c.type, ap, 9.0f);
        ap->set_float(c.in, c.type);
        EXPECT_FLOAT_EQ(ap->cast_to_float(c.type), c.expected) << c.in << " type " << int(c.type);
    }
    // A float cannot hold 2147483647 and rounds it to 2147483648, so the comparison above cannot
    // tell the exact limit from a near neighbour. The integer itself is compared here.
    int32_t big = 0;
    reinterpret_cast<P *>(&big)->set_float(1e10f, HK_PARAM_INT32);
    EXPECT_EQ(big, INT32_MAX);
}

TEST_F(ParamTables, ByNameSetsTruncateToTheType)
{
    // Setting by name cuts the fraction off, 400.9 to 400, where set_float takes 2.995 to 3.
    EXPECT_TRUE(P::set_and_save_by_name("SCHED_LOOP_RATE", 400.9f));
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 400);
    EXPECT_FALSE(P::set_and_save_by_name("COMPASS_OFS", 1.0f)); // not a scalar
    EXPECT_FALSE(P::set_and_save_by_name("NOPE", 1.0f));
    float value = 0;
    EXPECT_TRUE(P::get("SCHED_LOOP_RATE", value));
    EXPECT_FLOAT_EQ(value, 400.0f);
    EXPECT_FALSE(P::get("NOPE", value));

    EXPECT_TRUE(P::set_default_by_name("FLOW_ORDER", 5.7f));
    EXPECT_EQ(vehicle->flow.order.get(), 5);
}

TEST_F(ParamTables, DefaultsComeFromTablesAndRunTimeDefaults)
{
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 50);
    EXPECT_FLOAT_EQ(vehicle->compass.nested.gain.get(), 1.5f);
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 2.5f);

    vehicle->cruise.set_default(4.0f);
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 4.0f);
    vehicle->cruise.set_default(5.0f); // replaces the run-time default
    float def = 0;
    // check_default answers only for variables with a run-time default, so SYSID gives false even
    // though it has a table entry.
    EXPECT_TRUE(P::check_default(&vehicle->cruise, &def));
    EXPECT_FLOAT_EQ(def, 5.0f);
    EXPECT_FALSE(P::check_default(&vehicle->sysid, &def));

    // The enumeration reports the run-time default.
    P::ParamToken token;
    hk_var_type type;
    float enum_default = 0;
    P *ap = P::first(&token, &type);
    // Relies on CRUISE being listed and not being first, since only next_scalar is handed the
    // place for the default.
    while (ap != &vehicle->cruise) {
        ap = P::next_scalar(&token, &type, &enum_default);
    }
    EXPECT_FLOAT_EQ(enum_default, 5.0f);
}

// Without memory for a run-time default the value is still set and no
// default is recorded; without memory for the override table start-up
// stops with a message.
TEST_F(ParamTables, RunTimeDefaultsAndOverridesWithoutMemory)
{
    {
        // The inner block ends the allocation failures before the expectations run, as the test
        // framework needs memory too.
        FailingAllocations none;
        vehicle->cruise.set_default(4.0f);
    }
    EXPECT_FLOAT_EQ(vehicle->cruise.get(), 4.0f);
    float def = 0;
    EXPECT_FALSE(P::check_default(&vehicle->cruise, &def));

    const char text[] = "SYSID 7\n";
    // The statement runs in a child process, so neither the stop nor the failing allocations reach
    // this one.
    EXPECT_DEATH(
        {
            FailingAllocations none;
            P::load_param_defaults(text, int32_t(strlen(text)), true);
        },
        "Failed to allocate overrides");
}

TEST_F(ParamTables, DefaultByReferenceReadsTheFloatBehindTheVariable)
{
    // The table stores the distance from the default to the variable, not a value. With def at
    // offset 0 and value at offset 4 the distance is 4, and set-up reads the float 4 bytes before
    // the variable. The default must therefore live in the same object.
    struct WithRef {
        float def;
        HK_Float value;
    } obj{7.25f, {}};
    const P::GroupInfo table[] = {
        {"V",
         offsetof(WithRef, value),
         {ptrdiff_t(offsetof(WithRef, value) - offsetof(WithRef, def))},
         P::FLAG_DEFAULT_POINTER,
         0,
         HK_PARAM_FLOAT},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    P::setup_object_defaults(&obj, table);
    EXPECT_FLOAT_EQ(obj.value.get(), 7.25f);
}

TEST_F(ParamTables, DefaultsTextOverridesAndMarksReadOnly)
{
    // A space or a comma may part name and value. The comment, the blank line, the unknown name,
    // the overlong name and the line without a value are all passed over without stopping the
    // load, which leaves two overrides, one of them read-only.
    const char text[] = "# comment\n"
                        "\n"
                        "SYSID 7\n"
                        "SCHED_LOOP_RATE,300 @READONLY\n"
                        "NOT_A_PARAM 1\n"
                        "A_NAME_THAT_IS_TOO_LONG 1\n"
                        "CRUISE\n";
    P::load_param_defaults(text, int32_t(strlen(text)), true);
    EXPECT_EQ(P::num_param_overrides(), 2);
    EXPECT_EQ(P::num_read_only(), 1);
    EXPECT_EQ(vehicle->sysid.get(), 7);
    EXPECT_EQ(vehicle->sched.loop_rate.get(), 300);
    EXPECT_TRUE(vehicle->sched.loop_rate.is_read_only());
    EXPECT_FALSE(vehicle->sysid.is_read_only());
    EXPECT_TRUE(vehicle->sysid.configured());
    EXPECT_FALSE(vehicle->cruise.configured());
    // An override wins over a run-time default.
    vehicle->sysid.set_default(3);
    EXPECT_EQ(vehicle->sysid.get(), 7);
}

// Does not build on ParamFixture, because that brings a registry of its own and a second one alive
// at the same time stops the program.
class ParamTableCheck : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
};

TEST_F(ParamTableCheck, RejectsBrokenTables)
{
    Vehicle v;
    // The limit of 16 applies to prefix and member together: SCHEDULE has 8 characters, so 8 more
    // fit here and the 9 in the next table do not.
    static const P::GroupInfo name16[] = {
        {"ABCDEFGH", offsetof(SchedParams, loop_rate), {0.0f}, 0, 0, HK_PARAM_INT16},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    static const P::GroupInfo name17[] = {
        {"ABCDEFGHI", offsetof(SchedParams, loop_rate), {0.0f}, 0, 0, HK_PARAM_INT16},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    static const P::GroupInfo dup_index[] = {
        {"A", offsetof(SchedParams, loop_rate), {0.0f}, 0, 1, HK_PARAM_INT16},
        {"B", offsetof(SchedParams, debug), {0.0f}, 0, 1, HK_PARAM_INT8},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // An index must fit the six bits it gets in the group element, so 63 is the highest and 64
    // would spill into the next level.
    static const P::GroupInfo index64[] = {
        {"A", offsetof(SchedParams, loop_rate), {0.0f}, 0, 64, HK_PARAM_INT16},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    static const P::GroupInfo level3[] = {
        {"A", 0, {0.0f}, 0, 1, HK_PARAM_INT8},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    static const P::GroupInfo level2[] = {
        {"B", 0, {level3}, 0, 1, HK_PARAM_GROUP},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    static const P::GroupInfo level1[] = {
        {"C", 0, {level2}, 0, 1, HK_PARAM_GROUP},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // Wraps the three-level chain in a fourth. The case table enters at level1 for the deepest
    // nesting that passes and at level0 for one too many.
    static const P::GroupInfo level0[] = {
        {"D", 0, {level1}, 0, 1, HK_PARAM_GROUP},
        {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    struct Case {
        const char *what;
        P::Info second; // the entry after a plain first variable
        uint16_t first_key;
        bool valid;
    };
    // Each row breaks one rule or sits right at its limit. Key 511 marks the end of the stored
    // list, so 510 is the highest usable; the repeated key is 0, the same as the first entry's.
    const Case cases[] = {
        {"16 characters pass", {"SCHEDULE", &v.sched, {name16}, 0, 1, HK_PARAM_GROUP}, 0, true},
        {"17 characters", {"SCHEDULE", &v.sched, {name17}, 0, 1, HK_PARAM_GROUP}, 0, false},
        {"repeated index", {"S_", &v.sched, {dup_index}, 0, 1, HK_PARAM_GROUP}, 0, false},
        {"index 64", {"S_", &v.sched, {index64}, 0, 1, HK_PARAM_GROUP}, 0, false},
        {"three levels pass", {"S_", &v.sched, {level1}, 0, 1, HK_PARAM_GROUP}, 0, true},
        {"four levels", {"S_", &v.sched, {level0}, 0, 1, HK_PARAM_GROUP}, 0, false},
        {"repeated key", {"B", &v.bits, {0.0f}, 0, 0, HK_PARAM_INT32}, 0, false},
        {"end-marker key", {"B", &v.bits, {0.0f}, 0, 511, HK_PARAM_INT32}, 0, false},
        {"key 510 passes", {"B", &v.bits, {0.0f}, 0, 510, HK_PARAM_INT32}, 0, true},
        {"pointer flag on a variable",
         {"B", &v.bits, {0.0f}, P::FLAG_POINTER, 1, HK_PARAM_INT32},
         0,
         false},
        {"type without size", {"B", &v.bits, {0.0f}, 0, 1, 7}, 0, false},
        {"17-character top-level name",
         {"ABCDEFGHIJKLMNOPQ", &v.bits, {0.0f}, 0, 1, HK_PARAM_INT32},
         0,
         false},
    };
    for (const Case &c : cases) {
        const P::Info table[] = {
            {"FIRST", &v.sysid, {0.0f}, 0, c.first_key, HK_PARAM_INT8},
            c.second,
            {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
        };
        // Construction accepts any table; the verdict comes from var_info_valid, which looks at
        // the current registry. Being local to the loop body, each registry is gone before the
        // next is made.
        P registry(table);
        EXPECT_EQ(P::var_info_valid(), c.valid) << c.what;
    }
    // The group would be fine further down, as the rows above show, but the first entry has to be
    // a plain variable.
    const P::Info group_first[] = {
        {"S_", &v.sched, {SchedParams::var_info}, 0, 1, HK_PARAM_GROUP},
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    P registry(group_first);
    EXPECT_FALSE(P::var_info_valid());
}

TEST_F(ParamTableCheck, BadTableStopsStartUp)
{
    Vehicle v;
    const P::Info table[] = {
        {"FIRST", &v.sysid, {0.0f}, 0, 511, HK_PARAM_INT8},
        {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
    };
    // The registry is created inside the statement, hence only in the child process, so the second
    // check below starts with none alive. That one can reuse the bad table, since the constructor
    // does not check it.
    EXPECT_DEATH(
        {
            P registry(table);
            P::check_var_info();
        },
        "Bad parameter table");
    EXPECT_DEATH(
        {
            P one(table);
            P two(table);
        },
        "HK_Param must be singleton");
}

} // namespace
} // namespace param_test
