/*
 * Compares a short window of upcoming nav commands with the window kept from the previous call. A
 * moved change time or index triggers a fresh read, and the new window replaces the old one
 * whatever the verdict. An edit beyond the window therefore costs one comparison and reports
 * nothing.
 */
#include "vehicle/mission/HK_Mission_ChangeDetector.hpp"

#include <cstring>

namespace {

// Byte-wise, as stored: every field that can differ between two items.
bool same_command(const HK_Mission::Mission_Command &a, const HK_Mission::Mission_Command &b)
{
    uint8_t ra[HK_Mission::ITEM_BYTES];
    uint8_t rb[HK_Mission::ITEM_BYTES];
    HK_Mission::pack_record(a, ra);
    HK_Mission::pack_record(b, rb);
    return a.index == b.index && memcmp(ra, rb, sizeof(ra)) == 0;
}

} // namespace

bool HK_Mission_ChangeDetector::check_for_mission_change()
{
    const uint32_t change_time_ms = _mission.last_change_time_ms();
    uint16_t index = _mission.get_current_nav_index();
    if (index == HK_Mission::NO_COMMAND) {
        index = 0;
    }
    if (change_time_ms == _last_change_time_ms && index == _curr_cmd_index) {
        return false;
    }
    HK_Mission::Mission_Command cmds[NUM_CMDS];
    uint8_t count = 0;
    uint16_t from = index;
    while (count < NUM_CMDS && _mission.get_next_nav_cmd(from, cmds[count])) {
        from = uint16_t(cmds[count].index + 1);
        count++;
    }
    bool differs = count != _cmd_count;
    for (uint8_t i = 0; i < count && !differs; i++) {
        differs = !same_command(cmds[i], _cmds[i]);
    }
    // Taken before _curr_cmd_index is overwritten below. When the vehicle moves on to its next
    // waypoint the window shifts too, and that must not pass for an edit.
    const bool same_index = index == _curr_cmd_index;
    for (uint8_t i = 0; i < count; i++) {
        _cmds[i] = cmds[i];
    }
    _cmd_count = count;
    _last_change_time_ms = change_time_ms;
    _curr_cmd_index = index;
    return differs && same_index;
}
