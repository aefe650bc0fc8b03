#pragma once
// HK_Mission: the vehicle's mission, a numbered list of MAVLink mission
// commands kept in the mission storage area, and the conversions between
// the MAVLink item messages (MISSION_ITEM_INT and the older float
// MISSION_ITEM) and the in-memory command record.
//
// Inputs: items from the ground station's item transfer and from the
// "@MISSION/mission.dat" file back end (through HK_MissionFiles), SaveWP,
// and the AHRS home (item 0 is always home, never read from storage).
// Outputs: commands read one by one for the sequencer, the logger and the
// downloads; MAV_MISSION_RESULT codes for the item transfer.
//
// Storage format (little-endian): a uint32 header 26030 at byte 0, then
// item i in the 15 bytes at 4 + 15 i. A command id of 255 or less is a
// short record {id, p1 (2), 12 content bytes}; a larger id is a long
// record {marker (1 for 42702, else 0), id (2), p1 (2), 10 content bytes}.
// A first byte above 1 is therefore a short id; ids 0 and 1 can never be
// stored and the conversion refuses them. The mission is never held in
// memory: every lookup reads 15 bytes.
//
// Calling context: the main thread, except the item reads and writes,
// which the file-transfer thread also makes; those take rsem() (a
// recursive lock) for their whole duration and block while another thread
// holds it.
#include "hal/Semaphore.hpp"
#include "core/common/Location.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "storage/StorageManager.hpp"

#include <cstdint>

// What the mission needs from the vehicle: the AHRS home, the armed state
// and the recursive lock over item reads and writes. Borrowed by
// HK_Mission; must outlive it.
class HK_MissionServices {
public:
    virtual ~HK_MissionServices() = default;
    // The AHRS home; false (loc untouched) while none is set.
    virtual bool home(Location &loc) = 0;
    // The armed state the HAL keeps.
    virtual bool armed() = 0;
    // A recursive lock, taken by every item read and write and held by the
    // file back end across an upload.
    virtual HK_HAL::Semaphore &item_lock() = 0;
    // The vehicle's position now; false without one.
    virtual bool location(Location &loc)
    {
        (void)loc;
        return false;
    }
    // A ground station's destination for the guided mode (an item sent
    // with current = 2); false when refused (another mode, no position).
    virtual bool guided_destination(const Location &loc)
    {
        (void)loc;
        return false;
    }
};

class HK_Mission {
public:
    static constexpr uint32_t STORAGE_HEADER = 26030;
    static constexpr uint8_t HEADER_BYTES = 4;
    static constexpr uint8_t ITEM_BYTES = 15;
    static constexpr uint16_t NO_COMMAND = 65535;
    // Content bytes of a short and of a long record.
    static constexpr uint8_t SHORT_CONTENT_BYTES = 12;
    static constexpr uint8_t LONG_CONTENT_BYTES = 10;
    static constexpr uint8_t PARAMS_BYTES = 16;
    // Largest |altitude| of a location item, m: fits the 24-bit cm field.
    static constexpr float MAX_ALT_M = 83000.0f;

    // MAVLink ids the store itself treats specially.
    static constexpr uint16_t CMD_NAV_WAYPOINT = 16;
    static constexpr uint16_t CMD_DO_JUMP = 177;
    static constexpr uint16_t CMD_NAV_SCRIPT_TIME = 42702;

    // The in-memory form of one item. Location commands keep their
    // position in `location`; every other command keeps its parameters
    // packed, unaligned and little-endian in `params` at the offsets of the
    // command table (HK_Mission.cpp).
    struct Mission_Command {
        uint16_t index = 0; // position in the mission; 0 is home
        uint16_t id = 0;    // MAV_CMD
        uint16_t p1 = 0;    // hold time, radius, turns ... by command
        Location location;
        uint8_t params[PARAMS_BYTES] = {};
        uint8_t type_specific_bits = 0; // bits 0 and 1: LOITER_TURNS flags

        // The display name ("WP", "Jump", ...); "?" for ids not in the table.
        const char *type() const;

        // Packed parameter at byte offset `at` (little-endian).
        float get_f32(uint8_t at) const;
        uint16_t get_u16(uint8_t at) const;
        int16_t get_s16(uint8_t at) const;
        uint8_t get_u8(uint8_t at) const { return params[at]; }
        int8_t get_s8(uint8_t at) const { return int8_t(params[at]); }
        void set_f32(uint8_t at, float v);
        void set_u16(uint8_t at, uint16_t v);
    };

    // How the mission hands commands to the vehicle (the Auto mode
    // implements it); called from inside the sequencer, main thread.
    class Callbacks {
    public:
        virtual ~Callbacks() = default;
        // Starts a command the store does not carry out itself; true when
        // the vehicle took it.
        virtual bool start_command(const Mission_Command &cmd) = 0;
        // Whether a started command has finished.
        virtual bool verify_command(const Mission_Command &cmd) = 0;
        // The mission reached its end.
        virtual void mission_complete() = 0;
    };

    // Mission state.
    enum mission_state : uint8_t {
        MISSION_STOPPED = 0,
        MISSION_RUNNING = 1,
        MISSION_COMPLETE = 2,
    };

    // MAV_MISSION_RESULT values the conversions return.
    enum Result : uint8_t {
        ACCEPTED = 0,
        UNSUPPORTED_FRAME = 2,
        UNSUPPORTED = 3,
        INVALID = 5,
        INVALID_PARAM1 = 6,
        INVALID_PARAM2 = 7,
        INVALID_PARAM3 = 8,
        INVALID_PARAM4 = 9,
        INVALID_PARAM5_X = 10,
        INVALID_PARAM6_Y = 11,
        INVALID_PARAM7 = 12,
    };

    // The MIS_ parameters; var_info describes this struct.
    struct Params {
        HK_Int16 total;   // items including home; kept by the store (internal)
        HK_Int8 restart;  // 1: start_or_resume always restarts; 0: resumes
        HK_Int16 options; // bit 0: clear the mission at start-up
    };
    static const HK_Param::GroupInfo var_info[];
    Params &params() { return _params; }

    // services borrowed for the mission's lifetime. Applies the parameter
    // defaults and registers the singleton; touches no storage.
    explicit HK_Mission(HK_MissionServices &services);
    ~HK_Mission();
    HK_Mission(const HK_Mission &) = delete;
    HK_Mission &operator=(const HK_Mission &) = delete;

    static HK_Mission *get_singleton() { return _singleton; }

    // Start-up, main thread, after the parameters are loaded: computes the
    // capacity, treats a MIS_TOTAL beyond it as 0 (in memory only), checks
    // the storage header (another value empties the mission and rewrites
    // it), and clears the mission with "Clearing Mission" when MIS_OPTIONS
    // bit 0 is set.
    void init();

    // Items the area holds: (area - 4) / 15, or 0 for an area of 18 bytes
    // or less.
    uint16_t num_commands_max() const { return _capacity; }
    // Stored items including home (MIS_TOTAL).
    uint16_t num_commands() const { return uint16_t(_params.total.get()); }

    // Item index into cmd. Item 0 is a NAV_WAYPOINT at the AHRS home
    // (without storage); others need index < num_commands() and the
    // capacity. False leaves cmd cleared.
    bool read_cmd_from_storage(uint16_t index, Mission_Command &cmd) const;
    // Packs cmd into item index; false when index is not below the
    // capacity. Stamps the last change time.
    bool write_cmd_to_storage(uint16_t index, const Mission_Command &cmd);
    // Writes cmd at the end and counts it; cmd.index is set on success.
    bool add_cmd(Mission_Command &cmd);
    // Overwrites an existing item (index < num_commands()).
    bool replace_cmd(uint16_t index, const Mission_Command &cmd);
    // Shortens the mission to n items; nothing when it is not longer.
    void truncate(uint16_t n);
    // Empties the mission and stops it. Refused (false) while armed with
    // the mission running.
    bool clear();
    // Writes the AHRS home as item 0 (a NAV_WAYPOINT); nothing without one.
    void write_home_to_storage();

    // Item index as MISSION_ITEM_INT (target 1/1, current set for the nav
    // command being driven to). False sets item.command to 65535.
    bool get_item(uint16_t index, mavlink_mission_item_int_t &item) const;
    // The id of item index from its first three bytes; 0 when unreadable.
    uint16_t get_command_id(uint16_t index) const;
    // Whether any item from 1 to num_commands() - 1 has this id.
    bool contains_item(uint16_t id) const;
    // Whether any location item has a terrain altitude; cached until the
    // mission changes.
    bool contains_terrain_alt_items();

    // ms since boot of the last item write, truncate or init.
    uint32_t last_change_time_ms() const { return _last_change_time_ms; }

    mission_state state() const { return _state; }
    // Sets the run state directly (tests and the file back end's checks).
    void set_state(mission_state s) { _state = s; }
    // Index of the nav command being driven to; 65535 for none.
    uint16_t get_current_nav_index() const { return _nav_cmd.index; }
    void set_current_nav_index(uint16_t index) { _nav_cmd.index = index; }
    uint16_t get_current_do_index() const { return _do_cmd.index; }
    const Mission_Command &get_current_nav_cmd() const { return _nav_cmd; }
    const Mission_Command &get_current_do_cmd() const { return _do_cmd; }
    uint16_t get_prev_nav_cmd_index() const { return _prev_nav_cmd_index; }
    bool get_in_landing_sequence_flag() const { return _in_landing_sequence; }

    // ---- the sequencer (HK_Mission_Sequencer.cpp), main thread
    // Where commands go (borrowed; set by the Auto mode before start()).
    void set_callbacks(Callbacks *callbacks) { _callbacks = callbacks; }
    // Runs from the first command; completes at once when there is none.
    void start();
    // Stops; the current commands are kept for resume().
    void stop() { _state = MISSION_STOPPED; }
    // Continues from the interrupted command (after a rewind of the repeat
    // distance along the driven path when one is set).
    void resume();
    // MIS_RESTART 1 (without a forced resume) restarts, else resumes.
    void start_or_resume();
    // The next resume is a resume even with MIS_RESTART 1.
    void set_force_resume(bool force) { _force_resume = force; }
    // Forgets the run (jumps, history, current commands); items stay.
    void reset();
    // One step of the running mission: verifies the current commands and
    // advances; the mission completes when no nav command is left.
    void update();
    // Makes item index the current command; false for an index beyond the
    // mission or a mission of home alone.
    bool set_current_cmd(uint16_t index);
    // Starts the current nav command over (the mission ahead changed);
    // false when the mission is not running or the command cannot start.
    bool restart_current_nav_cmd();
    // Makes the first JUMP_TAG with this tag current; false when none has it.
    bool jump_to_tag(uint16_t tag);
    // The index of the first JUMP_TAG item carrying tag; 0 for none.
    uint16_t get_index_of_jump_tag(uint16_t tag) const;
    // The next nav command at or after start_index (following jumps
    // without counting them); false when there is none.
    bool get_next_nav_cmd(uint16_t start_index, Mission_Command &cmd);
    // The resume repeat distance, m (DO_SET_RESUME_REPEAT_DIST).
    uint16_t repeat_distance_m() const { return _repeat_dist_m; }
    // Times the DO_JUMP at index has run; 32767 when it cannot be tracked.
    int16_t get_jump_times_run(const Mission_Command &cmd);
    // The last JUMP_TAG started: its tag and how many nav commands ago
    // (1 when just started, 0 when none or the mission changed since).
    uint16_t jump_tag_age() const { return _jump_tag_age; }
    uint16_t jump_tag() const { return _jump_tag; }

    static constexpr uint8_t MAX_JUMPS_PER_SCAN = 64;
    static constexpr uint8_t MAX_COMMANDS_PER_ADVANCE = 255;
    static constexpr uint8_t JUMP_TRACKING_MAX = 15;
    static constexpr uint8_t WP_HISTORY_LEN = 7;
    static constexpr int16_t JUMP_TIMES_MAX = 32767;

    // Item reads and writes are serialised on this lock; the file back end
    // holds it across a whole upload. Recursive.
    HK_HAL::Semaphore &rsem() const { return _services.item_lock(); }

    // ---- conversions (static, no storage)
    // Fills cmd from a MISSION_ITEM_INT; ACCEPTED or the code of the first
    // fault (param checks, ids 0/1 and unknown ids, position and frame).
    static Result mavlink_int_to_mission_cmd(const mavlink_mission_item_int_t &item,
                                             Mission_Command &cmd);
    // The reverse; false for an id not in the table, or a terrain altitude
    // without the relative flag.
    static bool mission_cmd_to_mavlink_int(const Mission_Command &cmd,
                                           mavlink_mission_item_int_t &item);
    static Result convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t &item,
                                                           mavlink_mission_item_int_t &item_int);
    static Result convert_MISSION_ITEM_INT_to_MISSION_ITEM(const mavlink_mission_item_int_t &in,
                                                           mavlink_mission_item_t &item);

    // The 15-byte record of cmd, and back (cmd cleared first, index kept
    // as the caller's).
    static void pack_record(const Mission_Command &cmd, uint8_t (&record)[ITEM_BYTES]);
    static void unpack_record(const uint8_t (&record)[ITEM_BYTES], Mission_Command &cmd);

    // Command kinds.
    static bool is_nav_cmd(uint16_t id);
    static bool stored_in_location(uint16_t id);
    static bool is_landing_type_cmd(uint16_t id);
    static bool is_takeoff_type_cmd(uint16_t id);

private:
    struct JumpTracking {
        uint16_t index; // of the DO_JUMP item; 65535 when free
        int16_t num_times_run;
    };

    bool start_command(const Mission_Command &cmd);
    bool start_command_do_store(const Mission_Command &cmd, bool &handled);
    // The camera items, through the camera trigger; false without one.
    bool start_camera_command(const Mission_Command &cmd);
    bool verify_command(const Mission_Command &cmd);
    bool get_next_cmd(uint16_t start, Mission_Command &cmd, bool increment_jump_counters,
                      bool send_message = true);
    bool get_next_do_cmd(uint16_t start, Mission_Command &cmd);
    bool advance_current_nav_cmd(uint16_t start_index = 0);
    void advance_current_do_cmd();
    void complete();
    void init_jump_tracking();
    void increment_jump_times_run(const Mission_Command &cmd, bool send_message);
    void reset_wp_history();
    void update_exit_position();
    bool calc_rewind_pos(Mission_Command &rewind_cmd);

    static Result sanity_check_params(const mavlink_mission_item_int_t &item);
    static Result location_from_item(const mavlink_mission_item_int_t &item, Location &loc);
    static Result pack_special(const mavlink_mission_item_int_t &item, Mission_Command &cmd,
                               bool &handled);
    static bool unpack_special(const Mission_Command &cmd, mavlink_mission_item_int_t &item,
                               bool &handled);
    void check_eeprom_version();
    void stamp_change();

    static HK_Mission *_singleton;

    HK_MissionServices &_services;
    StorageAccess _storage{StorageManager::StorageMission};

    Params _params;

    Callbacks *_callbacks = nullptr;
    uint16_t _jump_tag_age = 0;
    uint16_t _jump_tag = 0;
    mission_state _state = MISSION_STOPPED;
    bool _nav_cmd_loaded = false;
    bool _do_cmd_loaded = false;
    bool _do_cmd_all_done = false;
    bool _in_landing_sequence = false;
    bool _resuming_mission = false;
    bool _force_resume = false;
    uint16_t _wp_index_history[WP_HISTORY_LEN];
    uint16_t _repeat_dist_m = 0;
    Mission_Command _nav_cmd;
    Mission_Command _do_cmd;
    Mission_Command _resume_cmd;
    uint16_t _prev_nav_cmd_id = 0;
    uint16_t _prev_nav_cmd_index = NO_COMMAND;
    uint16_t _prev_nav_cmd_wp_index = NO_COMMAND;
    Location _exit_position;
    JumpTracking _jump_tracking[JUMP_TRACKING_MAX];
    uint32_t _last_change_time_prev_ms = 0;

    uint16_t _capacity = 0;
    uint32_t _last_change_time_ms = 0;
    bool _terrain_cache = false;
    bool _terrain_cache_valid = false;
    uint32_t _terrain_cache_time_ms = 0;
};
