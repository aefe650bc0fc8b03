/*
 * Turns MAVLink mission items into compact fixed-size records and back, and keeps them in a
 * storage area behind a header word. An incoming item is checked and converted to a
 * Mission_Command, packed by pack_record and written to its slot; reading runs the same steps
 * backwards. One command table drives both directions, with pack_special and unpack_special for
 * commands whose fields mix. Slot 0 stands for home and is answered by the services, while the
 * number of slots in use lives in the total parameter. init() has to run before items are stored,
 * since it works out the capacity.
 */
#include "vehicle/mission/HK_Mission.hpp"

#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/WithSemaphore.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

HK_Mission *HK_Mission::_singleton = nullptr;

// The offsets count from the start of Params, because the constructor hands &_params, not the
// mission object, to setup_object_defaults. The entry with type HK_PARAM_NONE ends the list.
const HK_Param::GroupInfo HK_Mission::var_info[] = {
    {"TOTAL", offsetof(Params, total), {0.0f}, HK_Param::FLAG_INTERNAL_USE_ONLY, 0, HK_PARAM_INT16},
    {"RESTART", offsetof(Params, restart), {0.0f}, 0, 1, HK_PARAM_INT8},
    {"OPTIONS", offsetof(Params, options), {0.0f}, 0, 2, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

// ---------------------------------------------------------------- command table

namespace {

// Where a packed field comes from in the item, and how it is stored.
enum class Src : uint8_t { P1, P2, P3, P4, X, Y, Z };
enum class Kind : uint8_t {
    U8,  // unsigned, fraction dropped, negative and NaN 0, low 8 bits
    U16, // the same, low 16 bits
    S8,  // signed, fraction dropped, NaN 0, low 8 bits
    S16, // the same, low 16 bits
    F32, // the float as it is
};
// How p1 is filled: not at all, u16(param1), u8(param1), or by code
// (the loiter, land and engine commands, whose rules mix fields).
enum class P1 : uint8_t { NONE, U16, U8, SPECIAL };

// A kind wider than one byte also takes the bytes after its offset, so the fields of one row must
// not overlap. ChangeSpeed has a byte at 0, a float in 1 to 4 and another in 5 to 8. Moving an
// offset changes the meaning of records already stored.
struct Field {
    Src src;
    Kind kind;
    uint8_t at; // byte offset in the packed parameters
};

// One field for each of the seven sources, which DigiCamCfg uses in full.
constexpr uint8_t MAX_FIELDS = 7;

// A record has room for either a location or packed parameters, so the rows with location true
// list no fields; their other values travel in p1 and the flag bits.
struct CommandInfo {
    uint16_t id;
    const char *name;
    bool location; // content is a Location
    P1 p1;
    uint8_t num_fields;
    Field fields[MAX_FIELDS];
};

using S = Src;
using K = Kind;

// Every command the store accepts, sorted by id. Fields not listed stay 0.
const CommandInfo COMMANDS[] = {
    {16, "WP", true, P1::U16, 0, {}},
    {17, "LoitUnlim", true, P1::SPECIAL, 0, {}},
    {18, "LoitTurns", true, P1::SPECIAL, 0, {}},
    {19, "LoitTime", true, P1::SPECIAL, 0, {}},
    {20, "RTL", false, P1::NONE, 0, {}},
    {21, "Land", true, P1::SPECIAL, 0, {}},
    {22, "Takeoff", true, P1::U16, 0, {}},
    {30, "ContinueAndChangeAlt", true, P1::U16, 0, {}},
    {31, "LoitAltitude", true, P1::SPECIAL, 0, {}},
    {82, "SplineWP", true, P1::U16, 0, {}},
    {83,
     "AltitudeWait",
     false,
     P1::NONE,
     3,
     {{S::P1, K::F32, 0}, {S::P2, K::F32, 4}, {S::P3, K::U8, 8}}},
    {84, "VTOLTakeoff", true, P1::NONE, 0, {}},
    {85, "VTOLLand", true, P1::U8, 0, {}},
    {92, "GuidedEnable", true, P1::U16, 0, {}},
    {93,
     "Delay",
     false,
     P1::NONE,
     4,
     {{S::P1, K::F32, 0}, {S::P2, K::S8, 4}, {S::P3, K::S8, 5}, {S::P4, K::S8, 6}}},
    {112, "CondDelay", false, P1::NONE, 1, {{S::P1, K::F32, 0}}},
    {114, "CondDist", false, P1::NONE, 1, {{S::P1, K::F32, 0}}},
    {115,
     "CondYaw",
     false,
     P1::NONE,
     4,
     {{S::P1, K::F32, 0}, {S::P2, K::F32, 4}, {S::P3, K::S8, 8}, {S::P4, K::U8, 9}}},
    {177, "Jump", false, P1::NONE, 2, {{S::P1, K::U16, 0}, {S::P2, K::S16, 2}}},
    {178,
     "ChangeSpeed",
     false,
     P1::NONE,
     3,
     {{S::P1, K::U8, 0}, {S::P2, K::F32, 1}, {S::P3, K::F32, 5}}},
    {179, "SetHome", true, P1::U16, 0, {}},
    {181, "SetRelay", false, P1::NONE, 2, {{S::P1, K::U8, 0}, {S::P2, K::U8, 1}}},
    {182,
     "RepeatRelay",
     false,
     P1::NONE,
     3,
     {{S::P1, K::U8, 0}, {S::P2, K::S16, 1}, {S::P3, K::F32, 3}}},
    {183, "SetServo", false, P1::NONE, 2, {{S::P1, K::U8, 0}, {S::P2, K::U16, 1}}},
    {184,
     "RepeatServo",
     false,
     P1::NONE,
     4,
     {{S::P1, K::U8, 0}, {S::P2, K::U16, 1}, {S::P3, K::S16, 3}, {S::P4, K::F32, 5}}},
    {189, "LandStart", true, P1::NONE, 0, {}},
    {191, "Go Around", true, P1::NONE, 0, {}},
    {193, "PauseContinue", false, P1::U16, 0, {}},
    {194, "SetReverse", false, P1::U16, 0, {}},
    {201, "SetROI", true, P1::U16, 0, {}},
    {202,
     "DigiCamCfg",
     false,
     P1::NONE,
     7,
     {{S::P1, K::U8, 0},
      {S::P2, K::U16, 1},
      {S::P3, K::U8, 3},
      {S::P4, K::U16, 4},
      {S::X, K::U8, 6},
      {S::Y, K::U8, 7},
      {S::Z, K::F32, 8}}},
    {203,
     "DigiCamCtrl",
     false,
     P1::NONE,
     6,
     {{S::P1, K::U8, 0},
      {S::P2, K::U8, 1},
      {S::P3, K::S8, 2},
      {S::P4, K::U8, 3},
      {S::X, K::U8, 4},
      {S::Y, K::U8, 5}}},
    {205,
     "MountControl",
     false,
     P1::NONE,
     3,
     {{S::P1, K::F32, 0}, {S::P2, K::F32, 4}, {S::P3, K::F32, 8}}},
    {206, "SetCamTrigDst", false, P1::NONE, 2, {{S::P1, K::F32, 0}, {S::P3, K::U8, 4}}},
    {207, "FenceEnable", false, P1::U16, 0, {}},
    {208, "Parachute", false, P1::U16, 0, {}},
    {210, "InvertedFlight", false, P1::U16, 0, {}},
    {212, "AutoTuneEnable", false, P1::U16, 0, {}},
    {213,
     "SetYawSpd",
     false,
     P1::NONE,
     3,
     {{S::P1, K::F32, 0}, {S::P2, K::F32, 4}, {S::P3, K::U8, 8}}},
    {215, "SetRepeatDist", false, P1::U16, 0, {}},
    {216, "Sprayer", false, P1::U16, 0, {}},
    {217,
     "Scripting",
     false,
     P1::U16,
     3,
     {{S::P2, K::F32, 0}, {S::P3, K::F32, 4}, {S::P4, K::F32, 8}}},
    {218, "AuxFunction", false, P1::NONE, 2, {{S::P1, K::U16, 0}, {S::P2, K::U8, 2}}},
    {222,
     "GuidedLimits",
     false,
     P1::U16,
     3,
     {{S::P2, K::F32, 0}, {S::P3, K::F32, 4}, {S::P4, K::F32, 8}}},
    {223, "EngineControl", false, P1::SPECIAL, 0, {}},
    {531, "SetCameraZoom", false, P1::NONE, 2, {{S::P1, K::U8, 0}, {S::P2, K::F32, 1}}},
    {532, "SetCameraFocus", false, P1::NONE, 2, {{S::P1, K::U8, 0}, {S::P2, K::F32, 1}}},
    {534,
     "SetCameraSource",
     false,
     P1::NONE,
     3,
     {{S::P1, K::U8, 0}, {S::P2, K::U8, 1}, {S::P3, K::U8, 2}}},
    {600, "Tag", false, P1::NONE, 1, {{S::P1, K::U16, 0}}},
    {601, "JumpToTag", false, P1::NONE, 2, {{S::P1, K::U16, 0}, {S::P2, K::S16, 2}}},
    {1000,
     "GimbalPitchYaw",
     false,
     P1::NONE,
     6,
     {{S::P1, K::S8, 0},
      {S::P2, K::S16, 1},
      {S::P3, K::S8, 3},
      {S::P4, K::S8, 4},
      {S::X, K::U8, 5},
      {S::Z, K::U8, 6}}},
    {2000,
     "ImageStartCapture",
     false,
     P1::NONE,
     4,
     {{S::P1, K::U8, 0}, {S::P2, K::F32, 1}, {S::P3, K::U16, 5}, {S::P4, K::U16, 7}}},
    {2001, "ImageStopCapture", false, P1::U16, 0, {}},
    {2500, "VideoStartCapture", false, P1::NONE, 1, {{S::P1, K::U8, 0}}},
    {2501, "VideoStopCapture", false, P1::NONE, 1, {{S::P1, K::U8, 0}}},
    {3000, "VTOLTransition", false, P1::NONE, 1, {{S::P1, K::U8, 0}}},
    {42600,
     "Winch",
     false,
     P1::NONE,
     4,
     {{S::P1, K::U8, 0}, {S::P2, K::U8, 1}, {S::P3, K::F32, 2}, {S::P4, K::F32, 6}}},
    {42703, "NavAttitudeTime", false, P1::SPECIAL, 0, {}},
};

// A linear scan that returns a row of the constant table, so the pointer stays valid. Null means
// the command is not accepted, and callers test for it.
const CommandInfo *find_command(uint16_t id)
{
    for (const CommandInfo &c : COMMANDS) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// Command ids the loiter and land rules below name.
constexpr uint16_t CMD_LOITER_UNLIM = 17;
constexpr uint16_t CMD_LOITER_TURNS = 18;
constexpr uint16_t CMD_LOITER_TIME = 19;
constexpr uint16_t CMD_LAND = 21;
constexpr uint16_t CMD_LOITER_TO_ALT = 31;
constexpr uint16_t CMD_ENGINE_CONTROL = 223;
constexpr uint16_t CMD_ATTITUDE_TIME = 42703;

// Type-specific bits of LOITER_TURNS.
constexpr uint8_t LOITER_RADIUS_X10 = 1 << 0; // radius stored in units of 10 m
constexpr uint8_t LOITER_TURNS_FRAC = 1 << 1; // turns stored in 1/256 turn

// A LAND param4 closer to zero than this does not count as negative.
constexpr float FLOAT_EPSILON = 1.1920929e-7f;

// The fraction dropped: NaN and negative give 0; beyond 32 bits saturates.
uint32_t to_unsigned(float v)
{
    // Written as a negation because a comparison with NaN is false, which sends NaN here as well.
    if (!(v > 0.0f)) {
        return 0;
    }
    // Converting a float outside the target's range is undefined in C++. The limit is 2^32, which
    // a float holds exactly, while UINT32_MAX would be rounded.
    if (v >= 4294967296.0f) {
        return UINT32_MAX;
    }
    return uint32_t(v);
}

// Rounds toward zero, so -1.5 gives -1. NaN gives 0 and values outside the 32-bit range stop at
// its ends, which keeps the final cast defined.
int32_t to_signed(float v)
{
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return int32_t(v);
}

// Wraps rather than clamps: 300 gives 44. Callers that want a ceiling apply fminf first, as the
// LOITER_TURNS rule does.
uint8_t u8(float v)
{
    return uint8_t(to_unsigned(v));
}
uint16_t u16(float v)
{
    return uint16_t(to_unsigned(v));
}
int8_t s8(float v)
{
    // The casts go through unsigned types to keep the low 8 bits, so 200 becomes -56.
    return int8_t(uint8_t(uint32_t(to_signed(v))));
}
int16_t s16(float v)
{
    return int16_t(uint16_t(uint32_t(to_signed(v))));
}

// X and Y are integers in the item and pack_field takes them before calling this, so they yield 0
// here.
float item_float(const mavlink_mission_item_int_t &item, Src src)
{
    switch (src) {
    case Src::P1:
        return item.param1;
    case Src::P2:
        return item.param2;
    case Src::P3:
        return item.param3;
    case Src::P4:
        return item.param4;
    case Src::Z:
        return item.z;
    case Src::X:
    case Src::Y:
        break;
    }
    return 0.0f;
}

// The counterpart of item_float, except that X and Y are served too: unpack_field sends their
// stored byte through here as a float, which is exact for 0 to 255.
void set_item_float(mavlink_mission_item_int_t &item, Src src, float v)
{
    switch (src) {
    case Src::P1:
        item.param1 = v;
        break;
    case Src::P2:
        item.param2 = v;
        break;
    case Src::P3:
        item.param3 = v;
        break;
    case Src::P4:
        item.param4 = v;
        break;
    case Src::Z:
        item.z = v;
        break;
    case Src::X:
        item.x = int32_t(v);
        break;
    case Src::Y:
        item.y = int32_t(v);
        break;
    }
}

// Writes one table field into the packed parameters. The field's kind is not consulted for X and
// Y, so an x of 300 is stored as 44.
void pack_field(const Field &f, const mavlink_mission_item_int_t &item,
                HK_Mission::Mission_Command &cmd)
{
    // x and y are integers: their low byte is kept as it is.
    if (f.src == Src::X || f.src == Src::Y) {
        const int32_t v = f.src == Src::X ? item.x : item.y;
        cmd.params[f.at] = uint8_t(uint32_t(v));
        return;
    }
    const float v = item_float(item, f.src);
    switch (f.kind) {
    case Kind::U8:
        cmd.params[f.at] = u8(v);
        break;
    // A negative value is stored as its two's complement byte, -1 as 0xFF, and get_s8 restores the
    // sign.
    case Kind::S8:
        cmd.params[f.at] = uint8_t(s8(v));
        break;
    case Kind::U16:
        cmd.set_u16(f.at, u16(v));
        break;
    case Kind::S16:
        cmd.set_u16(f.at, uint16_t(s16(v)));
        break;
    case Kind::F32:
        cmd.set_f32(f.at, v);
        break;
    }
}

// Mirrors pack_field with the same row, so both must treat a kind alike. What packing dropped
// stays lost: 2.7 stored as U8 comes back as 2.0.
void unpack_field(const Field &f, const HK_Mission::Mission_Command &cmd,
                  mavlink_mission_item_int_t &item)
{
    switch (f.kind) {
    case Kind::U8:
        set_item_float(item, f.src, float(cmd.get_u8(f.at)));
        break;
    case Kind::S8:
        set_item_float(item, f.src, float(cmd.get_s8(f.at)));
        break;
    case Kind::U16:
        set_item_float(item, f.src, float(cmd.get_u16(f.at)));
        break;
    case Kind::S16:
        set_item_float(item, f.src, float(cmd.get_s16(f.at)));
        break;
    case Kind::F32:
        set_item_float(item, f.src, cmd.get_f32(f.at));
        break;
    }
}

// Location flag byte of the record: bit 0 relative, bits 2-5 the
// Location's flag bits 1-4, bits 6-7 the type-specific bits.
uint8_t pack_location_flags(const Location &loc, uint8_t type_bits)
{
    // Bit 1 stays 0. A relative altitude, counter-clockwise loiter and type bits of 2 give 1 + 4 +
    // 128 = 0x85. unpack_record takes the byte apart by the same positions.
    return uint8_t(loc.relative_alt | loc.loiter_ccw << 2 | loc.terrain_alt << 3 |
                   loc.origin_alt << 4 | loc.loiter_xtrack << 5 | (type_bits & 3) << 6);
}

// Low byte first, whatever the processor's byte order or the alignment of p.
void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// ---------------------------------------------------------------- Mission_Command

const char *HK_Mission::Mission_Command::type() const
{
    // The name is a constant from the table, so the caller may keep the pointer.
    const CommandInfo *info = find_command(id);
    return info != nullptr ? info->name : "?";
}

// Table offsets such as 1 and 5 are not aligned for a float, hence the copy instead of a pointer
// cast. The offset is not checked: four bytes from it must lie inside params.
float HK_Mission::Mission_Command::get_f32(uint8_t at) const
{
    float v;
    memcpy(&v, &params[at], sizeof(v)); // little-endian on both targets
    return v;
}

// Low byte first, matching set_u16. Neither checks that the second byte still lies inside params.
uint16_t HK_Mission::Mission_Command::get_u16(uint8_t at) const
{
    return uint16_t(params[at] | params[at + 1] << 8);
}

int16_t HK_Mission::Mission_Command::get_s16(uint8_t at) const
{
    return int16_t(get_u16(at));
}

void HK_Mission::Mission_Command::set_f32(uint8_t at, float v)
{
    memcpy(&params[at], &v, sizeof(v));
}

void HK_Mission::Mission_Command::set_u16(uint8_t at, uint16_t v)
{
    params[at] = uint8_t(v);
    params[at + 1] = uint8_t(v >> 8);
}

// ---------------------------------------------------------------- kinds

bool HK_Mission::is_nav_cmd(uint16_t id)
{
    // Navigation commands are the ids below 96 and the three named ones. Delay (93) therefore
    // counts, while CondDelay (112) does not.
    return id < 96 || id == 213 || id == CMD_NAV_SCRIPT_TIME || id == CMD_ATTITUDE_TIME;
}

// Decides whether a record's content is read as a location or as parameters, both when packing and
// unpacking. Changing a row's location flag would make stored records of that command read
// wrongly. Unknown ids count as parameters.
bool HK_Mission::stored_in_location(uint16_t id)
{
    const CommandInfo *info = find_command(id);
    return info != nullptr && info->location;
}

bool HK_Mission::is_landing_type_cmd(uint16_t id)
{
    // 85 is VTOLLand and 208 Parachute in the table. LandStart (189) does not count as a landing.
    return id == CMD_LAND || id == 85 || id == 208;
}

bool HK_Mission::is_takeoff_type_cmd(uint16_t id)
{
    // 22 is Takeoff and 84 VTOLTakeoff in the table.
    return id == 22 || id == 84;
}

// ---------------------------------------------------------------- conversions

HK_Mission::Result HK_Mission::sanity_check_params(const mavlink_mission_item_int_t &item)
{
    const uint16_t id = item.command;
    // These commands may leave param4 open with NaN, and VTOLLand param3 too. That NaN does not
    // reach a record: the LAND rule tests for it and the other rows do not store the parameter.
    // Infinity is refused for all commands.
    const bool p4_nan_ok = id == 16 || id == 21 || id == 22 || id == 84 || id == 85;
    const bool p3_nan_ok = id == 85;
    if (!std::isfinite(item.param1)) {
        return INVALID_PARAM1;
    }
    if (!std::isfinite(item.param2)) {
        return INVALID_PARAM2;
    }
    if (std::isinf(item.param3) || (std::isnan(item.param3) && !p3_nan_ok)) {
        return INVALID_PARAM3;
    }
    if (std::isinf(item.param4) || (std::isnan(item.param4) && !p4_nan_ok)) {
        return INVALID_PARAM4;
    }
    return ACCEPTED;
}

// Fills in position, altitude and frame bits but leaves the loiter bits alone, because
// pack_special has set them by then. A bad frame is found after the position has been written, so
// the caller must discard loc unless the result is ACCEPTED.
HK_Mission::Result HK_Mission::location_from_item(const mavlink_mission_item_int_t &item,
                                                  Location &loc)
{
    // Degrees times 10^7, so the limit is 90 degrees, and 180 for the longitude below. Both ends
    // are allowed.
    if (item.x < -900000000 || item.x > 900000000) {
        return INVALID_PARAM5_X;
    }
    if (item.y < -1800000000 || item.y > 1800000000) {
        return INVALID_PARAM6_Y;
    }
    // The strict comparison also refuses infinity. The record keeps centimetres in 24 signed bits,
    // at most 8388607, so a limit above about 83886 m would let altitudes wrap in storage.
    if (std::isnan(item.z) || !(fabsf(item.z) < MAX_ALT_M)) {
        return INVALID_PARAM7;
    }
    loc.lat = item.x;
    loc.lng = item.y;
    loc.alt = int32_t(item.z * 100.0f);
    switch (item.frame) {
    case 0: // global
    case 2: // mission
    case 5: // global, integer position
        loc.relative_alt = 0;
        loc.terrain_alt = 0;
        break;
    case 3: // relative to home
    case 6:
        loc.relative_alt = 1;
        loc.terrain_alt = 0;
        break;
    case 10: // above terrain
    case 11:
        // Terrain altitudes carry both bits, and mission_cmd_to_mavlink_int relies on that pair to
        // report frame 10.
        loc.relative_alt = 1;
        loc.terrain_alt = 1;
        break;
    default:
        return UNSUPPORTED_FRAME;
    }
    return ACCEPTED;
}

// The commands whose p1 rule mixes fields. handled says whether cmd.id is one.
HK_Mission::Result HK_Mission::pack_special(const mavlink_mission_item_int_t &item,
                                            Mission_Command &cmd, bool &handled)
{
    handled = true;
    switch (cmd.id) {
    case CMD_LOITER_UNLIM:
        // The sign of the radius becomes the direction bit and its size goes into p1: -50 gives 50
        // and counter-clockwise.
        cmd.p1 = u16(fabsf(item.param3));
        cmd.location.loiter_ccw = item.param3 < 0.0f;
        break;
    case CMD_LOITER_TURNS: {
        float turns = item.param1;
        // Part turns are scaled to fit a byte: 0.5 is stored as 128 with the flag set. From one
        // turn up the fraction is dropped, so 1.5 is stored as 1.
        if (turns > 0.0f && turns < 1.0f) {
            turns *= 256.0f;
            cmd.type_specific_bits |= LOITER_TURNS_FRAC;
        }
        // Capped first because u8 wraps, and 256 turns would otherwise be stored as 0.
        const uint8_t turns_byte = u8(fminf(turns, 255.0f));
        const float radius_m = fabsf(item.param3);
        uint8_t radius_byte;
        if (radius_m <= 255.0f) {
            radius_byte = u8(radius_m);
        } else {
            // Large radii lose their last digit: 1234 m is stored as 123 and reads back as 1230 m.
            // Beyond 2550 m the byte stays at 255.
            radius_byte = u8(fminf(radius_m * 0.1f, 255.0f));
            cmd.type_specific_bits |= LOITER_RADIUS_X10;
        }
        // Turns in the low byte and radius in the high byte: 3 turns at 50 m give 3 + 50 * 256 =
        // 12803.
        cmd.p1 = uint16_t(turns_byte | radius_byte << 8);
        cmd.location.loiter_ccw = item.param3 < 0.0f;
        cmd.location.loiter_xtrack = item.param4 > 0.0f;
        break;
    }
    case CMD_LOITER_TIME:
        cmd.p1 = u16(item.param1);
        // Only the sign of param3 is kept, since p1 is taken by the time. It reads back as 1 or
        // -1.
        cmd.location.loiter_ccw = item.param3 < 0.0f;
        cmd.location.loiter_xtrack = item.param4 > 0.0f;
        break;
    case CMD_LAND:
        cmd.p1 = u16(item.param1);
        // With NaN no direction was given, and the bit keeps the 0 of a fresh command.
        if (!std::isnan(item.param4)) {
            cmd.location.loiter_ccw = item.param4 <= -FLOAT_EPSILON;
        }
        break;
    case CMD_LOITER_TO_ALT:
        // This command has its radius in param2, unlike the other loiters, which use param3.
        cmd.p1 = u16(fabsf(item.param2));
        cmd.location.loiter_ccw = item.param2 < 0.0f;
        cmd.location.loiter_xtrack = item.param4 > 0.0f;
        break;
    case CMD_ENGINE_CONTROL:
        cmd.params[0] = item.param1 > 0.0f ? 1 : 0;
        cmd.params[1] = item.param2 > 0.0f ? 1 : 0;
        // Stored in hundredths: 12.5 becomes 1250. The field holds up to 655.35; above that u16
        // keeps the low bits, so 700 would be stored as 4464.
        cmd.set_u16(2, u16(item.param3 * 100.0f));
        cmd.params[4] = u8(item.param4) & 1;
        break;
    case CMD_ATTITUDE_TIME: {
        // The first value is clamped to 16 bits, but the angles after it are replaced by 0 when
        // out of range, so a param2 of 200 is stored as 0 and not as 180.
        cmd.set_u16(0, uint16_t(fminf(fmaxf(item.param1, 0.0f), 65535.0f)));
        cmd.set_u16(2, fabsf(item.param2) <= 180.0f ? uint16_t(s16(item.param2)) : 0);
        cmd.params[4] = fabsf(item.param3) <= 90.0f ? uint8_t(s8(item.param3)) : 0;
        const bool yaw_ok = item.param4 >= -180.0f && item.param4 <= 360.0f;
        cmd.set_u16(5, yaw_ok ? uint16_t(s16(item.param4)) : 0);
        // The low 16 bits of x are kept and unpack_special reads them as signed, so -32768 to
        // 32767 survive the round trip.
        cmd.set_u16(7, uint16_t(uint32_t(item.x)));
        break;
    }
    default:
        // The caller's table rules have done or will do the packing for such a command.
        handled = false;
        break;
    }
    return ACCEPTED;
}

HK_Mission::Result HK_Mission::mavlink_int_to_mission_cmd(const mavlink_mission_item_int_t &item,
                                                          Mission_Command &cmd)
{
    // Starting from an empty command keeps unlisted fields at 0, and pack_special can set its
    // type-specific bits with a plain OR. After a failure cmd is partly filled and must not be
    // stored.
    cmd = Mission_Command();
    cmd.index = item.seq;
    cmd.id = item.command;

    // Has to come before any packing, because the rules below count on finite numbers apart from
    // the NaN cases allowed there.
    const Result params_ok = sanity_check_params(item);
    if (params_ok != ACCEPTED) {
        return params_ok;
    }
    if (cmd.id == 0 || cmd.id == 1) {
        return INVALID; // both would read back as a long record's marker
    }
    const CommandInfo *info = find_command(cmd.id);
    if (info == nullptr) {
        return UNSUPPORTED;
    }
    // SPECIAL rows get their p1 or packed parameters from pack_special, which does nothing for
    // other commands.
    switch (info->p1) {
    case P1::U16:
        cmd.p1 = u16(item.param1);
        break;
    case P1::U8:
        cmd.p1 = u8(item.param1);
        break;
    case P1::NONE:
    case P1::SPECIAL:
        break;
    }
    bool handled = false;
    (void)pack_special(item, cmd, handled);
    for (uint8_t i = 0; i < info->num_fields; i++) {
        pack_field(info->fields[i], item, cmd);
    }
    // Last, because its result is the answer for the whole item. The loiter bits set above survive
    // it.
    if (info->location) {
        return location_from_item(item, cmd.location);
    }
    return ACCEPTED;
}

// The inverse of pack_special, case by case; a change to one needs the same change in the other.
// It returns true on every path, and handled tells whether the command had a rule.
bool HK_Mission::unpack_special(const Mission_Command &cmd, mavlink_mission_item_int_t &item,
                                bool &handled)
{
    handled = true;
    switch (cmd.id) {
    case CMD_LOITER_UNLIM:
        item.param3 = cmd.location.loiter_ccw ? -float(cmd.p1) : float(cmd.p1);
        break;
    case CMD_LOITER_TURNS: {
        const uint8_t turns = uint8_t(cmd.p1 & 0xFF);
        const uint8_t radius = uint8_t(cmd.p1 >> 8);
        // A stored 128 with the fraction flag gives 0.5 turns again.
        item.param1 = (cmd.type_specific_bits & LOITER_TURNS_FRAC) != 0 ? float(turns) / 256.0f
                                                                        : float(turns);
        float r = cmd.location.loiter_ccw ? -float(radius) : float(radius);
        if ((cmd.type_specific_bits & LOITER_RADIUS_X10) != 0) {
            r *= 10.0f;
        }
        item.param3 = r;
        item.param4 = cmd.location.loiter_xtrack ? 1.0f : 0.0f;
        break;
    }
    case CMD_LOITER_TIME:
        item.param1 = float(cmd.p1);
        // The radius was not stored, so just the direction comes back.
        item.param3 = cmd.location.loiter_ccw ? -1.0f : 1.0f;
        item.param4 = cmd.location.loiter_xtrack ? 1.0f : 0.0f;
        break;
    case CMD_LAND:
        item.param1 = float(cmd.p1);
        item.param4 = cmd.location.loiter_ccw ? -1.0f : 1.0f;
        break;
    case CMD_LOITER_TO_ALT:
        item.param2 = cmd.location.loiter_ccw ? -float(cmd.p1) : float(cmd.p1);
        item.param4 = cmd.location.loiter_xtrack ? 1.0f : 0.0f;
        break;
    case CMD_ENGINE_CONTROL:
        item.param1 = float(cmd.get_u8(0));
        item.param2 = float(cmd.get_u8(1));
        // A stored 1250 becomes 12.5 again.
        item.param3 = float(cmd.get_u16(2)) * 0.01f;
        item.param4 = cmd.get_u8(4) != 0 ? 1.0f : 0.0f;
        break;
    case CMD_ATTITUDE_TIME:
        item.param1 = float(cmd.get_u16(0));
        item.param2 = float(cmd.get_s16(2));
        item.param3 = float(cmd.get_s8(4));
        item.param4 = float(cmd.get_s16(5));
        item.x = cmd.get_s16(7);
        break;
    default:
        handled = false;
        break;
    }
    return true;
}

// Fails for a command outside the table and for a terrain altitude without the relative bit; item
// is then partly filled. The target ids stay 0 here and get_item sets them.
bool HK_Mission::mission_cmd_to_mavlink_int(const Mission_Command &cmd,
                                            mavlink_mission_item_int_t &item)
{
    item = mavlink_mission_item_int_t{};
    item.seq = cmd.index;
    item.command = cmd.id;
    item.autocontinue = 1;
    const CommandInfo *info = find_command(cmd.id);
    if (info == nullptr) {
        return false;
    }
    if (info->p1 == P1::U16 || info->p1 == P1::U8) {
        item.param1 = float(cmd.p1);
    }
    bool handled = false;
    (void)unpack_special(cmd, item, handled);
    for (uint8_t i = 0; i < info->num_fields; i++) {
        unpack_field(info->fields[i], cmd, item);
    }
    if (info->location) {
        item.x = cmd.location.lat;
        item.y = cmd.location.lng;
        item.z = float(cmd.location.alt) * 0.01f;
        // Several incoming frames share one stored form, so an item sent with frame 6 comes back
        // with 3, and one sent with 11 comes back with 10.
        item.frame = cmd.location.relative_alt ? 3 : 0;
        if (cmd.location.terrain_alt) {
            if (!cmd.location.relative_alt) {
                return false; // no MAVLink frame for terrain without relative
            }
            item.frame = 10;
        }
    }
    return true;
}

HK_Mission::Result
HK_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t &item,
                                                     mavlink_mission_item_int_t &out)
{
    out = mavlink_mission_item_int_t{};
    out.param1 = item.param1;
    out.param2 = item.param2;
    out.param3 = item.param3;
    out.param4 = item.param4;
    out.z = item.z;
    out.seq = item.seq;
    out.command = item.command;
    out.target_system = item.target_system;
    out.target_component = item.target_component;
    out.frame = item.frame;
    out.current = item.current;
    out.autocontinue = item.autocontinue;
    out.mission_type = item.mission_type;
    // The same x and y fields are degrees for a location but plain numbers for other commands, so
    // the table decides the scaling: a latitude of 47.5 becomes 475000000, while an x of 3.0 in
    // DigiCamCtrl stays 3.
    if (stored_in_location(item.command)) {
        // The negated form also refuses NaN. It runs before scaling, so the product below fits in
        // 32 bits.
        if (!(fabsf(item.x) <= 90.0f)) {
            return INVALID_PARAM5_X;
        }
        if (!(fabsf(item.y) <= 180.0f)) {
            return INVALID_PARAM6_Y;
        }
        out.x = to_signed(item.x * 1.0e7f);
        out.y = to_signed(item.y * 1.0e7f);
    } else {
        out.x = to_signed(item.x);
        out.y = to_signed(item.y);
    }
    return ACCEPTED;
}

HK_Mission::Result
HK_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(const mavlink_mission_item_int_t &in,
                                                     mavlink_mission_item_t &out)
{
    out = mavlink_mission_item_t{};
    out.param1 = in.param1;
    out.param2 = in.param2;
    out.param3 = in.param3;
    out.param4 = in.param4;
    out.z = in.z;
    out.seq = in.seq;
    out.command = in.command;
    out.target_system = in.target_system;
    out.target_component = in.target_component;
    out.frame = in.frame;
    out.current = in.current;
    out.autocontinue = in.autocontinue;
    out.mission_type = in.mission_type;
    // The way back to degrees loses precision: a float has 24 significant bits, so beyond 128
    // degrees longitude moves in steps of about 0.000015 degrees, more than a metre at the
    // equator.
    if (stored_in_location(in.command)) {
        out.x = float(in.x) * 1.0e-7f;
        out.y = float(in.y) * 1.0e-7f;
        if (fabsf(out.x) > 90.0f) {
            return INVALID_PARAM5_X;
        }
        if (fabsf(out.y) > 180.0f) {
            return INVALID_PARAM6_Y;
        }
    } else {
        out.x = float(in.x);
        out.y = float(in.y);
    }
    return ACCEPTED;
}

// ---------------------------------------------------------------- records

void HK_Mission::pack_record(const Mission_Command &cmd, uint8_t (&record)[ITEM_BYTES])
{
    // Unused bytes are written as 0, so equal commands give equal records.
    memset(record, 0, sizeof(record));
    uint8_t content[SHORT_CONTENT_BYTES] = {};
    if (stored_in_location(cmd.id)) {
        const Location &loc = cmd.location;
        content[0] = pack_location_flags(loc, cmd.type_specific_bits);
        // Two's complement keeps the sign within 24 bits: -100 cm is stored as 9C FF FF.
        const uint32_t alt = uint32_t(loc.alt); // low 24 bits kept
        content[1] = uint8_t(alt);
        content[2] = uint8_t(alt >> 8);
        content[3] = uint8_t(alt >> 16);
        put_u32(&content[4], uint32_t(loc.lat));
        put_u32(&content[8], uint32_t(loc.lng));
    } else {
        memcpy(content, cmd.params, sizeof(content));
    }
    // An id up to 255 takes the first byte itself, leaving more room for content. Larger ids put a
    // marker of 0 or 1 there and the id in the next two bytes: Winch, 42600 or 0xA668, starts with
    // 00 68 A6.
    if (cmd.id <= 255) {
        record[0] = uint8_t(cmd.id);
        record[1] = uint8_t(cmd.p1);
        record[2] = uint8_t(cmd.p1 >> 8);
        memcpy(&record[3], content, SHORT_CONTENT_BYTES);
    } else {
        record[0] = cmd.id == CMD_NAV_SCRIPT_TIME ? 1 : 0;
        record[1] = uint8_t(cmd.id);
        record[2] = uint8_t(cmd.id >> 8);
        record[3] = uint8_t(cmd.p1);
        record[4] = uint8_t(cmd.p1 >> 8);
        // Content past LONG_CONTENT_BYTES is dropped. The location rows of the table all have ids
        // up to 255; one with a larger id would have to fit its whole position in this shorter
        // space.
        memcpy(&record[5], content, LONG_CONTENT_BYTES);
    }
}

void HK_Mission::unpack_record(const uint8_t (&record)[ITEM_BYTES], Mission_Command &cmd)
{
    // The record does not hold its own slot number, so the caller's index is carried across the
    // reset.
    const uint16_t index = cmd.index;
    cmd = Mission_Command();
    cmd.index = index;
    uint8_t content[SHORT_CONTENT_BYTES] = {};
    // A first byte of 0 or 1 marks the long form, and both markers are read alike. This is why ids
    // 0 and 1 are refused on conversion.
    if (record[0] > 1) {
        cmd.id = record[0];
        cmd.p1 = uint16_t(record[1] | record[2] << 8);
        memcpy(content, &record[3], SHORT_CONTENT_BYTES);
    } else {
        cmd.id = uint16_t(record[1] | record[2] << 8);
        cmd.p1 = uint16_t(record[3] | record[4] << 8);
        memcpy(content, &record[5], LONG_CONTENT_BYTES);
    }
    if (!stored_in_location(cmd.id)) {
        memcpy(cmd.params, content, sizeof(content));
        return;
    }
    const uint8_t flags = content[0];
    Location &loc = cmd.location;
    loc.relative_alt = flags & 1;
    loc.loiter_ccw = (flags >> 2) & 1;
    loc.terrain_alt = (flags >> 3) & 1;
    loc.origin_alt = (flags >> 4) & 1;
    loc.loiter_xtrack = (flags >> 5) & 1;
    cmd.type_specific_bits = uint8_t(flags >> 6);
    uint32_t alt = uint32_t(content[1]) | uint32_t(content[2]) << 8 | uint32_t(content[3]) << 16;
    // Bit 23 is the sign: 0xFFFF9C becomes 0xFFFFFF9C, which is -100 cm.
    if ((alt & 0x800000U) != 0) {
        alt |= 0xFF000000U; // sign of the 24-bit field
    }
    loc.alt = int32_t(alt);
    loc.lat = int32_t(get_u32(&content[4]));
    loc.lng = int32_t(get_u32(&content[8]));
}

// ---------------------------------------------------------------- store

HK_Mission::HK_Mission(HK_MissionServices &services) : _services(services)
{
    // Loads the defaults, with a total of 0. The storage area is not looked at until init().
    HK_Param::setup_object_defaults(&_params, var_info);
    _nav_cmd.index = NO_COMMAND;
    _do_cmd.index = NO_COMMAND;
    init_jump_tracking();
    reset_wp_history();
    _singleton = this;
}

// A newer object may have taken the singleton over since, and its pointer must survive the end of
// this one.
HK_Mission::~HK_Mission()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// contains_terrain_alt_items compares this time with that of its cached answer, so each change of
// the stored mission has to call it.
void HK_Mission::stamp_change()
{
    _last_change_time_ms = HK_HAL::millis();
}

// The order matters: the capacity is needed to judge the count, and the header check may reset
// that count before a requested clear.
void HK_Mission::init()
{
    const uint16_t area = _storage.size();
    // An area too small gives a capacity of 0 instead of a negative difference cast to a large
    // unsigned count.
    _capacity = area > HEADER_BYTES + 14 ? uint16_t((area - HEADER_BYTES) / ITEM_BYTES) : 0;
    // The sign is tested before the cast, which would turn a negative count into a large one.
    if (_params.total.get() < 0 || uint16_t(_params.total.get()) > _capacity) {
        _params.total.set(0); // an empty mission until an item is written; not saved
    }
    check_eeprom_version();
    init_jump_tracking();
    // Bit 0 of the options empties the mission at each start.
    if ((_params.options.get() & 1) != 0) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "Clearing Mission");
        (void)clear();
    }
    stamp_change();
}

void HK_Mission::check_eeprom_version()
{
    if (_storage.read_uint32(0) != STORAGE_HEADER) {
        // With a foreign header the slots cannot be taken for records of this layout, so the count
        // drops to 0 and the old bytes are left in place. The header is written last: if the start
        // is cut short before that, the next one repeats the reset.
        _params.total.set_and_save(0);
        (void)_storage.write_uint32(0, STORAGE_HEADER);
    }
}

bool HK_Mission::read_cmd_from_storage(uint16_t index, Mission_Command &cmd) const
{
    WITH_SEMAPHORE(rsem());
    cmd = Mission_Command();
    // Answered before the count is tested, so index 0 can be read even from an empty mission.
    if (index == 0) {
        // Home lives in the AHRS, never in storage.
        cmd.id = CMD_NAV_WAYPOINT;
        (void)_services.home(cmd.location);
        return true;
    }
    // Both limits are needed, as the count is a parameter and does not by itself prove that the
    // slot lies inside the area.
    if (index >= num_commands() || index >= _capacity) {
        return false;
    }
    uint8_t record[ITEM_BYTES];
    if (!_storage.read_block(record, uint16_t(HEADER_BYTES + index * ITEM_BYTES), ITEM_BYTES)) {
        return false;
    }
    // Set before unpacking, because unpack_record carries over the index it finds in cmd.
    cmd.index = index;
    unpack_record(record, cmd);
    return true;
}

bool HK_Mission::write_cmd_to_storage(uint16_t index, const Mission_Command &cmd)
{
    WITH_SEMAPHORE(rsem());
    // Checks the capacity but not the count, which lets add_cmd write the slot just past the end.
    // Callers that may touch existing items alone go through replace_cmd.
    if (index >= _capacity) {
        return false;
    }
    uint8_t record[ITEM_BYTES];
    pack_record(cmd, record);
    if (!_storage.write_block(uint16_t(HEADER_BYTES + index * ITEM_BYTES), record, ITEM_BYTES)) {
        return false;
    }
    stamp_change();
    return true;
}

bool HK_Mission::add_cmd(Mission_Command &cmd)
{
    // write_cmd_to_storage takes the same semaphore again, so it must be a recursive one. Holding
    // it over the whole call keeps another task from claiming the same slot.
    WITH_SEMAPHORE(rsem());
    const uint16_t index = num_commands();
    if (!write_cmd_to_storage(index, cmd)) {
        return false;
    }
    cmd.index = index;
    // The count grows after the record is in its slot, so a failed write leaves the mission as it
    // was, with cmd.index unchanged.
    _params.total.set_and_save(int16_t(index + 1));
    return true;
}

bool HK_Mission::replace_cmd(uint16_t index, const Mission_Command &cmd)
{
    WITH_SEMAPHORE(rsem());
    // The count is the limit here, so this cannot lengthen the mission.
    if (index >= num_commands()) {
        return false;
    }
    return write_cmd_to_storage(index, cmd);
}

void HK_Mission::truncate(uint16_t n)
{
    WITH_SEMAPHORE(rsem());
    // It can shorten the mission but not extend it, and an equal or larger n changes nothing, not
    // even the change time. The dropped records stay in storage, out of reach of the reads.
    if (num_commands() > n) {
        _params.total.set_and_save(int16_t(n));
        stamp_change();
    }
}

bool HK_Mission::clear()
{
    // An armed vehicle that is running the mission keeps it, and nothing is changed on this path.
    if (_services.armed() && _state == MISSION_RUNNING) {
        return false;
    }
    truncate(0);
    // The loaded commands came from the items just dropped, so they are forgotten and the mission
    // counts as stopped, even when it was empty already.
    _nav_cmd.index = NO_COMMAND;
    _do_cmd.index = NO_COMMAND;
    _state = MISSION_STOPPED;
    _nav_cmd_loaded = false;
    _do_cmd_loaded = false;
    return true;
}

// Fills slot 0 without touching the count. Reads of index 0 still take the current home from the
// services, and without a home nothing is written.
void HK_Mission::write_home_to_storage()
{
    Mission_Command home;
    if (!_services.home(home.location)) {
        return;
    }
    home.id = CMD_NAV_WAYPOINT;
    (void)write_cmd_to_storage(0, home);
}

bool HK_Mission::get_item(uint16_t index, mavlink_mission_item_int_t &item) const
{
    Mission_Command cmd;
    // The count is tested here as well because read_cmd_from_storage answers index 0 regardless;
    // without it an empty mission would report an item.
    if (index >= num_commands() || !read_cmd_from_storage(index, cmd) ||
        !mission_cmd_to_mavlink_int(cmd, item)) {
        // Marks the item as unusable, since the conversion may have filled part of it before
        // failing.
        item.command = NO_COMMAND;
        return false;
    }
    item.target_system = 1;
    item.target_component = 1;
    item.seq = index;
    item.command = cmd.id;
    // Marks the item the vehicle is navigating to. With no command loaded the index is NO_COMMAND.
    item.current = index == _nav_cmd.index ? 1 : 0;
    item.autocontinue = 1;
    return true;
}

// Reads just the head of the record, which is enough for the id in both forms and spares unpacking
// the rest. It returns 0 for an index past the end or a failed read, and 0 is not an id the
// conversion accepts.
uint16_t HK_Mission::get_command_id(uint16_t index) const
{
    WITH_SEMAPHORE(rsem());
    if (index == 0) {
        return CMD_NAV_WAYPOINT;
    }
    if (index >= num_commands() || index >= _capacity) {
        return 0;
    }
    uint8_t head[3];
    if (!_storage.read_block(head, uint16_t(HEADER_BYTES + index * ITEM_BYTES), sizeof(head))) {
        return 0;
    }
    // The same rule as in unpack_record: 00 68 A6 gives 42600, while a first byte of 16 is the id
    // itself.
    return head[0] > 1 ? head[0] : uint16_t(head[1] | head[2] << 8);
}

bool HK_Mission::contains_item(uint16_t id) const
{
    // Slot 0 is home, so a search for a waypoint does not match on it. The semaphore is taken for
    // one item at a time, not for the whole scan.
    for (uint16_t i = 1; i < num_commands(); i++) {
        if (get_command_id(i) == id) {
            return true;
        }
    }
    return false;
}

bool HK_Mission::contains_terrain_alt_items()
{
    // Scanning reads storage for each item, so the answer is reused until the change time moves.
    if (_terrain_cache_valid && _terrain_cache_time_ms == _last_change_time_ms) {
        return _terrain_cache;
    }
    bool found = false;
    for (uint16_t i = 1; i < num_commands() && !found; i++) {
        // The short read of the id rules out commands without a location before a full record is
        // read. Their terrain bit would have no meaning, as their content is parameters.
        if (!stored_in_location(get_command_id(i))) {
            continue;
        }
        Mission_Command cmd;
        // A record that cannot be read counts as one without terrain altitude, and the scan goes
        // on.
        found = read_cmd_from_storage(i, cmd) && cmd.location.terrain_alt;
    }
    _terrain_cache = found;
    _terrain_cache_valid = true;
    // Stored with the answer, negative ones included, so a mission without terrain items is not
    // scanned again either.
    _terrain_cache_time_ms = _last_change_time_ms;
    return found;
}
