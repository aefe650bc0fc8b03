#pragma once
// HK_Mission_ChangeDetector: tells the Auto mode when the commands just
// ahead of the vehicle were edited while it drives them (an upload or an
// item write), so it can restart the current command. It keeps the
// mission's last change time, the current nav index and up to three nav
// commands from there on, and compares them on each call.
//
// Calling context: the Auto mode's update, main thread. Borrows the
// mission, which must outlive it.
#include "vehicle/mission/HK_Mission.hpp"

class HK_Mission_ChangeDetector {
public:
    static constexpr uint8_t NUM_CMDS = 3;

    explicit HK_Mission_ChangeDetector(HK_Mission &mission) : _mission(mission) {}

    // True when one of the next three nav commands (or how many there are)
    // differs from the last call while the current index stayed the same;
    // false at once when neither the change time nor the index moved.
    bool check_for_mission_change();

private:
    HK_Mission &_mission;
    uint32_t _last_change_time_ms = 0;
    uint16_t _curr_cmd_index = 0;
    uint8_t _cmd_count = 0;
    HK_Mission::Mission_Command _cmds[NUM_CMDS];
};
