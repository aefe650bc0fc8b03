/*
 * Turns a batch of uploaded items into mission writes in two passes over the same list. The first
 * pass converts each item and drops the result; the second converts again and writes. The second
 * pass ignores the conversion's result, so it relies on items.get() giving the same content both
 * times. The mission's lock is held from the first length read to the last write.
 */
#include "vehicle/mission/HK_MissionFileLink.hpp"

#include "hal/WithSemaphore.hpp"

bool HK_MissionFileLink::items_valid(const Items &items, uint16_t final_count)
{
    for (uint16_t i = 0; i < items.count; i++) {
        mavlink_mission_item_int_t item;
        items.get(i, item);
        HK_Mission::Mission_Command cmd;
        if (HK_Mission::mavlink_int_to_mission_cmd(item, cmd) != HK_Mission::ACCEPTED) {
            return false;
        }
        if (cmd.id == HK_Mission::CMD_DO_JUMP) {
            const uint16_t target = cmd.get_u16(0);
            if (target == 0 || target >= final_count) {
                return false;
            }
        }
    }
    return true;
}

bool HK_MissionFileLink::apply_upload(const Items &items, bool partial, uint16_t start)
{
    WITH_SEMAPHORE(_mission.rsem());
    // A full upload replaces the mission from item 0; a partial one
    // replaces or appends from start, which may not leave a gap.
    const uint16_t base = partial ? _mission.num_commands() : 0;
    if (!partial) {
        start = 0;
    }
    if (start > base) {
        return false;
    }
    // Added in 32 bits so the capacity check sees the true end: start 65000 with 1000 items gives
    // 66000, where 16 bits would wrap to 464.
    const uint32_t end = uint32_t(start) + items.count;
    const uint32_t final_count = end > base ? end : base;
    if (final_count > _mission.num_commands_max()) {
        return false;
    }
    if (!items_valid(items, uint16_t(final_count))) {
        return false;
    }
    // Clearing comes after every check, because nothing here can bring the old items back.
    if (!partial && !_mission.clear()) {
        return false; // running while armed
    }
    for (uint16_t i = 0; i < items.count; i++) {
        mavlink_mission_item_int_t item;
        items.get(i, item);
        HK_Mission::Mission_Command cmd;
        (void)HK_Mission::mavlink_int_to_mission_cmd(item, cmd);
        const uint16_t index = uint16_t(start + i);
        const bool ok = index == _mission.num_commands() ? _mission.add_cmd(cmd)
                                                         : _mission.replace_cmd(index, cmd);
        if (!ok) {
            return false; // storage refused a write it had room for
        }
    }
    return true;
}
