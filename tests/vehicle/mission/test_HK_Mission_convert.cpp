// Mission item conversion: MISSION_ITEM_INT to the command record and back,
// the refusal codes, the 15-byte storage record against a packer written
// here from the storage format, and the float MISSION_ITEM conversions.
#include "vehicle/mission/HK_Mission.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Cmd = HK_Mission::Mission_Command;

constexpr float NaN = NAN;
constexpr float INF = INFINITY;

mavlink_mission_item_int_t make_item(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0,
                                     float p4 = 0, int32_t x = 0, int32_t y = 0, float z = 0,
                                     uint8_t frame = 0)
{
    // Everything not set below is 0, including autocontinue. The 1 that the tests expect after
    // converting back therefore comes from the conversion and not from this item.
    mavlink_mission_item_int_t m{};
    m.command = command;
    m.param1 = p1;
    m.param2 = p2;
    m.param3 = p3;
    m.param4 = p4;
    m.x = x;
    m.y = y;
    m.z = z;
    m.frame = frame;
    // A value other than 0, so that a test can see seq arrive in the command's index.
    m.seq = 4;
    return m;
}

// ---------------------------------------------------------------- refusals

TEST(MissionConvert, RefusesBadItemsWithTheirResultCodes)
{
    struct Case {
        const char *what;
        mavlink_mission_item_int_t item;
        uint8_t expected; // MAV_MISSION_RESULT
    };
    // Codes 6 to 9 name params 1 to 4, and 10 to 12 name x, y and z. Limits of 90 and 180 degrees
    // are inclusive, the altitude limit of 83000 m is not. NaN is let through only in params where
    // the particular command allows it, such as param4 of a waypoint; infinity in that same place
    // is still refused. The last case has a wrong frame, positions out of range and a NaN
    // altitude, all of which matter only to commands with a location.
    const Case cases[] = {
        {"plain waypoint", make_item(16, 0, 0, 0, 0, 1, 1, 10, 3), 0},
        {"NaN param1", make_item(16, NaN), 6},
        {"infinite param1", make_item(16, INF), 6},
        {"NaN param2", make_item(16, 0, NaN), 7},
        {"NaN param3 of a waypoint", make_item(16, 0, 0, NaN), 8},
        {"infinite param3", make_item(16, 0, 0, -INF), 8},
        {"NaN param3 of VTOL land", make_item(85, 0, 0, NaN, NaN), 0},
        {"NaN param4 of a waypoint", make_item(16, 0, 0, 0, NaN), 0},
        {"NaN param4 of land", make_item(21, 0, 0, 0, NaN), 0},
        {"NaN param4 of takeoff", make_item(22, 0, 0, 0, NaN), 0},
        {"NaN param4 of VTOL takeoff", make_item(84, 0, 0, 0, NaN), 0},
        {"NaN param4 of loiter time", make_item(19, 0, 0, 0, NaN), 9},
        {"infinite param4 of a waypoint", make_item(16, 0, 0, 0, INF), 9},
        {"id 0", make_item(0), 5},
        {"id 1", make_item(1), 5},
        {"unknown id", make_item(9999), 3},
        {"script time id", make_item(42702), 3},
        {"latitude above 90", make_item(16, 0, 0, 0, 0, 900000001, 0, 0), 10},
        {"latitude below -90", make_item(16, 0, 0, 0, 0, -900000001, 0, 0), 10},
        {"latitude at 90", make_item(16, 0, 0, 0, 0, 900000000, 0, 0), 0},
        {"longitude beyond 180", make_item(16, 0, 0, 0, 0, 0, 1800000001, 0), 11},
        {"longitude at -180", make_item(16, 0, 0, 0, 0, 0, -1800000000, 0), 0},
        {"altitude NaN", make_item(16, 0, 0, 0, 0, 0, 0, NaN), 12},
        {"altitude 83 km", make_item(16, 0, 0, 0, 0, 0, 0, 83000), 12},
        {"altitude -83 km", make_item(16, 0, 0, 0, 0, 0, 0, -83000), 12},
        {"altitude just below 83 km", make_item(16, 0, 0, 0, 0, 0, 0, 82999), 0},
        {"frame 1 (local)", make_item(16, 0, 0, 0, 0, 0, 0, 0, 1), 2},
        {"frame 4", make_item(16, 0, 0, 0, 0, 0, 0, 0, 4), 2},
        {"frame 11 (terrain)", make_item(16, 0, 0, 0, 0, 0, 0, 0, 11), 0},
        {"a do command ignores frame and position",
         make_item(183, 1, 1500, 0, 0, 2000000000, -2000000000, NaN, 1), 0},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        EXPECT_EQ(HK_Mission::mavlink_int_to_mission_cmd(c.item, cmd), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------- packing

struct PackCase {
    // One item with its packed form and the item expected after the way back. The two items differ
    // wherever packing loses something.
    const char *what;
    mavlink_mission_item_int_t item;
    // The 16-bit value that the record keeps apart from the params, used for example for a loiter
    // radius or a delay in seconds.
    uint16_t p1;
    // Bytes not listed are compared with 0, so a case also fails when packing writes more than it
    // should.
    std::vector<uint8_t> params; // leading packed bytes, the rest zero
    // For loiter turns these bits say how to read p1: both are set when the turns are a fraction
    // and the radius is kept in tens of metres.
    uint8_t type_bits;
    // The item the record converts back to (params, x, y, z).
    float back[4];
    // Compared only for commands without a location, whose x, y and z are kept in the params or
    // dropped.
    int32_t back_x, back_y;
    float back_z;
};

// Loiter turns share p1: half a turn is 0.5 x 256 = 128 in the low byte, and 1000 m is 100 tens in
// the high byte. Other values are narrowed in different ways. VTOL land keeps the low byte of 300,
// which is 44, while loiter turns stop at 255. In the delay, 200 becomes the signed byte -56. The
// camera's 70000 wraps to 4464, but the attitude time limits 70000 to 65535 and -190 to 0. The
// engine height of 1.5 m is stored as 150 cm, 0x96.
const PackCase PACK_CASES[] = {
    {"loiter unlimited, counter-clockwise",
     make_item(17, 0, 0, -25),
     25,
     {},
     0,
     {0, 0, -25, 0},
     0,
     0,
     0},
    {"loiter half a turn on a 1000 m radius",
     make_item(18, 0.5f, 0, 1000, 1),
     128 | 100 << 8,
     {},
     3,
     {0.5f, 0, 1000, 1},
     0,
     0,
     0},
    {"loiter three turns of 30 m counter-clockwise",
     make_item(18, 3, 0, -30),
     3 | 30 << 8,
     {},
     0,
     {3, 0, -30, 0},
     0,
     0,
     0},
    {"loiter turns cut at 255",
     make_item(18, 300, 0, 10),
     255 | 10 << 8,
     {},
     0,
     {255, 0, 10, 0},
     0,
     0,
     0},
    {"loiter time", make_item(19, 20, 0, -1, 0), 20, {}, 0, {20, 0, -1, 0}, 0, 0, 0},
    {"land counter-clockwise", make_item(21, 0, 0, 0, -1), 0, {}, 0, {0, 0, 0, -1}, 0, 0, 0},
    {"land with NaN param4", make_item(21, 2, 0, 0, NaN), 2, {}, 0, {2, 0, 0, 1}, 0, 0, 0},
    {"loiter to altitude", make_item(31, 0, -40, 0, 1), 40, {}, 0, {0, -40, 0, 1}, 0, 0, 0},
    {"VTOL land keeps the low byte",
     make_item(85, 300, 0, NaN, NaN),
     44,
     {},
     0,
     {44, 0, 0, 0},
     0,
     0,
     0},
    {"delay",
     make_item(93, 10.5f, 14, -1, 200),
     0,
     {0x00, 0x00, 0x28, 0x41, 0x0E, 0xFF, 0xC8},
     0,
     {10.5f, 14, -1, -56},
     0,
     0,
     0},
    {"condition yaw",
     make_item(115, 90, 10, -1, 1),
     0,
     {0x00, 0x00, 0xB4, 0x42, 0x00, 0x00, 0x20, 0x41, 0xFF, 0x01},
     0,
     {90, 10, -1, 1},
     0,
     0,
     0},
    {"jump forever", make_item(177, 1, -1), 0, {0x01, 0x00, 0xFF, 0xFF}, 0, {1, -1, 0, 0}, 0, 0, 0},
    {"change speed",
     make_item(178, 1, 3, -1),
     0,
     {0x01, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0xBF},
     0,
     {1, 3, -1, 0},
     0,
     0,
     0},
    {"set relay with a negative number",
     make_item(181, -3, 1),
     0,
     {0x00, 0x01},
     0,
     {0, 1, 0, 0},
     0,
     0,
     0},
    {"repeat servo",
     make_item(184, 5, 1900, 3, 2),
     0,
     {0x05, 0x6C, 0x07, 0x03, 0x00, 0x00, 0x00, 0x00, 0x40},
     0,
     {5, 1900, 3, 2},
     0,
     0,
     0},
    {"camera configure keeps the low bytes of x and y",
     make_item(202, 2, 1000, 4, 70000, 0x1234, -1, 2.5f),
     0,
     {0x02, 0xE8, 0x03, 0x04, 0x70, 0x11, 0x34, 0xFF, 0x00, 0x00, 0x20, 0x40},
     0,
     {2, 1000, 4, 4464},
     0x34,
     0xFF,
     2.5f},
    {"camera control",
     make_item(203, 1, 0, -2, 1, 5, 300),
     0,
     {0x01, 0x00, 0xFE, 0x01, 0x05, 0x2C},
     0,
     {1, 0, -2, 1},
     5,
     44,
     0},
    {"scripting", make_item(217, 7, 1), 7, {0x00, 0x00, 0x80, 0x3F}, 0, {7, 1, 0, 0}, 0, 0, 0},
    {"aux function", make_item(218, 300, 2), 0, {0x2C, 0x01, 0x02}, 0, {300, 2, 0, 0}, 0, 0, 0},
    {"engine control",
     make_item(223, 2, 0, 1.5f, 3),
     0,
     {0x01, 0x00, 0x96, 0x00, 0x01},
     0,
     {1, 0, 1.5f, 1},
     0,
     0,
     0},
    {"gimbal pitch and yaw",
     make_item(1000, -20, -300, 5, -128, 7, 0, 9.9f),
     0,
     {0xEC, 0xD4, 0xFE, 0x05, 0x80, 0x07, 0x09},
     0,
     {-20, -300, 5, -128},
     7,
     0,
     9},
    {"image capture",
     make_item(2000, 0, 2, 3, 0),
     0,
     {0x00, 0x00, 0x00, 0x00, 0x40, 0x03, 0x00, 0x00, 0x00},
     0,
     {0, 2, 3, 0},
     0,
     0,
     0},
    {"winch",
     make_item(42600, 1, 2, 1.5f, -0.5f),
     0,
     {0x01, 0x02, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xBF},
     0,
     {1, 2, 1.5f, -0.5f},
     0,
     0,
     0},
    {"attitude time limits each field",
     make_item(42703, 70000, -190, 45, 270, -2),
     0,
     {0xFF, 0xFF, 0x00, 0x00, 0x2D, 0x0E, 0x01, 0xFE, 0xFF},
     0,
     {65535, 0, 45, 270},
     -2,
     0,
     0},
};

TEST(MissionConvert, PacksEachCommandAndConvertsItBack)
{
    for (const PackCase &c : PACK_CASES) {
        // A new command for each case, so that no bytes are left over from the one before.
        Cmd cmd;
        ASSERT_EQ(HK_Mission::mavlink_int_to_mission_cmd(c.item, cmd), 0) << c.what;
        EXPECT_EQ(cmd.index, 4) << c.what;
        EXPECT_EQ(cmd.id, c.item.command) << c.what;
        EXPECT_EQ(cmd.p1, c.p1) << c.what;
        EXPECT_EQ(cmd.type_specific_bits, c.type_bits) << c.what;
        // The loop runs over the full params size and not just the listed bytes, which is what
        // checks the zeros behind them.
        for (size_t i = 0; i < HK_Mission::PARAMS_BYTES; i++) {
            const uint8_t expected = i < c.params.size() ? c.params[i] : 0;
            EXPECT_EQ(cmd.params[i], expected) << c.what << " byte " << i;
        }
        // Through the storage record, as a download would read it.
        uint8_t record[HK_Mission::ITEM_BYTES];
        HK_Mission::pack_record(cmd, record);
        Cmd stored;
        // The record has no room for the index; its place in storage gives it. The reader sets it
        // before unpacking, and the seq check below shows that unpacking leaves it alone.
        stored.index = 4;
        HK_Mission::unpack_record(record, stored);
        mavlink_mission_item_int_t back;
        // The way back starts from the unpacked record and not from cmd, so a value that the
        // record loses cannot pass unnoticed.
        ASSERT_TRUE(HK_Mission::mission_cmd_to_mavlink_int(stored, back)) << c.what;
        EXPECT_EQ(back.command, c.item.command) << c.what;
        EXPECT_EQ(back.seq, 4) << c.what;
        EXPECT_EQ(back.autocontinue, 1) << c.what;
        // The signs of loiter radii return here although p1 holds only magnitudes: the direction
        // travels as a flag in the location.
        EXPECT_FLOAT_EQ(back.param1, c.back[0]) << c.what;
        EXPECT_FLOAT_EQ(back.param2, c.back[1]) << c.what;
        EXPECT_FLOAT_EQ(back.param3, c.back[2]) << c.what;
        EXPECT_FLOAT_EQ(back.param4, c.back[3]) << c.what;
        // Positions of location commands have their own test, with real coordinates and each
        // accepted frame.
        if (!HK_Mission::stored_in_location(cmd.id)) {
            EXPECT_EQ(back.x, c.back_x) << c.what;
            EXPECT_EQ(back.y, c.back_y) << c.what;
            EXPECT_FLOAT_EQ(back.z, c.back_z) << c.what;
        }
    }
}

TEST(MissionConvert, LoiterFlagsTravelInTheLocation)
{
    Cmd cmd;
    // The radius of -1000 splits into the magnitude 100, in tens of metres, and the
    // counter-clockwise flag. Param4 of 1 sets the crosstrack flag.
    ASSERT_EQ(HK_Mission::mavlink_int_to_mission_cmd(make_item(18, 0.5f, 0, -1000, 1), cmd), 0);
    EXPECT_TRUE(cmd.location.loiter_ccw);
    EXPECT_TRUE(cmd.location.loiter_xtrack);
    mavlink_mission_item_int_t back;
    ASSERT_TRUE(HK_Mission::mission_cmd_to_mavlink_int(cmd, back));
    // The sign is put back from the flag: 100 x 10 m, negated.
    EXPECT_FLOAT_EQ(back.param3, -1000.0f);
}

TEST(MissionConvert, LocationFramesSetTheAltitudeFlags)
{
    struct Case {
        uint8_t frame;
        bool relative, terrain;
        // Several frames share one pair of flags, so the original frame cannot always be
        // recovered: 5 comes back as 0, 6 as 3 and 11 as 10.
        uint8_t frame_back;
    };
    // Terrain frames set the relative flag too, so the terrain flag never appears alone here.
    const Case cases[] = {
        {0, false, false, 0}, {2, false, false, 0}, {5, false, false, 0}, {3, true, false, 3},
        {6, true, false, 3},  {10, true, true, 10}, {11, true, true, 10},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        // The altitude is negative to show that its sign survives; -100 m becomes -10000 cm in the
        // location.
        const auto item = make_item(16, 0, 0, 0, 0, -353632610, 1491652300, -100.0f, c.frame);
        ASSERT_EQ(HK_Mission::mavlink_int_to_mission_cmd(item, cmd), 0) << int(c.frame);
        EXPECT_EQ(bool(cmd.location.relative_alt), c.relative) << int(c.frame);
        EXPECT_EQ(bool(cmd.location.terrain_alt), c.terrain) << int(c.frame);
        EXPECT_EQ(cmd.location.alt, -10000);
        mavlink_mission_item_int_t back;
        ASSERT_TRUE(HK_Mission::mission_cmd_to_mavlink_int(cmd, back));
        EXPECT_EQ(back.frame, c.frame_back) << int(c.frame);
        // Latitude and longitude are carried as integers, so they must return exactly and not just
        // within a tolerance.
        EXPECT_EQ(back.x, -353632610);
        EXPECT_EQ(back.y, 1491652300);
        EXPECT_FLOAT_EQ(back.z, -100.0f);
    }
}

TEST(MissionConvert, ReverseRefusesWhatHasNoItem)
{
    Cmd unknown;
    // This id can be held in a record but has no conversion to an item, so the call has to report
    // failure.
    unknown.id = 42702;
    mavlink_mission_item_int_t item;
    EXPECT_FALSE(HK_Mission::mission_cmd_to_mavlink_int(unknown, item));

    Cmd terrain_absolute;
    terrain_absolute.id = 16;
    // Terrain altitude without the relative flag matches no frame, since frames 10 and 11 set
    // both. Refusing it is better than sending an altitude with the wrong reference.
    terrain_absolute.location.terrain_alt = 1;
    EXPECT_FALSE(HK_Mission::mission_cmd_to_mavlink_int(terrain_absolute, item));
}

TEST(MissionConvert, NamesCommands)
{
    struct Case {
        uint16_t id;
        const char *name;
    };
    // An id without a name gives "?" and not a null pointer, so the result can be printed
    // directly. That includes 42702, which counts as a navigation command all the same.
    const Case cases[] = {{16, "WP"},
                          {177, "Jump"},
                          {191, "Go Around"},
                          {203, "DigiCamCtrl"},
                          {42703, "NavAttitudeTime"},
                          {42702, "?"},
                          {5, "?"}};
    for (const Case &c : cases) {
        Cmd cmd;
        cmd.id = c.id;
        EXPECT_STREQ(cmd.type(), c.name) << c.id;
    }
}

TEST(MissionConvert, CommandKinds)
{
    struct Case {
        uint16_t id;
        bool nav, location, landing, takeoff;
    };
    // The four properties are independent. 20 navigates without a location, 189 and 201 have a
    // location without navigating, and 208 is of the landing type but is neither. 95 and 96 lie on
    // both sides of the boundary of the navigation range, while 213, 42702 and 42703 are
    // navigation commands above it.
    const Case cases[] = {
        {16, true, true, false, false},     {20, true, false, false, false},
        {21, true, true, true, false},      {22, true, true, false, true},
        {84, true, true, false, true},      {85, true, true, true, false},
        {93, true, false, false, false},    {95, true, false, false, false},
        {96, false, false, false, false},   {177, false, false, false, false},
        {189, false, true, false, false},   {201, false, true, false, false},
        {208, false, false, true, false},   {213, true, false, false, false},
        {42702, true, false, false, false}, {42703, true, false, false, false},
    };
    for (const Case &c : cases) {
        // The predicates take the bare id, so no command has to be filled in.
        EXPECT_EQ(HK_Mission::is_nav_cmd(c.id), c.nav) << c.id;
        EXPECT_EQ(HK_Mission::stored_in_location(c.id), c.location) << c.id;
        EXPECT_EQ(HK_Mission::is_landing_type_cmd(c.id), c.landing) << c.id;
        EXPECT_EQ(HK_Mission::is_takeoff_type_cmd(c.id), c.takeoff) << c.id;
    }
}

// ---------------------------------------------------------------- records

// The record as the storage format describes it, built byte by byte.
std::array<uint8_t, 15> reference_record(uint16_t id, uint16_t p1,
                                         const std::vector<uint8_t> &content)
{
    // Both layouts fill 15 bytes. A short id takes 1 byte and p1 takes 2, which leaves 12 for the
    // content; a long id takes a marker and 2 bytes, which leaves 10. Content that is shorter
    // leaves zeros behind it.
    std::array<uint8_t, 15> r{};
    size_t at;
    // The first byte is the id itself when it fits. Ids 0 and 1 are refused on upload, so those
    // two values are free to mark a long id.
    if (id <= 255) {
        r[0] = uint8_t(id);
        r[1] = uint8_t(p1 & 0xFF);
        r[2] = uint8_t(p1 >> 8);
        at = 3;
    } else {
        r[0] = id == 42702 ? 1 : 0;
        // 42600 is 0xA668, so the bytes here are 68 and then A6.
        r[1] = uint8_t(id & 0xFF);
        r[2] = uint8_t(id >> 8);
        r[3] = uint8_t(p1 & 0xFF);
        r[4] = uint8_t(p1 >> 8);
        at = 5;
    }
    // The second condition keeps the copy inside the record if the content is longer than the
    // layout allows.
    for (size_t i = 0; i < content.size() && at + i < r.size(); i++) {
        r[at + i] = content[i];
    }
    return r;
}

std::vector<uint8_t> le32(int32_t v)
{
    // Shifting the unsigned value gives the two's complement bytes of a negative number:
    // -353632610 is 0xEAEBFE9E and becomes 9E FE EB EA.
    const uint32_t u = uint32_t(v);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

std::vector<uint8_t> location_content(uint8_t flags, int32_t alt_cm, int32_t lat, int32_t lng)
{
    // flags, altitude as a signed 24-bit value, latitude, longitude
    std::vector<uint8_t> c{flags, uint8_t(alt_cm & 0xFF), uint8_t((alt_cm >> 8) & 0xFF),
                           uint8_t((alt_cm >> 16) & 0xFF)};
    for (uint8_t b : le32(lat)) {
        c.push_back(b);
    }
    for (uint8_t b : le32(lng)) {
        c.push_back(b);
    }
    return c;
}

TEST(MissionRecord, MatchesTheStorageFormat)
{
    struct Case {
        const char *what;
        mavlink_mission_item_int_t item;
        std::array<uint8_t, 15> expected;
    };
    const int32_t lat = -353632610, lng = 1491652300;
    // In the flags byte 0x01 is relative altitude and 0x08 terrain, so the terrain waypoint has
    // 0x09. The loiter case adds its direction and crosstrack flags and the two type bits at the
    // top, 3 << 6 = 0xC0. Its p1 holds a quarter turn as 0.25 x 256 = 64 and 2000 m as 200 tens.
    // The last two cases fill the record to its end in both layouts.
    const Case cases[] = {
        {"waypoint 100 m below home", make_item(16, 7, 0, 0, 0, lat, lng, -100.0f, 3),
         reference_record(16, 7, location_content(0x01, -10000, lat, lng))},
        {"terrain waypoint", make_item(16, 0, 0, 0, 0, lat, lng, 25.0f, 10),
         reference_record(16, 0, location_content(0x09, 2500, lat, lng))},
        {"loiter turns with every flag", make_item(18, 0.25f, 0, -2000, 1, lat, lng, 8388.0f, 0),
         reference_record(18, 64 | 200 << 8,
                          location_content(0x04 | 0x20 | 0xC0, 838800, lat, lng))},
        {"long id, 10 content bytes", make_item(42600, 1, 2, 1.5f, -0.5f),
         reference_record(42600, 0, {0x01, 0x02, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xBF})},
        {"camera configure, all 12 content bytes",
         make_item(202, 2, 1000, 4, 70000, 0x1234, -1, 2.5f),
         reference_record(
             202, 0, {0x02, 0xE8, 0x03, 0x04, 0x70, 0x11, 0x34, 0xFF, 0x00, 0x00, 0x20, 0x40})},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        ASSERT_EQ(HK_Mission::mavlink_int_to_mission_cmd(c.item, cmd), 0) << c.what;
        uint8_t record[HK_Mission::ITEM_BYTES];
        HK_Mission::pack_record(cmd, record);
        // Comparing byte by byte names the position of a difference, which tells whether the id,
        // p1 or the content is wrong.
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_EQ(record[i], c.expected[i]) << c.what << " byte " << i;
        }
        // Unpacking into a new command shows that the record alone restores each field compared
        // below.
        Cmd back;
        HK_Mission::unpack_record(record, back);
        EXPECT_EQ(back.id, cmd.id) << c.what;
        EXPECT_EQ(back.p1, cmd.p1) << c.what;
        // For a command with a location these bits are part of the flags byte and have no place of
        // their own.
        EXPECT_EQ(back.type_specific_bits, cmd.type_specific_bits) << c.what;
        EXPECT_EQ(memcmp(back.params, cmd.params, sizeof(cmd.params)), 0) << c.what;
        EXPECT_EQ(back.location.alt, cmd.location.alt) << c.what;
        EXPECT_EQ(back.location.lat, cmd.location.lat) << c.what;
        EXPECT_EQ(back.location.lng, cmd.location.lng) << c.what;
        EXPECT_EQ(back.location.relative_alt, cmd.location.relative_alt) << c.what;
        EXPECT_EQ(back.location.terrain_alt, cmd.location.terrain_alt) << c.what;
        EXPECT_EQ(back.location.loiter_ccw, cmd.location.loiter_ccw) << c.what;
        EXPECT_EQ(back.location.loiter_xtrack, cmd.location.loiter_xtrack) << c.what;
    }
}

TEST(MissionRecord, ScriptTimeIdIsMarkedAndReadsBackAsNav)
{
    // The command is filled in by hand because the conversion refuses this id, as the end of the
    // test shows.
    Cmd cmd;
    cmd.id = 42702;
    cmd.p1 = 9;
    cmd.params[0] = 0xAB;
    uint8_t record[HK_Mission::ITEM_BYTES];
    HK_Mission::pack_record(cmd, record);
    // 42702 is 0xA6CE, so the record starts 01 CE A6 09 00 AB. The marker is 1 here, where other
    // long ids have 0.
    const auto expected = reference_record(42702, 9, {0xAB});
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(record[i], expected[i]) << i;
    }
    Cmd back;
    HK_Mission::unpack_record(record, back);
    // The id must come back whole, without a trace of the marker.
    EXPECT_EQ(back.id, 42702);
    EXPECT_EQ(back.p1, 9);
    EXPECT_EQ(back.params[0], 0xAB);
    // A mission that already holds such a record must keep treating it as a navigation command.
    EXPECT_TRUE(HK_Mission::is_nav_cmd(back.id));
    // ... but it cannot be uploaded.
    Cmd refused;
    EXPECT_EQ(HK_Mission::mavlink_int_to_mission_cmd(make_item(42702), refused), 3);
}

// ---------------------------------------------------------------- float items

TEST(MissionConvert, FloatItemsToInteger)
{
    struct Case {
        const char *what;
        uint16_t command;
        float x, y;
        uint8_t expected;
        // The references are computed in double, so they do not share the rounding of the float
        // input.
        double x_ref_1e7, y_ref_1e7; // when accepted
    };
    // The waypoint is scaled by 1e7, while the do command takes x and y as plain numbers. The
    // refused cases go just past their limits, one on the positive side and one on the negative.
    const Case cases[] = {
        {"waypoint", 16, -35.363261f, 149.16523f, 0, -35.363261 * 1e7, 149.16523 * 1e7},
        {"latitude beyond 90", 16, 90.001f, 0, 10, 0, 0},
        {"longitude beyond 180", 16, 0, -180.5f, 11, 0, 0},
        {"do command truncates", 183, 3.9f, -2.9f, 0, 3, -2},
    };
    for (const Case &c : cases) {
        mavlink_mission_item_t f{};
        f.command = c.command;
        f.x = c.x;
        f.y = c.y;
        // The other fields get values that can be recognised again, since the conversion has to
        // copy them unchanged.
        f.z = 12.0f;
        f.seq = 3;
        f.frame = 3;
        f.param1 = 1.5f;
        f.mission_type = 0;
        f.autocontinue = 1;
        mavlink_mission_item_int_t i;
        EXPECT_EQ(HK_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), c.expected) << c.what;
        // After a refusal the output is not examined; this direction makes no promise about it
        // here.
        if (c.expected != 0) {
            continue;
        }
        // Single precision: within the float's resolution of the product.
        EXPECT_NEAR(double(i.x), c.x_ref_1e7, 200.0) << c.what;
        EXPECT_NEAR(double(i.y), c.y_ref_1e7, 200.0) << c.what;
        EXPECT_EQ(i.seq, 3);
        EXPECT_EQ(i.frame, 3);
        EXPECT_EQ(i.autocontinue, 1);
        EXPECT_FLOAT_EQ(i.param1, 1.5f);
        EXPECT_FLOAT_EQ(i.z, 12.0f);
    }
}

TEST(MissionConvert, IntegerItemsToFloat)
{
    struct Case {
        uint16_t command;
        int32_t x, y;
        uint8_t expected;
        float x_deg, y_deg;
    };
    // Positions out of range still produce output: 900010000 is reported with code 10 and written
    // as 90.001 degrees. The do command passes 7 and -9 through without scaling.
    const Case cases[] = {
        {16, -353632610, 1491652300, 0, -35.363261f, 149.16523f},
        {16, 900010000, 0, 10, 90.001f, 0},     // written anyway
        {16, 0, -1800010000, 11, 0, -180.001f}, // written anyway
        {183, 7, -9, 0, 7, -9},
    };
    for (const Case &c : cases) {
        // Zeroed because only the command and the position are set, and the conversion reads an
        // item with defined contents.
        mavlink_mission_item_int_t i{};
        i.command = c.command;
        i.x = c.x;
        i.y = c.y;
        mavlink_mission_item_t f;
        EXPECT_EQ(HK_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(i, f), c.expected) << c.x;
        // There is no skip for refused cases here, unlike in the other direction, because their
        // output is checked too. The tolerance for y is wider because floats near 180 are twice as
        // far apart as those near 90.
        EXPECT_NEAR(f.x, c.x_deg, 1e-5f) << c.x;
        EXPECT_NEAR(f.y, c.y_deg, 1e-4f) << c.y;
    }
}

} // namespace
