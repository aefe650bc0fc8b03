#pragma once
// GCS_MAVLINK: one MAVLink link on one serial port, channel 0..4 (0 is the
// console port). It parses the port's bytes into frames, marks the channel
// active, filters frames by system id, dispatches kept frames to their
// handlers and answers each COMMAND_INT / COMMAND_LONG with exactly one
// COMMAND_ACK. It also schedules the link's outgoing messages (HEARTBEAT at
// 1 Hz, parameter streaming, one-shot requests), serves the parameter
// protocol (GCS_MAVLINK_Param.cpp) and TIMESYNC.
//
// The front end (GCS) creates at most five links at start-up through the
// vehicle's factory and never frees them. The vehicle derives the class and
// fills the pure slots (heartbeat fields, the ground station's system id,
// TELEM_DELAY) and may add messages and commands, passing the rest to the
// base operations here.
//
// Threads: receiving, dispatch and the send cycle run in the main thread
// (the scheduler's tasks, its delay callback). Every frame goes through the
// channel glue, which holds the channel's send semaphore; the parameter
// lookups run on the io thread and hand their replies back through a
// single-producer, single-consumer queue.

#include "core/common/Location.hpp"
#include "core/logger/HK_LoggerLink.hpp"
#include "core/mainloop/JitterCorrection.hpp"
#include "core/param/HK_Param.hpp"
#include "gcs/GCS_MAVLINK_Parameters.hpp"
#include "gcs/MAVLink_routing.hpp"
#include "hal/Functor.hpp"
#include "hal/ObjectBuffer.hpp"
#include "hal/UARTDriver.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/imu/HK_AccelCal.hpp"

#include <cstdarg>
#include <cstdint>

// Outgoing message kinds the scheduler knows (numbers are fixed).
enum hk_message : uint8_t {
    MSG_HEARTBEAT = 0,
    MSG_ATTITUDE = 1,
    MSG_ATTITUDE_QUATERNION = 2,
    MSG_LOCATION = 3, // GLOBAL_POSITION_INT
    MSG_SYS_STATUS = 4,
    MSG_POWER_STATUS = 5,
    MSG_MEMINFO = 6,
    MSG_NAV_CONTROLLER_OUTPUT = 7,
    MSG_CURRENT_WAYPOINT = 8, // MISSION_CURRENT
    MSG_VFR_HUD = 9,
    MSG_SERVO_OUTPUT_RAW = 10,
    MSG_RC_CHANNELS = 11,
    MSG_RC_CHANNELS_RAW = 12,
    MSG_RAW_IMU = 13,
    MSG_SCALED_IMU = 14,
    MSG_SCALED_IMU2 = 15,
    MSG_SCALED_IMU3 = 16,
    MSG_SCALED_PRESSURE = 17,
    MSG_SCALED_PRESSURE2 = 18,
    MSG_SCALED_PRESSURE3 = 19,
    MSG_GPS_RAW = 20,
    MSG_GPS_RTK = 21,
    MSG_GPS2_RAW = 22,
    MSG_GPS2_RTK = 23,
    MSG_SYSTEM_TIME = 24,
    MSG_SERVO_OUT = 25,                      // RC_CHANNELS_SCALED
    MSG_NEXT_MISSION_REQUEST_WAYPOINTS = 26, // the lists' next MISSION_REQUEST
    MSG_NEXT_MISSION_REQUEST_RALLY = 27,
    MSG_NEXT_MISSION_REQUEST_FENCE = 28,
    MSG_NEXT_PARAM = 29,
    MSG_FENCE_STATUS = 30,
    MSG_AHRS = 31,
    MSG_AHRS2 = 34,
    MSG_WIND = 36,
    MSG_RANGEFINDER = 37,
    MSG_DISTANCE_SENSOR = 38,
    MSG_BATTERY2 = 40,
    MSG_CAMERA_FEEDBACK = 41,
    MSG_CAMERA_INFORMATION = 42,
    MSG_CAMERA_SETTINGS = 43,
    MSG_CAMERA_CAPTURE_STATUS = 45,
    MSG_OPTICAL_FLOW = 49,
    MSG_MAG_CAL_PROGRESS = 50,
    MSG_MAG_CAL_REPORT = 51,
    MSG_EKF_STATUS_REPORT = 52,
    MSG_LOCAL_POSITION = 53, // LOCAL_POSITION_NED
    MSG_PID_TUNING = 54,
    MSG_VIBRATION = 55,
    MSG_RPM = 56,
    MSG_MISSION_ITEM_REACHED = 58,
    MSG_POSITION_TARGET_GLOBAL_INT = 59,
    MSG_ADSB_VEHICLE = 61, // the obstacle database's items, sent by the vehicle
    MSG_BATTERY_STATUS = 62,
    MSG_ORIGIN = 66, // GPS_GLOBAL_ORIGIN
    MSG_HOME = 67,   // HOME_POSITION
    MSG_AUTOPILOT_VERSION = 70,
    MSG_WATER_DEPTH = 74,
    MSG_LAST = 83,
};

class RC_Channel;
class HK_BattMonitor;
class GCS_MAVLINK_FTPTransport;
class MissionItemProtocol;
class GCS_VisualOdomInput;

class GCS_MAVLINK : public HK_AccelCalLink, public HK_LoggerLink {
    friend class GCS_MAVLINK_FTPTransport; // the file server's sends and banner

public:
    // Fixed codes a command must carry to bypass a check or to reach a
    // destructive action; documented for users in gcs/DESIGN.md.
    // COMPONENT_ARM_DISARM param2: arm or disarm without the checks (the
    // MAVLink definitions' "force" value).
    static constexpr int32_t FORCE_ARM_DISARM_CODE = 21196;
    // PREFLIGHT_REBOOT_SHUTDOWN param6: reboot while armed.
    static constexpr int32_t REBOOT_ARMED_CODE = 20190226;
    // FLASH_BOOTLOADER param5: write the embedded boot loader. Below 2^24,
    // so a COMMAND_LONG's float carries it exactly.
    static constexpr int32_t FLASH_BOOTLOADER_CODE = 4260421;
    // DEBUG_TRAP param1: stop for a debugger (refused as unsupported here).
    static constexpr int32_t DEBUG_TRAP_CODE = 3217;

    // Interval of TIMESYNC requests, ms.
    static constexpr uint16_t TIMESYNC_INTERVAL_MS = 10000;
    // Longest send cycle, ms.
    static constexpr uint32_t SEND_CYCLE_MAX_MS = 4;
    // Serial option bits the link reads.
    static constexpr uint16_t OPTION_MAVLINK_NO_FORWARD = 1U << 10; // private link
    static constexpr uint16_t OPTION_NOSTREAMOVERRIDE = 1U << 12;   // ignore REQUEST_DATA_STREAM
    // Payload room a PARAM_VALUE needs.
    static constexpr uint8_t PARAM_VALUE_ROOM = 25;
    // Parameters sent per cycle without flow control.
    static constexpr uint8_t PARAMS_PER_CYCLE_NO_FLOW = 5;
    // Queues between the main thread and the io thread's lookups.
    static constexpr uint8_t PARAM_REQUEST_QUEUE = 20;
    static constexpr uint8_t PARAM_REPLY_QUEUE = 5;
    // Board option that lets ground stations set internal parameters.
    static constexpr uint32_t BOARD_OPTION_WRITE_INTERNAL = 1U << 2;
    // Board option that turns the file-transfer server off.
    static constexpr uint32_t BOARD_OPTION_DISABLE_FTP = 1U << 1;
    // Radio free-buffer percentage below which parameter streaming pauses,
    // and how long a radio report stays in force, ms.
    static constexpr uint8_t RADIO_TXBUF_PAUSE_PCT = 51;
    static constexpr uint32_t RADIO_REPORT_VALID_MS = 5000;

    // params: the link's stream rates (borrowed, outlive the link);
    // uart: its port (borrowed).
    GCS_MAVLINK(GCS_MAVLINK_Parameters &params, HK_HAL::UARTDriver &uart);
    // Detaches the link's signing state from its channel.
    virtual ~GCS_MAVLINK();
    GCS_MAVLINK(const GCS_MAVLINK &) = delete;
    GCS_MAVLINK &operator=(const GCS_MAVLINK &) = delete;

    // Binds the link to the instance-th MAVLink port as channel instance:
    // marks a private port, writes the 0x30 0x20 start bytes three times at
    // 115200 baud, reopens at the configured rate and registers the port.
    // MAVLink 1 ports (protocol 1) send MAVLink 1 for good. False for an
    // instance of 5 or more or without such a port.
    [[nodiscard]] bool init(uint8_t instance);

    // Reads what the port holds now and handles each frame; stops after a
    // frame or at every 100th byte once max_time_us has passed. Then a
    // TIMESYNC request when due and the "MAV" record once a second.
    void update_receive(uint32_t max_time_us);
    // Sends what is due, for at most SEND_CYCLE_MAX_MS.
    void update_send();

    // One received frame: active mask, MAVLink 2 upgrade, then accept and
    // dispatch.
    virtual void packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg);
    bool accept_packet(const mavlink_status_t &status, const mavlink_message_t &msg) const;
    virtual void handle_message(const mavlink_message_t &msg);

    // ---- the accelerometer calibration's talker (HK_AccelCalLink)
    // A critical text to this link.
    void send_text_critical(const char *text) override;
    // COMMAND_LONG ACCELCAL_VEHICLE_POS with position in param1, when the
    // port has room (else one out-of-space event).
    void send_accelcal_vehicle_position(uint32_t position) override;

    // The RC override rule of the vehicle's manual-control axes: the
    // override of c becomes radio min + (max - min) x (offset +- value) /
    // scaler (value's sign flipped when reversed); value 32767 releases it
    // (0). Nothing without a channel.
    static void manual_override(RC_Channel *c, int16_t value_in, uint16_t offset, float scaler,
                                uint32_t tnow_ms, bool reversed = false);
    // A command's location: frames 0/5 absolute, 3/6 above home, 10/11
    // above terrain; lat = x, lng = y, alt = z m as cm. False for another
    // frame, a command without a location, or z NaN or beyond 83000 m.
    static bool location_from_command_t(const mavlink_command_int_t &in, Location &out);
    // The altitude frame of a global MAV_FRAME: 0/5 absolute, 3/6 above
    // home, 10/11 above terrain; false for any other frame.
    static bool alt_frame_from_mav_frame(uint8_t mav_frame, Location::AltFrame &frame);

    // BATTERY_STATUS cells: with the monitor's cells (num_cells of them)
    // cells 1-10 and 11-12 copied (absent 65535, extended 0), a pack above
    // their sum sharing the difference over the valid cells (each at most
    // 65534); without cells the pack in pieces of at most 65534 mV, then
    // 65535. mV.
    static void fill_battery_cells(float pack_v, const uint16_t *cells, uint8_t num_cells,
                                   uint16_t voltages[10], uint16_t voltages_ext[4]);
    // The RC receiver's signal strength for RC_CHANNELS and
    // RC_CHANNELS_RAW: 0..254 from the RSSI front end's 0..1, 255 when no
    // RSSI source is configured.
    static uint8_t receiver_rssi();
    // True when every output channel is a GPIO pin (SERVO_OUTPUT_RAW is
    // then not sent); false without the output front end.
    static bool all_outputs_gpio();
    // Battery i's remaining capacity, percent, at most 127; -1 unknown.
    static int8_t battery_remaining_pct(uint8_t i);

    // EKF_STATUS_REPORT flags of a filter status word: its bits 0-9 as
    // they are, EKF_UNINITIALIZED (1024) while the filter is not
    // initialised, EKF_GPS_GLITCHING (32768) while GPS glitches.
    static uint16_t ekf_status_flags(uint32_t status);
    // DISTANCE_SENSOR signal quality of a backend's 0..100 % (-1 unknown):
    // 0 unknown, 1 for 0, 1 and anything above 100, else as it is.
    static uint8_t distance_sensor_quality(int8_t quality_pct);

    // A mission store's run states (the store's own numbering).
    static constexpr uint8_t MISSION_RUN_STOPPED = 0;
    static constexpr uint8_t MISSION_RUN_RUNNING = 1;
    static constexpr uint8_t MISSION_RUN_COMPLETE = 2;
    // MISSION_CURRENT's mission_state: no mission (1) with fewer than two
    // commands (home alone), else not started (2), active (3) or
    // complete (5) by run_state, unknown (0) for anything else.
    static uint8_t mission_state(uint16_t num_commands, uint8_t run_state);

    // Radio slow-down added to every stretched interval, ms.
    uint16_t stream_slowdown_ms() const { return _stream_slowdown_ms; }
    // The slow-down after a radio report of txbuf_pct free buffer: raised
    // by 60 (below 20 %) or 20 ms (below 50 %) while under 2000 ms, kept to
    // 90 %, lowered by 20 ms to 95 % and above that by 40 ms while over
    // 200 ms (else 20), never below 0.
    static uint16_t next_stream_slowdown_ms(uint16_t slowdown_ms, uint8_t txbuf_pct);

    // A status text for this link only.
    void send_text(uint8_t severity, const char *fmt, ...) const
        __attribute__((format(printf, 3, 4)));
    // The link's part of the front end's queue pass.
    void service_statustext();
    // Queues hk_message id as one-shot.
    void send_message(hk_message id);

    mavlink_channel_t get_chan() const { return _chan; }
    // Free transmit space, capped at 8192; 0 while the link is locked.
    uint16_t txspace() const override;
    // Frame overhead of this channel, bytes.
    uint8_t packet_overhead() const override;
    // True when length payload bytes fit with the overhead; otherwise one
    // out-of-space event.
    bool check_payload_size(uint16_t max_payload_len);
    void out_of_space_to_send() override { _out_of_space_to_send_count++; }
    uint16_t out_of_space_count() const { return _out_of_space_to_send_count; }
    bool is_private() const;
    bool sending_mavlink1() const;
    bool locked() const override { return _locked; }

    // ---- item transfer (GCS_MAVLINK_Mission.cpp)
    // True while a list receives an upload on this link; the stream
    // intervals stretch by 4 meanwhile.
    bool requesting_mission_items() const;
    // The item MISSION_ITEM_REACHED reports on this link.
    void set_mission_item_reached(uint16_t seq) { _mission_item_reached_index = seq; }
    // MISSION_ACK of mission_type with result to msg's sender, when the
    // port has room (else one out-of-space event).
    void send_mission_ack(const mavlink_message_t &msg, uint8_t mission_type,
                          MAV_MISSION_RESULT result);

    // ---- raw device access (GCS_MAVLINK_DeviceOp.cpp)
    // DEVICE_OP reply results (0 success); peers treat any other value as
    // a failure.
    static constexpr uint8_t DEVICE_OP_UNKNOWN_BUS = 1;     // bus type not 0 (I2C) or 1 (SPI)
    static constexpr uint8_t DEVICE_OP_NO_DEVICE = 2;       // no such bus, address or name
    static constexpr uint8_t DEVICE_OP_BUS_BUSY = 3;        // bus not free within 10 ms
    static constexpr uint8_t DEVICE_OP_TRANSFER_FAILED = 4; // the transfer failed
    static constexpr uint8_t DEVICE_OP_COUNT_TOO_LARGE = 5; // count above 128
    static constexpr uint8_t DEVICE_OP_REFUSED_ARMED = 6;   // a write while armed, no bus access
    // DEVICE_OP_READ: count registers from the first one (255: raw bytes)
    // in the bank, replied as DEVICE_OP_READ_REPLY on this link.
    void handle_device_op_read(const mavlink_message_t &msg);
    // DEVICE_OP_WRITE: each byte to the next register (255: raw), stopping
    // at the first failure; refused while armed. DEVICE_OP_WRITE_REPLY.
    void handle_device_op_write(const mavlink_message_t &msg);

    // ---- serial tunnel (GCS_MAVLINK_SerialControl.cpp)
    // Longest time one SERIAL_CONTROL holds the main thread, waits for
    // transmit space and for the port's answer together, ms. The request's
    // own time-out (up to 65535 ms) is clamped to it.
    static constexpr uint32_t SERIAL_CONTROL_HOLD_MAX_MS = 100;
    // Payload room a SERIAL_CONTROL reply needs beyond the frame overhead.
    static constexpr uint8_t SERIAL_CONTROL_ROOM = 79;
    // SERIAL_CONTROL: ignored while armed and for replies. Device 0/1 is the
    // port of link 1/2 (the link is locked while exclusive holds it), 2/3
    // the port of GPS 1/2 (serial 3/4; the driver leaves it alone while
    // exclusive holds it), 100..109 serial 0..9; any other device, or a
    // device without a port, is ignored. Writes the data, then with the
    // respond flag sends what the port answers on this link. Main thread;
    // sleeps in 1 ms and 5 ms steps, SERIAL_CONTROL_HOLD_MAX_MS at most.
    void handle_serial_control(const mavlink_message_t &msg);
    // The port behind a SERIAL_CONTROL device and the link on it (null
    // when none); false for a device without a port. Locks or unlocks the
    // link, or tells the GPS driver, by exclusive.
    bool serial_control_port(uint8_t device, bool exclusive, HK_HAL::UARTDriver *&port);

    // ---- servos and relays (GCS_MAVLINK_ServoRelay.cpp)
    // DO_SET_SERVO (output param1, pulse param2 us), DO_REPEAT_SERVO
    // (output, pulse, count param3, period param4 s), DO_SET_RELAY (relay
    // param1, state param2), DO_REPEAT_RELAY (relay, count param2, period
    // param3 s) through the servo and relay events: ACCEPTED or FAILED by
    // their answer, FAILED for a parameter outside its field's range (or
    // NaN; values are truncated), UNSUPPORTED without the events object.
    static MAV_RESULT handle_servorelay_message(const mavlink_command_int_t &packet);

    // ---- the logger's view of the link (HK_LoggerLink)
    uint8_t log_chan() const override { return uint8_t(_chan); }
    uint32_t last_heartbeat_ms() const override { return _last_heartbeat_ms; }
    void send_log_text(uint8_t severity, const char *text) override
    {
        send_text(severity, "%s", text);
    }
    void set_locked(bool locked) { _locked = locked; }

    // ---- alternative protocol (a configurator taking the port over)
    // Offered every byte while no MAVLink frame arrived on this link for
    // ALTERNATIVE_IDLE_MS; true when it took the byte. While it took one
    // within that time the port's bytes go no further and MAVLink output
    // is dropped.
    static constexpr uint32_t ALTERNATIVE_IDLE_MS = 4000;
    typedef Functor<bool, uint8_t, HK_HAL::UARTDriver *> AlternativeHandler;
    // Told of every MAVLink frame parsed on the port while a handler is
    // installed: the configurator has gone.
    typedef Functor<void, HK_HAL::UARTDriver *> FrameSeenHook;
    // Stores handler (an empty one removes it, with its hook); false when
    // another handler is installed already.
    bool set_alternative_protocol(AlternativeHandler handler, FrameSeenHook frame_seen);
    bool has_alternative_protocol() const { return bool(_alt_handler); }
    HK_HAL::UARTDriver &port() { return _port; }
    // True while a parameter list download runs.
    bool param_download_running() const { return _queued_parameter != nullptr; }
    // Mavlink type of a parameter type.
    static uint8_t mav_param_type(hk_var_type t);

    // ---- packet signing (GCS_MAVLINK_Signing.cpp). Main thread only.
    // The signing record at offset 0 of the key store, 48 bytes
    // little-endian: magic, 4 bytes of padding, time stamp (10 us units
    // since 2015-01-01 00:00:00 UTC), secret key. The key only ever leaves
    // this record into a link's signing state; copies are wiped after use.
    struct SigningKey {
        uint32_t magic;
        uint64_t timestamp;
        uint8_t secret_key[32];
    };
    static constexpr uint32_t SIGNING_KEY_MAGIC = 0x3852fcd1;
    static constexpr uint16_t SIGNING_RECORD_LEN = 48;
    // A boot starts signing 60 s (in 10 us units) above the stored stamp,
    // covering frames signed since its last save.
    static constexpr uint64_t SIGNING_BOOT_ADVANCE = 6000000;
    static constexpr uint32_t SIGNING_SAVE_INTERVAL_MS = 30000;
    // 2015-01-01 00:00:00 UTC in Unix seconds, and 10 us units per second.
    static constexpr uint64_t SIGNING_EPOCH_UNIX_S = 1420070400;
    static constexpr uint64_t SIGNING_UNITS_PER_S = 100000;

    // Reads / writes the record; false when the key store is shorter than
    // the record or unreadable, and (load) when the magic differs.
    [[nodiscard]] static bool signing_key_load(SigningKey &key);
    [[nodiscard]] static bool signing_key_save(const SigningKey &key);
    // Configures this link's signing from the stored record: nothing on a
    // MAVLink 1 port or without a valid record; off for an all-zero key
    // (whatever its stamp); otherwise on with link id = channel and the
    // stamp stored + SIGNING_BOOT_ADVANCE. At boot (the link's init) every
    // link starts from the same stamp, which is saved at once, so a reboot
    // within the save interval still signs above every stamp sent.
    void load_signing_key(bool at_boot = false);
    // Saves the newest stamp of the signing channels when it is above the
    // stored one; unless forced at most once per SIGNING_SAVE_INTERVAL_MS.
    static void save_signing_timestamp(bool force);
    // Raises every signing channel's stamp to the UTC time utc_us, then
    // saves it (forced). The clock's hook: it passes only times it accepts.
    static void update_signing_timestamp(uint64_t utc_us);
    // True when this link signs what it sends.
    bool signing_enabled() const;
    // Bytes per frame to reserve on chan: header and checksum, the
    // signature block when chan signs, and 100 more during the 2 s after
    // a parameter download started (the reserve clears itself after).
    static uint8_t packet_overhead_chan(mavlink_channel_t chan);
    // Unsigned frames a signing channel still takes: all on channel 0 (the
    // USB console, physical access: how a lost key is replaced), RADIO and
    // RADIO_STATUS (sent unsigned by the radios themselves) everywhere.
    static bool accept_unsigned_callback(const mavlink_status_t *status, uint32_t msgid);

    // The channel masks (bit n = channel n).
    static uint8_t chan_is_streaming;
    // Forwarding between the links (every link's receive road).
    static MAVLink_routing routing;

    // ---- file transfer (GCS_MAVLINK_FTP.cpp)
    // Requests waiting for the "FTP" thread.
    static constexpr uint8_t FTP_QUEUE_LEN = 5;
    static constexpr uint32_t FTP_THREAD_STACK_BYTES = 2560;
    // The worker's sleep while the queue is empty, ms.
    static constexpr uint32_t FTP_IDLE_SLEEP_MS = 2;
    // Stream intervals stretch by 4 while the last reply is younger, ms.
    static constexpr uint32_t FTP_STRETCH_MS = 500;
    // Starts the server on first use: the queue, the handler and the "FTP"
    // thread (I/O priority). False, with "failed to initialize MAVFTP"
    // (warning, all links) each time, when board option bit 1 turns it
    // off, there is no board configuration, or creation fails (nothing is
    // left allocated then). Main thread.
    static bool ftp_init();
    // FILE_TRANSFER_PROTOCOL: queued for the worker when there is room,
    // else dropped (the client's retry comes back).
    void handle_file_transfer_protocol(const mavlink_message_t &msg);
    // True while the last file-transfer reply is under FTP_STRETCH_MS old.
    static bool ftp_replied_recently(uint32_t now_ms);
    // The worker's body: one queued request at a time, for ever.
    static void ftp_worker();

    // A set of hk_message values.
    struct hk_bitmask {
        uint32_t words[3] = {};
        void set(uint8_t id);
        void clear(uint8_t id);
        bool get(uint8_t id) const;
        bool empty() const;
        int16_t first_set() const; // lowest member, -1 when empty
    };
    // One stream group and its members.
    struct stream_entries {
        uint8_t stream_id; // GCS_MAVLINK_Parameters::streams
        const uint8_t *ap_message_ids;
        uint8_t num_ap_message_ids;
    };
    static constexpr uint8_t NUM_BUCKETS = 10;
    static constexpr uint8_t NO_BUCKET = 255;

    // hk_message of a MAVLink id; MSG_LAST when none.
    static uint8_t mavlink_id_to_hk_message_id(uint32_t mavlink_id);
    // Interval of id (its deferred slot or bucket); false when unscheduled.
    bool get_hk_message_interval(uint8_t id, uint16_t &interval_ms) const;
    // Schedules id every interval_ms (0 off), in a deferred slot or the
    // bucket of that interval (a free one, or the closest when none is
    // free); false when no bucket can take it.
    bool set_hk_message_interval(uint8_t id, uint16_t interval_ms);
    // The interval of a stream from its SRn_ rate: 1000 / Hz ms, 0 off,
    // at most 60000.
    uint16_t get_interval_for_stream(uint8_t stream) const;

    // Single-read queues of the parameter protocol (class-wide).
    struct pending_param_request {
        uint8_t chan;
        int16_t param_index; // -1: by name
        char param_name[HK_Param::MAX_NAME_SIZE + 1];
    };
    struct pending_param_reply {
        uint8_t chan;
        float value;
        uint8_t p_type; // hk_var_type
        int16_t param_index;
        uint16_t count;
        char param_name[HK_Param::MAX_NAME_SIZE + 1];
    };
    // The io thread's lookup: one request per call, when a reply fits.
    static void param_io_timer();

    // VFR_HUD's throttle, percent (its magnitude is sent); 0 without motors.
    // Public: the RC-link telemetry sends the first link's value.
    virtual int16_t vfr_hud_throttle() const { return 0; }

protected:
    // ---- vehicle's slots
    virtual uint8_t sysid_my_gcs() const = 0;
    virtual bool sysid_enforce() const { return false; }
    virtual uint8_t base_mode() const = 0;
    virtual uint8_t vehicle_system_status() const = 0; // MAV_STATE
    virtual uint32_t telem_delay() const = 0;          // s
    virtual bool params_ready() const { return true; }
    virtual uint64_t capabilities() const;
    // The start of a parameter download: the firmware version, then each
    // IMU driver's banner (at most BANNER_LEN - 1 characters), as info
    // texts on this link.
    virtual void send_banner();
    static constexpr uint8_t BANNER_LEN = 50;
    // Sends message id when there is room; false to retry later.
    virtual bool try_send_message(hk_message id);
    // The command table; unknown commands are UNSUPPORTED.
    virtual MAV_RESULT handle_command_int_packet(const mavlink_command_int_t &packet,
                                                 const mavlink_message_t &msg);
    virtual MAV_RESULT handle_preflight_reboot(const mavlink_command_int_t &packet);
    virtual MAV_RESULT handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                            const mavlink_message_t &msg);
    virtual MAV_RESULT _handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                             const mavlink_message_t &msg);
    virtual MAV_RESULT _handle_command_preflight_calibration_baro();
    virtual MAV_RESULT handle_command_component_arm_disarm(const mavlink_command_int_t &packet);

    // ---- owners' seams. Each default is the answer of a vehicle without
    // that owner: a refusal, never a success.
    // Home (the vehicle): set to the current position / to loc, locked
    // when lock; the current home. False: not set.
    virtual bool set_home_to_current_location(bool lock)
    {
        (void)lock;
        return false;
    }
    virtual bool set_home(const Location &loc, bool lock)
    {
        (void)loc;
        (void)lock;
        return false;
    }
    virtual bool get_home_location(Location &loc) const
    {
        (void)loc;
        return false;
    }
    // The estimator's origin; false while it has none.
    virtual bool get_origin_location(Location &loc) const
    {
        (void)loc;
        return false;
    }
    // Arming (the vehicle's arming checks): true when armed / disarmed.
    virtual bool arm_vehicle(bool do_checks)
    {
        (void)do_checks;
        return false;
    }
    virtual bool disarm_vehicle(bool do_checks)
    {
        (void)do_checks;
        return false;
    }
    // Runs the pre-arm checks with reporting; false when there are none.
    virtual bool run_prearm_checks() { return false; }
    // The compass's commands (start, accept, cancel, fixed yaw) and its
    // acceptance of the stored calibration.
    virtual MAV_RESULT handle_compass_command(const mavlink_command_int_t &packet)
    {
        (void)packet;
        return MAV_RESULT_UNSUPPORTED;
    }
    virtual bool compass_force_calibration_valid() { return false; }
    // MAG_CAL_PROGRESS and MAG_CAL_REPORT of the running calibrations, from
    // the compass front end, which checks the room itself; false when a
    // message had to wait for space. True (nothing to send) without one.
    virtual bool send_mag_cal_progress() { return true; }
    virtual bool send_mag_cal_report() { return true; }
    // The estimator's source set 0..2.
    virtual MAV_RESULT set_ekf_source_set(uint8_t source_set)
    {
        (void)source_set;
        return MAV_RESULT_UNSUPPORTED;
    }
    // A point of interest; the empty location clears it.
    virtual MAV_RESULT handle_command_do_set_roi(const Location &roi)
    {
        (void)roi;
        return MAV_RESULT_UNSUPPORTED;
    }
    // HIL_GPS, GPS_INJECT_DATA, GPS_INPUT, GPS_RTCM_DATA for the GPS.
    virtual void handle_gps_message(const mavlink_message_t &msg) { (void)msg; }
    // MANUAL_CONTROL axes of the ground station (the vehicle's channels).
    virtual void handle_manual_control_axes(const mavlink_manual_control_t &packet,
                                            uint32_t tnow_ms)
    {
        (void)packet;
        (void)tnow_ms;
    }

    // ---- command handlers (GCS_MAVLINK_Commands.cpp)
    bool is_armed() const;
    MAV_RESULT _set_mode_common(uint8_t base_mode, uint32_t custom_mode);
    MAV_RESULT handle_command_do_set_mode(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_set_home(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_get_home_position();
    MAV_RESULT handle_command_preflight_storage(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_storage_format(const mavlink_command_int_t &packet,
                                             const mavlink_message_t &msg);
    MAV_RESULT handle_command_flash_bootloader(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_battery_reset(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_do_aux_function(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_accelcal_vehicle_pos(const mavlink_command_int_t &packet);
    void handle_set_mode(const mavlink_message_t &msg);
    void handle_command_ack(const mavlink_message_t &msg);
    void handle_rc_channels_override(const mavlink_message_t &msg);
    void handle_manual_control(const mavlink_message_t &msg);
    void handle_statustext(const mavlink_message_t &msg) const;
    void handle_named_value(const mavlink_message_t &msg) const;
    void handle_system_time_message(const mavlink_message_t &msg) const;
    // External navigation (GCS_MAVLINK_ExternalNav.cpp): each message
    // decoded and handed to the front end's visual odometry; dropped
    // without one. ODOMETRY only in frame LOCAL_FRD with child BODY_FRD.
    void handle_external_nav(const mavlink_message_t &msg);
    void handle_vision_pose(const mavlink_message_t &msg, GCS_VisualOdomInput &vo);
    void handle_odometry(const mavlink_message_t &msg, GCS_VisualOdomInput &vo);
    // The peer's stamp in us as local ms: the port's arrival estimate of a
    // frame of overhead + payload_len bytes, through the jitter corrector.
    uint32_t correct_offboard_timestamp_usec_to_ms(uint64_t offboard_us, uint16_t payload_len);
    // Answers msg's command with result, logs both (COMMAND_LONG when
    // was_long).
    void send_command_ack(const mavlink_command_int_t &packet, const mavlink_message_t &msg,
                          MAV_RESULT result, bool was_long);
    // True when REQUEST_DATA_STREAM rates are saved.
    virtual bool persist_streamrates() const { return false; }
    // The stream groups and their members (the vehicle's table).
    virtual void get_stream_entries(const stream_entries *&entries, uint8_t &count) const;

    // ---- commands
    void handle_command_int(const mavlink_message_t &msg);
    void handle_command_long(const mavlink_message_t &msg);
    MAV_RESULT try_command_long_as_command_int(const mavlink_command_long_t &packet,
                                               const mavlink_message_t &msg);
    static bool command_long_stores_location(uint16_t command);
    // Frame of a location command sent as COMMAND_LONG; false: none known.
    virtual bool mav_frame_for_command_long(uint8_t &frame, uint16_t command) const;
    // COMMAND_LONG -> COMMAND_INT (param5/6 x 1e7 for location commands,
    // truncated; NaN -> 0).
    static void convert_COMMAND_LONG_to_COMMAND_INT(const mavlink_command_long_t &in,
                                                    mavlink_command_int_t &out, uint8_t frame);

    // SETUP_SIGNING: refused while armed ("ERROR: Won't setup signing when
    // armed", warning, this link); otherwise stores the message's key and
    // stamp as given (a lower stamp too: the way back from a clock that ran
    // ahead) and reloads every link (the next HEARTBEAT then saves their
    // stamp, whatever the save interval), or reports "ERROR: Failed to save
    // signing key" (warning, this link). Its target system was checked on
    // receipt.
    void handle_setup_signing(const mavlink_message_t &msg);
    // The stream table shared by all signing links.
    static mavlink_signing_streams_t signing_streams;
    static uint32_t last_signing_save_ms;

    // ---- item transfer (GCS_MAVLINK_Mission.cpp): each message goes to
    // its list's object; a list that does not exist (or a type above 2)
    // answers UNSUPPORTED to LIST, COUNT, CLEAR_ALL and WRITE_PARTIAL_LIST
    // and ignores requests. Fence and rally need a MAVLink 2 link.
    void handle_common_mission_message(const mavlink_message_t &msg);
    void handle_mission_request_list(const mavlink_message_t &msg);
    void handle_mission_request_int(const mavlink_message_t &msg);
    void handle_mission_request(const mavlink_message_t &msg);
    void handle_mission_count(const mavlink_message_t &msg);
    void handle_mission_write_partial_list(const mavlink_message_t &msg);
    void handle_mission_clear_all(const mavlink_message_t &msg);
    void handle_mission_item(const mavlink_message_t &msg);
    void handle_mission_set_current(const mavlink_message_t &msg);
    // The older single-point rally messages (RALLY_POINT, RALLY_FETCH_POINT).
    void handle_common_rally_message(const mavlink_message_t &msg);
    void handle_rally_point(const mavlink_message_t &msg) const;
    void handle_rally_fetch_point(const mavlink_message_t &msg);
    // The list's object for a request of mission_type on this link, or
    // null when the answer was given here (UNSUPPORTED with the MAVLink 2
    // warning, when answer_unsupported).
    MissionItemProtocol *prot_for_request(const mavlink_message_t &msg, uint8_t mission_type,
                                          bool answer_unsupported);
    // MISSION_CURRENT and MISSION_ITEM_REACHED; false when they did not fit.
    bool send_mission_current();
    bool send_mission_item_reached();

    // ---- intervals (GCS_MAVLINK_Streams.cpp)
    MAV_RESULT set_message_interval(uint32_t mavlink_id, int32_t interval_us);
    MAV_RESULT handle_command_get_message_interval(const mavlink_command_int_t &packet);
    MAV_RESULT handle_command_request_message(const mavlink_command_int_t &packet);
    void handle_request_data_stream(const mavlink_message_t &msg);
    void set_stream_rate(uint8_t stream, int16_t rate_hz);
    void initialise_message_intervals_for_stream(uint8_t stream);
    void initialise_message_intervals_from_streamrates();
    bool get_default_interval_for_hk_message(uint8_t id, uint16_t &interval_ms) const;

    // ---- senders
    void send_heartbeat() const;
    void send_sys_status();
    void send_system_time() const;
    void send_meminfo() const;
    void send_autopilot_version() const;
    void send_home_position() const;
    // (GCS_MAVLINK_Senders.cpp)
    static void fill_sys_status_battery(mavlink_sys_status_t &m);
    // The next configured battery after the last one sent; false when it
    // did not fit (retried later).
    bool send_battery_status();
    void send_battery_status(const HK_BattMonitor &battery, uint8_t i) const;
    void send_power_status() const;
    void send_servo_output_raw() const;
    void send_rc_channels() const;
    void send_rc_channels_raw() const;
    void send_raw_imu() const;
    void send_scaled_imu(uint8_t instance) const;
    void send_scaled_pressure(uint8_t instance) const;
    void send_vibration() const;
    void send_rpm() const;
    void send_gps_global_origin() const;
    // (GCS_MAVLINK_NavSenders.cpp)
    bool try_send_nav_message(hk_message id);
    void send_attitude() const;
    void send_attitude_quaternion() const;
    // Takes the AHRS location into the link's snapshot when it has one;
    // the snapshot keeps the last known location otherwise.
    void refresh_position_snapshot();
    void send_global_position_int();
    // The healthy airspeed sensor's reading, else the GPS ground speed, m/s.
    float vfr_hud_airspeed() const;
    void send_vfr_hud();
    void send_local_position() const;
    void send_gps_raw() const;
    void send_gps2_raw() const;
    void send_ahrs() const;
    void send_ahrs2() const;
    void send_ekf_status_report() const;
    // One DISTANCE_SENSOR per backend with data, while there is room (an
    // out-of-space event ends the walk).
    void send_distance_sensor();
    void send_rangefinder() const;
    // One WATER_DEPTH per downward-facing rangefinder with data, with the
    // AHRS position and attitude, while there is room (an out-of-space
    // event ends the walk). Nothing without such a rangefinder.
    void send_water_depth();
    void send_battery2() const;

    void handle_timesync(const mavlink_message_t &msg);
    void send_timesync();
    uint64_t timesync_timestamp_ns() const;

    // ---- parameter protocol (GCS_MAVLINK_Param.cpp)
    void handle_common_param_message(const mavlink_message_t &msg);
    void handle_param_request_list(const mavlink_message_t &msg);
    void handle_param_request_read(const mavlink_message_t &msg);
    void handle_param_set(const mavlink_message_t &msg);
    // Sends up to 5 queued single-read replies (on their own channels),
    // then the next parameters of this link's download within its budget.
    void queued_param_send();
    bool have_flow_control() const override;
    void handle_radio_status(const mavlink_message_t &msg);
    // LED_CONTROL and PLAY_TUNE, to the notification devices when they
    // exist.
    void handle_notify_message(const mavlink_message_t &msg);

    HK_HAL::UARTDriver &_port;
    GCS_MAVLINK_Parameters &_streamrates;
    mavlink_channel_t _chan = MAVLINK_COMM_0;
    uint8_t _protocol = 0; // serial protocol of the port
    uint16_t _port_options = 0;

private:
    // Deferred slots: 0 HEARTBEAT, 1 parameter streaming.
    struct deferred_message_t {
        hk_message id;
        uint16_t interval_ms; // 0: off
        uint16_t last_sent_ms;
    };
    static constexpr uint8_t NUM_DEFERRED = 2;

    struct deferred_message_bucket_t {
        hk_bitmask ids;
        uint16_t interval_ms; // 0: free
        uint16_t last_sent_ms;
    };
    uint16_t get_reschedule_interval_ms(const deferred_message_bucket_t &bucket) const;
    void find_next_bucket_to_send(uint16_t now16_ms);
    int16_t next_deferred_bucket_message_to_send(uint16_t now16_ms);
    void bucket_message_sent(uint8_t id, uint16_t now16_ms);
    void remove_message_from_bucket(int8_t bucket, uint8_t id);

    bool do_try_send_message(hk_message id);
    bool try_send_sensor_message(hk_message id);
    // The cameras' CAMERA_INFORMATION, CAMERA_SETTINGS and
    // CAMERA_CAPTURE_STATUS (HK::camera()); without a camera counted as
    // sent; false while the link has no room for one per camera.
    bool try_send_camera_message(hk_message id);
    int8_t deferred_message_to_send_index(uint16_t now16_ms);
    bool telemetry_delayed() const;
    void set_param_interval(uint16_t interval_ms);
    void write_link_stats();
    // A valid frame was parsed: MAVLink owns the port again.
    void frame_parsed(uint32_t now_ms);

    mavlink_message_t _rxmsg = {};
    deferred_message_t _deferred[NUM_DEFERRED] = {{MSG_HEARTBEAT, 0, 0}, {MSG_NEXT_PARAM, 0, 0}};
    int8_t _next_deferred_index = -1;
    hk_bitmask _pending;
    deferred_message_bucket_t _buckets[NUM_BUCKETS] = {};
    uint8_t _sending_bucket_id = NO_BUCKET;
    hk_bitmask _bucket_message_ids_to_send;
    bool _intervals_initialised = false;
    uint8_t _last_tx_seq = 0;
    uint16_t _send_packet_count = 0;
    uint16_t _out_of_space_to_send_count = 0;
    bool _locked = false;
    uint32_t _last_heartbeat_ms = 0; // any peer's HEARTBEAT on this link
    // The alternative protocol, the last MAVLink frame and the handler's
    // last accepted byte (ms).
    AlternativeHandler _alt_handler;
    FrameSeenHook _alt_frame_seen;
    uint32_t _last_frame_ms = 0;
    uint32_t _alt_accepted_ms = 0;
    bool _alt_accepted = false;
    // Peers' time stamps to local time: at most 500 ms behind, relearnt
    // every 100 samples.
    JitterCorrection _lag_correction{500, 100};
    uint16_t _mission_item_reached_index = 0;
    mavlink_signing_t _signing = {};

    uint64_t _timesync_request_timestamp_ns = 0;
    uint32_t _timesync_last_sent_ms = 0;
    uint32_t _last_stats_ms = 0;

    // Radio reports.
    uint16_t _stream_slowdown_ms = 0;
    uint8_t _last_battery_status_idx = 255; // the walk starts at instance 0
    // The last location the AHRS gave (GLOBAL_POSITION_INT, VFR_HUD).
    Location _position_snapshot;
    uint8_t _last_txbuf_pct = 100;
    uint32_t _last_radio_status_ms = 0;

    // List download cursor.
    HK_Param *_queued_parameter = nullptr;
    hk_var_type _queued_parameter_type = HK_PARAM_NONE;
    HK_Param::ParamToken _queued_parameter_token = {};
    uint16_t _queued_parameter_index = 0;
    uint16_t _queued_parameter_count = 0;
    uint32_t _queued_parameter_send_time_ms = 0;

    static ObjectBuffer<pending_param_request> _param_requests;
    static ObjectBuffer<pending_param_reply> _param_replies;
    static bool _param_timer_registered;
    static uint32_t _reserve_param_space_start_ms;
};
