#pragma once
// GCS_MAVLINK_InProgress: the one slot, shared by every link, of a command
// that takes longer than its receive pass (formatting the SD card, the
// airspeed calibration). The command answers IN_PROGRESS when it takes the
// slot; check_tasks, called from every link's send cycle, polls the owner
// at most once a second, repeats IN_PROGRESS while it works and concludes
// with the final COMMAND_ACK to the requester on the link it came from. A
// second long command while one runs gets TEMPORARILY_REJECTED from its
// handler (get_task returns null).
//
// The state is class-wide: links are created at start-up and never freed,
// so a stored channel always has its link. Main thread only.

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class GCS_MAVLINK_InProgress {
public:
    enum class Type : uint8_t {
        NONE = 0,
        AIRSPEED_CAL = 1,
        SD_FORMAT = 2,
    };
    // Room a COMMAND_ACK needs beyond the frame overhead, bytes.
    static constexpr uint8_t ACK_ROOM = 10;
    // Polling period of check_tasks, ms.
    static constexpr uint32_t CHECK_PERIOD_MS = 1000;

    // Takes the slot for command of type t from sysid/compid on chan; null
    // when a task already runs (the caller answers TEMPORARILY_REJECTED).
    static GCS_MAVLINK_InProgress *get_task(uint16_t command, Type t, uint8_t sysid, uint8_t compid,
                                            mavlink_channel_t chan);
    // COMMAND_ACK with result on the stored channel to the requester when
    // the port has room; otherwise one out-of-space event and false.
    bool send_ack(MAV_RESULT result);
    bool send_in_progress() { return send_ack(MAV_RESULT_IN_PROGRESS); }
    // Sends result and frees the slot, but only once the ACK went out.
    void conclude(MAV_RESULT result);
    // Frees the slot without an answer (the command could not start).
    void abandon() { type = Type::NONE; }

    // Polls the running task (at most once per CHECK_PERIOD_MS); main thread.
    static void check_tasks();
    // Empties the slot (tests, which build several front ends).
    static void reset();

    Type type = Type::NONE;
    uint16_t mav_cmd = 0;
    uint8_t requesting_sysid = 0;
    uint8_t requesting_compid = 0;
    mavlink_channel_t chan = MAVLINK_COMM_0;

private:
    static GCS_MAVLINK_InProgress _task;
    static uint32_t _last_check_ms;
};
