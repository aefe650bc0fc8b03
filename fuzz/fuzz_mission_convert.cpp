// libFuzzer target: a MISSION_ITEM_INT from outside (38 payload bytes)
// through mavlink_int_to_mission_cmd; an accepted command must convert
// back, pack to its 15-byte record and unpack without trapping, the
// reverse conversion of the unpacked record must agree with the first,
// and converting the result once more must give the same item.
// The float MISSION_ITEM conversions run on the same bytes.
#include <stdint.h>
#include <string.h>

#include "tests/vehicle/mission/MissionTestHal.hpp"
#include "vehicle/mission/HK_Mission.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 38) {
        return 0;
    }
    mavlink_mission_item_int_t item;
    memcpy(&item.param1, data + 0, 4);
    memcpy(&item.param2, data + 4, 4);
    memcpy(&item.param3, data + 8, 4);
    memcpy(&item.param4, data + 12, 4);
    memcpy(&item.x, data + 16, 4);
    memcpy(&item.y, data + 20, 4);
    memcpy(&item.z, data + 24, 4);
    memcpy(&item.seq, data + 28, 2);
    memcpy(&item.command, data + 30, 2);
    item.target_system = data[32];
    item.target_component = data[33];
    item.frame = data[34];
    item.current = data[35];
    item.autocontinue = data[36];
    item.mission_type = data[37];

    mavlink_mission_item_t f;
    mavlink_mission_item_int_t again;
    (void)HK_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(item, f);
    (void)HK_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, again);

    HK_Mission::Mission_Command cmd;
    if (HK_Mission::mavlink_int_to_mission_cmd(item, cmd) != HK_Mission::ACCEPTED) {
        return 0;
    }
    mavlink_mission_item_int_t back;
    if (!HK_Mission::mission_cmd_to_mavlink_int(cmd, back)) {
        __builtin_trap(); // every accepted command has an item
    }
    uint8_t record[HK_Mission::ITEM_BYTES];
    HK_Mission::pack_record(cmd, record);
    HK_Mission::Mission_Command stored;
    stored.index = cmd.index;
    HK_Mission::unpack_record(record, stored);
    mavlink_mission_item_int_t from_store;
    if (!HK_Mission::mission_cmd_to_mavlink_int(stored, from_store)) {
        __builtin_trap();
    }
    if (from_store.command != back.command || from_store.x != back.x || from_store.y != back.y ||
        from_store.frame != back.frame) {
        __builtin_trap(); // the record lost part of the command
    }
    // The item a command converts back to converts to a command that
    // gives the same item again (the stored form may differ: a loiter
    // radius of 250 m is kept in metres, one of 255.1 m in tens of metres;
    // -0 and 0 compare equal).
    // Engine control's throttle and a location's altitude go through
    // x 0.01 and back, which float rounding may move by one step.
    HK_Mission::Mission_Command twice;
    mavlink_mission_item_int_t back2;
    if (HK_Mission::mavlink_int_to_mission_cmd(back, twice) != HK_Mission::ACCEPTED ||
        !HK_Mission::mission_cmd_to_mavlink_int(twice, back2) || twice.id != cmd.id) {
        __builtin_trap();
    }
    const bool location = HK_Mission::stored_in_location(cmd.id);
    if (cmd.id != 223 &&
        (back2.param1 != back.param1 || back2.param2 != back.param2 ||
         back2.param3 != back.param3 || back2.param4 != back.param4 || back2.x != back.x ||
         back2.y != back.y || (!location && memcmp(&back2.z, &back.z, sizeof(float)) != 0))) {
        __builtin_trap();
    }
    return 0;
}
