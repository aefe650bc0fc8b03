#pragma once
// GCS: the one ground-station front end (reached through gcs()). It creates
// the MAVLink links (GCS_MAVLINK) on the serial ports configured for
// MAVLink, runs their receive and send cycles in a fair order, owns the
// system-wide status-text queue behind send_text, and is the channel glue
// through which the MAVLink runtime writes frames: per-channel port, send
// lock, drop mark and the transmit-space test (HK_MAVLinkChannelIO,
// installed with mavlink_set_channel_io).
//
// The vehicle derives it: the subclass supplies the links' class
// (new_gcs_mavlink_backend), the link table (chan), the mode number, frame
// type and system id. The constructor registers the object as the
// singleton; it lives as long as the program.
//
// Inputs: serial ports (through the serial manager), texts from any thread
// (send_text, and the board's HK_HAL::StatusTextSink once init has run),
// parameter announcements (HK_Param's value sink). Outputs: MAVLink frames
// on the ports, a "MSG" log record per text and an optional echo of each
// text (set_text_echo).
//
// Threads: update_receive / update_send run in the main thread only;
// send_text, send_parameter_value and the glue calls may come from any
// thread (the queue and each channel have their own semaphore).

#include "core/param/HK_Param.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "gcs/GCS_MAVLINK_Parameters.hpp"
#include "gcs/GCS_RoutingChannels.hpp"
#include "gcs/frsky/HK_Frsky_Parameters.hpp"
#include "hal/Semaphore.hpp"
#include "hal/UARTDriver.hpp"
#include "platform/mavlink/HK_MAVLinkChannelIO.hpp"

#include <cstdarg>
#include <cstdint>

class HK_Frsky_Telem;
class GCS_FenceStore;
class GCS_MissionStore;
class GCS_VisualOdomInput;
class GCS_RallyStore;
class MissionItemProtocol;

class GCS : public HK_MAVLinkChannelIO {
public:
    static constexpr uint8_t MAX_LINKS = 5;
    // Transmit space reported to the runtime is never above this.
    static constexpr uint16_t TXSPACE_CAP = 8192;
    // Status-text queue and chunking.
    static constexpr uint8_t STATUSTEXT_QUEUE_LEN = 7;
    static constexpr uint8_t STATUSTEXT_CHUNK_LEN = 50; // STATUSTEXT's text field
    static constexpr uint8_t STATUSTEXT_MAX_CHUNKS = 7; // sequence 0..6; chunk 6 holds at most 49
    static constexpr uint16_t TEXT_BUFFER_LEN = 257;    // 256 characters and the terminator
    static constexpr uint16_t STATUSTEXT_PRUNE_AGE_MS = 5000;
    static constexpr uint16_t STATUSTEXT_PRUNE_PERIOD_MS = 1000;
    // Room a link needs beyond the frame overhead to send a queued text.
    static constexpr uint8_t STATUSTEXT_ROOM = 54;
    // Per-link receive budget of update_receive.
    static constexpr uint32_t RECEIVE_BUDGET_PER_LINK_US = 1000;

    // One queued chunk: the STATUSTEXT fields (text not terminated when
    // full), the time it was queued and the channels still to send it.
    struct statustext_t {
        uint8_t severity;
        char text[STATUSTEXT_CHUNK_LEN];
        uint16_t id;
        uint8_t chunk_seq;
        uint16_t entry_created_ms;
        uint8_t bitmask;
    };

    // Registers the singleton (a second front end is a programmer error:
    // it stays unregistered).
    GCS();
    virtual ~GCS();
    GCS(const GCS &) = delete;
    GCS &operator=(const GCS &) = delete;

    // ---- vehicle's slots
    virtual uint32_t custom_mode() const = 0;
    virtual uint8_t frame_type() const = 0; // MAV_TYPE
    virtual const char *frame_string() const { return nullptr; }
    virtual void send_textv(uint8_t severity, const char *fmt, va_list arg_list,
                            uint8_t dest_bitmask);
    virtual GCS_MAVLINK *chan(uint8_t ofs) = 0;
    virtual const GCS_MAVLINK *chan(uint8_t ofs) const = 0;
    virtual uint16_t min_loop_time_remaining_for_message_send_us() const { return 200; }
    virtual bool vehicle_initialised() const { return true; }
    virtual uint8_t sysid_this_mav() const = 0;
    // Adds the vehicle's sensor bits to the SYS_STATUS words.
    virtual void update_vehicle_sensor_status_flags() {}
    // GPS status at or above which a healthy primary GPS counts healthy.
    virtual uint8_t min_status_for_gps_healthy() const { return 1; }
    // A new link of the vehicle's class on port (borrowed), with its
    // stream-rate group; null when it cannot be allocated.
    virtual GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params,
                                                 HK_HAL::UARTDriver &uart) = 0;
    // Reboots the board (into the bootloader when asked); the vehicle's
    // own path. False when the vehicle cannot reboot now.
    virtual bool reboot(bool hold_in_bootloader)
    {
        (void)hold_in_bootloader;
        return false;
    }

    // The geofence, for links that switch it (none unless the vehicle
    // has one): present, enabled, breached, and switching it on or off.
    virtual bool fence_present() const { return false; }
    virtual bool fence_enabled() const { return false; }
    virtual bool fence_breached() const { return false; }
    virtual void set_fence_enabled(bool enable) { (void)enable; }

    // ---- start-up
    // Sets this node's MAVLink system id (SYSID_THISMAV) and component id
    // (1), installs the channel glue, the status-text sink of the board
    // and the parameter value sink. Main thread, before the ports open.
    void init();
    // Link 0 on the first MAVLink port (stream-rate group 0).
    void setup_console();
    // Links 1..4 on the following MAVLink ports, stopping at the first
    // instance without a port.
    void setup_uarts();

    // ---- scheduler tasks (main thread)
    // Each link's receive road, RECEIVE_BUDGET_PER_LINK_US each, in order.
    void update_receive();
    // Each link's send cycle in round-robin order, then the text queue.
    void update_send();

    // ---- texts (any thread)
    void send_text(uint8_t severity, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void send_textv(uint8_t severity, const char *fmt, va_list arg_list);
    // Sends what the queue holds on every link that may; prunes old entries.
    void service_statustext();
    // (active | streaming) & ~private.
    uint8_t statustext_send_channel_mask() const;
    // The queue, for the links' sending pass and for tests.
    uint8_t statustext_count() const { return _statustext_count; }
    // Sends entry i on channel chan_num when its mask holds the channel and
    // clears the bit; an entry left with no channel is removed. False when
    // the entry is gone (removed now, or i beyond the queue). Called by the
    // link's pass under the queue's semaphore.
    bool statustext_send_entry(uint8_t chan_num, uint8_t i);
    // Where each queued text's first 50 characters are also shown (the
    // simulator's console line); null for none. Start-up only.
    typedef void (*text_echo_fn)(uint8_t severity, const char *text);
    void set_text_echo(text_echo_fn fn) { _text_echo = fn; }
    const statustext_t &statustext_entry(uint8_t i) const { return _statustext[i]; }

    // ---- broadcasts
    // PARAM_VALUE (index 65535, the current count) on every active,
    // non-private link with room, and a parameter log record.
    void send_parameter_value(const char *param_name, hk_var_type param_type, float param_value);
    // Queues hk_message id as one-shot on every link.
    void send_message(uint8_t id);
    // Sends a packed payload of msgid on every active, non-private link
    // whose port has room for it; unknown ids send nothing.
    void send_to_active_channels(uint32_t msgid, const uint8_t *pkt);
    // BUTTON_CHANGE (the buttons' state, bit n = button n + 1, and the
    // time of its last change) on every active link; nothing before the
    // front end exists. The buttons' report hook.
    static void send_button_change(uint32_t boot_ms, uint32_t last_change_ms, uint8_t state);

    // The SYS_STATUS sensor words (MAV_SYS_STATUS_SENSOR bits), recomputed
    // now: the motor outputs, the logger and the sensor and estimator front
    // ends from here, the vehicle's own bits (controls, fence, rangefinder,
    // pre-arm) through update_vehicle_sensor_status_flags.
    void get_sensor_status_flags(uint32_t &present, uint32_t &enabled, uint32_t &healthy);

    // ---- item transfer lists (mission, fence, rally)
    // The vehicle's stores behind the lists (borrowed, they outlive the
    // front end); set at start-up, before the first send cycle, which
    // creates one transfer object per store set. A list without a store
    // does not exist on the links.
    void set_mission_store(GCS_MissionStore *store) { _mission_store = store; }
    void set_rally_store(GCS_RallyStore *store) { _rally_store = store; }
    void set_fence_store(GCS_FenceStore *store) { _fence_store = store; }
    GCS_MissionStore *mission_store() const { return _mission_store; }
    GCS_RallyStore *rally_store() const { return _rally_store; }
    GCS_FenceStore *fence_store() const { return _fence_store; }
    // The visual-odometry front end the links hand external navigation
    // to (borrowed, it outlives the front end); none until the vehicle
    // sets one at start-up, and without one those messages are dropped.
    void set_visual_odom(GCS_VisualOdomInput *input) { _visual_odom = input; }
    GCS_VisualOdomInput *visual_odom() const { return _visual_odom; }
    // Creates the transfer objects of the stores set that have none yet
    // (every send cycle calls it; allocation happens once per list).
    // Public for tests that drive links without cycles.
    void create_missionitemprotocols();
    // The transfer object of a mission type; null for a type above 2 or a
    // list that does not exist.
    MissionItemProtocol *get_prot_for_mission_type(uint8_t mission_type) const;
    // The scheduler's next-item message of a list: sends its next
    // MISSION_REQUEST; true (sent or nothing to send).
    bool try_send_queued_message_for_type(uint8_t mission_type) const;
    // True while a list receives an upload on link.
    bool requesting_mission_items(const GCS_MAVLINK &link) const;
    // The older float items and back, through the mission store's
    // conversions; UNSUPPORTED without a mission store.
    MAV_MISSION_RESULT convert_item_to_item_int(const mavlink_mission_item_t &in,
                                                mavlink_mission_item_int_t &out) const;
    MAV_MISSION_RESULT convert_item_int_to_item(const mavlink_mission_item_int_t &in,
                                                mavlink_mission_item_t &out) const;
    // Mission item seq reached: stored as every link's reached item and
    // MISSION_ITEM_REACHED queued on each.
    void send_mission_item_reached_message(uint16_t seq);
    // Indexed by MAV_MISSION_TYPE (0 mission, 1 fence, 2 rally).
    MissionItemProtocol *missionitemprotocols[3] = {};

    // ---- serial passthrough (GCS_Passthru.cpp)
    // The lock key both passthrough ports hold while bytes are copied
    // between them ("HKPT" in ASCII); no other code uses this value.
    static constexpr uint32_t PASSTHRU_LOCK_KEY = 0x484B5054;
    // Nothing moves for this long after passthrough starts, so the ground
    // station's "Passthru enabled" gets out before its port is taken, ms.
    static constexpr uint32_t PASSTHRU_SETTLE_MS = 1000;
    // Bytes copied per direction per timer tick.
    static constexpr uint8_t PASSTHRU_CHUNK = 64;
    // Follows the serial manager's passthrough pair (SERIAL_PASS1,
    // SERIAL_PASS2, SERIAL_PASSTIMO): starts it ("Passthru enabled", all
    // links; the copying timer is registered once), ends it after
    // SERIAL_PASSTIMO s without data from the first port ("Passthru timed
    // out"; SERIAL_PASS2 is switched off) or when the pair is no longer
    // configured ("Passthru disabled"); an ended pair is unlocked and both
    // ports are reopened at their rates. Main thread (the receive task).
    void update_passthru();
    // The timer's copying (1 kHz, timer thread): after PASSTHRU_SETTLE_MS,
    // locks both ports with PASSTHRU_LOCK_KEY and reopens them once, follows
    // a USB host's rate change on either side, then copies up to
    // PASSTHRU_CHUNK bytes each way. Skips the tick when the main thread
    // holds the passthrough state.
    void passthru_timer();
    bool passthru_enabled() const { return _passthru.enabled; }

    uint8_t num_gcs() const { return _num_gcs; }
    // Time of the last heartbeat from the ground station, ms; 0 before one.
    uint32_t gcs_heartbeat_seen_ms() const { return _gcs_heartbeat_seen_ms; }
    void note_gcs_heartbeat(uint32_t now_ms) { _gcs_heartbeat_seen_ms = now_ms; }
    // True when the main loop has too little time left to send messages;
    // false inside the scheduler's delay callback.
    bool out_of_time() const;

    // ---- channel glue (HK_MAVLinkChannelIO), any thread
    uint16_t txspace(uint8_t chan) override;
    void send_lock(uint8_t chan, uint16_t length) override;
    void send_buffer(uint8_t chan, const uint8_t *bytes, uint16_t length) override;
    void send_unlock(uint8_t chan) override;
    // Registers link's port for its channel (link start).
    void register_port(uint8_t chan, HK_HAL::UARTDriver *port);
    // Installs handler as the alternative protocol of the link on channel
    // chan (an empty handler removes it); false without such a link or
    // when another handler is installed there. frame_seen hears of each
    // MAVLink frame the link parses afterwards.
    bool install_alternative_protocol(uint8_t chan, GCS_MAVLINK::AlternativeHandler handler,
                                      GCS_MAVLINK::FrameSeenHook frame_seen = {});
    // The same on the link whose port is port.
    bool install_alternative_protocol_on(HK_HAL::UARTDriver *port,
                                         GCS_MAVLINK::AlternativeHandler handler,
                                         GCS_MAVLINK::FrameSeenHook frame_seen = {});
    // True while an alternative protocol owns the channel's port.
    void set_alternative_active(uint8_t chan, bool active);
    bool alternative_active(uint8_t chan) const
    {
        return chan < MAX_LINKS && _alternative_active[chan];
    }
    HK_HAL::Semaphore *chan_lock(uint8_t chan)
    {
        return chan < MAX_LINKS ? _chan_locks[chan] : nullptr;
    }

    // The signing stamp every link of this boot starts from (0 until the
    // first link loaded the key); see GCS_MAVLINK::load_signing_key.
    uint64_t signing_boot_timestamp = 0;

    static GCS *get_singleton() { return _singleton; }

    // Stream-rate groups SR0_..SR4_ (parameters of the vehicle's table).
    GCS_MAVLINK_Parameters chan_parameters[MAX_LINKS];
    // FRSKY_ (the vehicle base's table holds them).
    HK_Frsky_Parameters frsky_parameters;

protected:
    // Creates link n = num_gcs() through the vehicle's factory; a link
    // whose init fails is destroyed and the port carries no MAVLink.
    void create_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, HK_HAL::UARTDriver &uart);

private:
    void queue_chunks(uint8_t severity, const char *text, uint8_t mask);
    // Each list's time-outs and repeated requests (GCS_Mission.cpp).
    void update_missionitemprotocols();
    void free_missionitemprotocols();
    void remove_statustext(uint8_t i);
    void prune_statustext();
    static void statustext_sink(uint8_t severity, const char *text);
    static void param_value_sink(const char *name, hk_var_type type, float value);

    static GCS *_singleton;
    static uint16_t _statustext_last_id;

    HK_HAL::Semaphore *_statustext_sem = nullptr;
    statustext_t _statustext[STATUSTEXT_QUEUE_LEN] = {};
    uint8_t _statustext_count = 0;
    uint32_t _statustext_last_prune_ms = 0;
    char _text_buffer[TEXT_BUFFER_LEN] = {};
    text_echo_fn _text_echo = nullptr;

    uint8_t _num_gcs = 0;
    HK_Frsky_Telem *_frsky = nullptr; // made by setup_uarts
    GCS_MissionStore *_mission_store = nullptr;
    GCS_VisualOdomInput *_visual_odom = nullptr;
    GCS_RallyStore *_rally_store = nullptr;
    GCS_FenceStore *_fence_store = nullptr;
    // The links as the routing's channel table (installed by init).
    GCS_RoutingChannels _routing_channels{*this};
    // Passthrough state, shared by update_passthru and passthru_timer
    // under sem.
    struct Passthru {
        bool enabled = false;
        bool timer_installed = false;
        HK_HAL::UARTDriver *port1 = nullptr;
        HK_HAL::UARTDriver *port2 = nullptr;
        uint32_t start_ms = 0; // 0 once both ports were reopened locked
        uint32_t last_port1_data_ms = 0;
        uint8_t timeout_s = 0; // 0: no idle time-out
        uint32_t baud1 = 0;
        uint32_t baud2 = 0;
        HK_HAL::Semaphore *sem = nullptr;
    } _passthru;
    void end_passthru();

protected:
    // Sensor words being built.
    void update_sensor_words_of_front_ends();
    uint32_t control_sensors_present = 0;
    uint32_t control_sensors_enabled = 0;
    uint32_t control_sensors_health = 0;

private:
    uint32_t _gcs_heartbeat_seen_ms = 0;
    uint8_t _first_backend_to_send = 0;
    bool _update_send_has_been_called = false;

    // Channel glue.
    HK_HAL::UARTDriver *_ports[MAX_LINKS] = {};
    HK_HAL::Semaphore *_chan_locks[MAX_LINKS] = {};
    volatile bool _chan_discard[MAX_LINKS] = {};
    volatile bool _alternative_active[MAX_LINKS] = {};
};

// The front end; null before the vehicle built it.
GCS *gcs_ptr();
// The front end; only after it exists.
GCS &gcs();
