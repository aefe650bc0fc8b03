#pragma once
// HK_GPS (HK::gps()): the GPS receivers' front end. It owns two receiver
// instances (0 and 1, shown to users as GPS 1 and GPS 2) and a computed
// instance 2 that holds the weighted blend of the two. For each receiver
// it claims a serial port from the serial manager (protocol 5), probes the
// port's bit rate until a u-blox answers, creates the driver
// (HK_GPS_UBLOX), runs it every cycle, times its messages, judges health
// and lag, picks the primary instance the rest of the system reads,
// forwards correction data (RTCM3) to the receivers, sets the real-time
// clock from GPS time and writes the GPS and GPA log records.
//
// Readers: the attitude estimator (fix, velocity, accuracies, lag), the
// arming checks (first_unconfigured_gps, all_consistent,
// blend_health_check, backends_healthy), the ground-station link
// (GPS_RAW_INT, GPS2_RAW; handle_msg for corrections) and the compass.
//
// Context: everything runs in the main thread; update() is the vehicle's
// 50 Hz task and holds the front end's semaphore for the whole call.
// Drivers are allocated when a receiver is found and deleted when it goes
// silent for 4 s.

#include "core/common/Location.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "hal/HK_HAL_Namespace.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/gps/HK_GPSNeighbours.hpp"

#include <cstdint>

class HK_GPS_Backend;
class HK_SerialManager;
class HK_GPS_UBLOX;

class HK_GPS {
    friend class HK_GPS_Backend;
    friend class HK_GPS_UBLOX;

public:
    // GPS_TYPE / GPS_TYPE2 values.
    enum GPS_Type : uint8_t {
        GPS_TYPE_NONE = 0,
        GPS_TYPE_AUTO = 1,
        GPS_TYPE_UBLOX = 2,
        GPS_TYPE_RESERVED7 = 7,
        GPS_TYPE_UAVCAN = 9,
        GPS_TYPE_RESERVED14 = 14,
        GPS_TYPE_UBLOX_RTK_BASE = 17,
        GPS_TYPE_UBLOX_RTK_ROVER = 18,
        GPS_TYPE_RESERVED19 = 19,
        GPS_TYPE_RESERVED21 = 21,
        GPS_TYPE_UAVCAN_RTK_BASE = 22,
        GPS_TYPE_UAVCAN_RTK_ROVER = 23,
    };
    // The role a driver is created with.
    enum GPS_Role : uint8_t {
        GPS_ROLE_NORMAL = 0,
        GPS_ROLE_MB_BASE = 1,
        GPS_ROLE_MB_ROVER = 2,
    };
    // Fix status, numbered as the MAVLink fix type.
    enum GPS_FixStatus : uint8_t {
        NO_GPS = 0,
        NO_FIX = 1,
        GPS_OK_FIX_2D = 2,
        GPS_OK_FIX_3D = 3,
        GPS_OK_FIX_3D_DGPS = 4,
        GPS_OK_FIX_3D_RTK_FLOAT = 5,
        GPS_OK_FIX_3D_RTK_FIXED = 6,
    };
    // GPS_AUTO_SWITCH values.
    enum GPS_AutoSwitch : uint8_t {
        SWITCH_NONE = 0,
        SWITCH_USE_BEST = 1,
        SWITCH_BLEND = 2,
        SWITCH_LEGACY = 3,
        SWITCH_USE_PRIMARY_IF_3D = 4,
    };
    // GPS_DRV_OPTIONS bits read here and by the drivers.
    static constexpr int16_t DRV_OPTION_MB_230400 = 1 << 0;
    static constexpr int16_t DRV_OPTION_UBLOX_115200 = 1 << 2;
    static constexpr int16_t DRV_OPTION_ELLIPSOID_ALT = 1 << 4;
    static constexpr int16_t DRV_OPTION_L5_ENABLE = 1 << 5;

    static constexpr uint8_t GPS_MAX_RECEIVERS = 2;
    static constexpr uint8_t GPS_MAX_INSTANCES = 3;
    static constexpr uint8_t GPS_BLENDED_INSTANCE = 2;
    // Dilution of precision meaning "no value" (x100 units).
    static constexpr uint16_t DOP_UNKNOWN = 65535;
    // A receiver silent this long is dropped (serial types).
    static constexpr uint32_t GPS_TIMEOUT_MS = 4000;
    // Baud probing: each rate gets this long.
    static constexpr uint32_t BAUD_PROBE_MS = 1200;
    // Bytes read per instance and cycle, at most.
    static constexpr uint16_t MAX_READ_BYTES_PER_CYCLE = 8192;
    static constexpr uint8_t NUM_BAUDRATES = 8;
    static const uint32_t _baudrates[NUM_BAUDRATES];
    static constexpr uint16_t INIT_BLOB_LEN = 46;
    static const uint8_t _initialisation_blob[INIT_BLOB_LEN];
    static const uint8_t _initialisation_blob_115200[INIT_BLOB_LEN];
    static const uint8_t _initialisation_blob_460800[INIT_BLOB_LEN];
    // Log event id of a primary change.
    static constexpr uint8_t LOG_EVENT_GPS_PRIMARY_CHANGED = 67;
    // Correction fragments: 180 bytes each, four make the largest message.
    static constexpr uint16_t RTCM_FRAGMENT_LEN = 180;
    static constexpr uint16_t RTCM_MAX_LEN = 4 * RTCM_FRAGMENT_LEN;
    // GPS_INJECT_TO meaning every receiver.
    static constexpr int8_t GPS_RTK_INJECT_TO_ALL = 127;

    // One instance's fix, written by its driver and read here.
    struct GPS_State {
        uint8_t instance;
        GPS_FixStatus status;
        uint32_t time_week_ms; // GPS time of week, ms
        uint16_t time_week;    // GPS week number
        Location location;     // altitude in cm above mean sea level
        float ground_speed;    // m/s
        float ground_course;   // degrees 0..360
        float gps_yaw;         // degrees
        uint32_t gps_yaw_time_ms;
        bool gps_yaw_configured;
        uint16_t hdop; // x100
        uint16_t vdop; // x100
        uint8_t num_sats;
        Vector3<float> velocity; // NED, m/s
        float speed_accuracy;    // m/s
        float horizontal_accuracy;
        float vertical_accuracy;
        float gps_yaw_accuracy; // degrees
        bool have_vertical_velocity;
        bool have_speed_accuracy;
        bool have_horizontal_accuracy;
        bool have_vertical_accuracy;
        bool have_gps_yaw;
        bool have_gps_yaw_accuracy;
        float undulation; // m: height above mean sea level minus height above the ellipsoid
        bool have_undulation;
        uint32_t last_gps_time_ms;
        uint64_t last_corrected_gps_time_us;
        bool corrected_timestamp_updated;
        uint32_t lagged_sample_count;
        // RTK fields.
        uint32_t rtk_time_week_ms;
        uint16_t rtk_week_number;
        uint32_t rtk_age_ms;
        uint8_t rtk_num_sats;
        uint8_t rtk_baseline_coords_type;
        int32_t rtk_baseline_x_mm;
        int32_t rtk_baseline_y_mm;
        int32_t rtk_baseline_z_mm;
        uint32_t rtk_accuracy;
        int32_t rtk_iar_num_hypotheses;
        // The receiver's relative-position heading.
        struct {
            float relPosHeading; // degrees
            float relPosLength;  // m
            float relPosD;       // m
            float accHeading;    // degrees
            uint32_t ts;         // system ms
        } relPosHeading;
    };

    // The moving-baseline offset group (GPS_MB1_ / GPS_MB2_).
    struct MovingBase {
        static const HK_Param::GroupInfo var_info[];
        HK_Int8 type;            // 0 relative to the other receiver, 1 custom offset
        HK_Vector3f base_offset; // m, body frame
        MovingBase();
    };

    // UBX detection state, kept per instance while probing.
    struct UBLOX_detect_state {
        uint16_t payload_length;
        uint16_t payload_counter;
        uint8_t step;
        uint8_t ck_a;
        uint8_t ck_b;
    };

    static const HK_Param::GroupInfo var_info[];

    HK_GPS();
    ~HK_GPS();
    HK_GPS(const HK_GPS &) = delete;
    HK_GPS &operator=(const HK_GPS &) = delete;

    static HK_GPS *get_singleton() { return _singleton; }

    // The neighbours (borrowed; null restores the neutral defaults). Init.
    void set_neighbours(HK_GPSNeighbours *n) { _neighbours = n != nullptr ? n : &no_neighbours(); }
    HK_GPSNeighbours &neighbours() { return *_neighbours; }

    // Once at start-up, after the parameters are loaded: converts the
    // legacy switch value, claims the GPS serial ports (first and second
    // port of protocol 5 in port order), numbers the records and clamps
    // the rates.
    void init(const HK_SerialManager &serial_manager);
    // The 50 Hz task (main thread): runs each instance, selects the
    // primary, writes the records.
    void update();

    // Receivers with a driver, plus one while the output is blended.
    uint8_t num_sensors() const;
    uint8_t primary_sensor() const { return _primary_instance; }

    // --- per-instance state (instance 0..2) ---
    GPS_FixStatus status(uint8_t i) const
    {
        return i < GPS_MAX_INSTANCES ? state[i].status : NO_GPS;
    }
    GPS_FixStatus status() const { return status(_primary_instance); }
    const Location &location(uint8_t i) const { return state[i].location; }
    const Location &location() const { return location(_primary_instance); }
    const Vector3<float> &velocity(uint8_t i) const { return state[i].velocity; }
    const Vector3<float> &velocity() const { return velocity(_primary_instance); }
    float ground_speed(uint8_t i) const { return state[i].ground_speed; }
    float ground_speed() const { return ground_speed(_primary_instance); }
    float ground_course(uint8_t i) const { return state[i].ground_course; }
    float ground_course() const { return ground_course(_primary_instance); }
    uint8_t num_sats(uint8_t i) const { return state[i].num_sats; }
    uint8_t num_sats() const { return num_sats(_primary_instance); }
    uint16_t get_hdop(uint8_t i) const { return state[i].hdop; }
    uint16_t get_hdop() const { return get_hdop(_primary_instance); }
    uint16_t get_vdop(uint8_t i) const { return state[i].vdop; }
    uint16_t get_vdop() const { return get_vdop(_primary_instance); }
    uint32_t time_week_ms(uint8_t i) const { return state[i].time_week_ms; }
    uint32_t time_week_ms() const { return time_week_ms(_primary_instance); }
    uint16_t time_week(uint8_t i) const { return state[i].time_week; }
    uint16_t time_week() const { return time_week(_primary_instance); }
    bool have_vertical_velocity(uint8_t i) const { return state[i].have_vertical_velocity; }
    bool have_vertical_velocity() const { return have_vertical_velocity(_primary_instance); }
    uint32_t last_fix_time_ms(uint8_t i) const { return timing[i].last_fix_time_ms; }
    uint32_t last_fix_time_ms() const { return last_fix_time_ms(_primary_instance); }
    uint32_t last_message_time_ms(uint8_t i) const { return timing[i].last_message_time_ms; }
    uint32_t last_message_time_ms() const { return last_message_time_ms(_primary_instance); }
    uint32_t lagged_sample_count(uint8_t i) const { return state[i].lagged_sample_count; }
    const GPS_State &get_state(uint8_t i) const { return state[i]; }
    // True and the value when the instance reports it.
    bool speed_accuracy(uint8_t i, float &sacc_m_s) const;
    bool speed_accuracy(float &sacc_m_s) const
    {
        return speed_accuracy(_primary_instance, sacc_m_s);
    }
    bool horizontal_accuracy(uint8_t i, float &hacc_m) const;
    bool horizontal_accuracy(float &hacc_m) const
    {
        return horizontal_accuracy(_primary_instance, hacc_m);
    }
    bool vertical_accuracy(uint8_t i, float &vacc_m) const;
    bool vertical_accuracy(float &vacc_m) const
    {
        return vertical_accuracy(_primary_instance, vacc_m);
    }
    bool get_undulation(uint8_t i, float &undulation_m) const;
    bool get_undulation(float &undulation_m) const
    {
        return get_undulation(_primary_instance, undulation_m);
    }

    // Lag of the instance's fixes in s; false while it is not yet known
    // (the estimator waits for the receiver's configuration).
    bool get_lag(uint8_t i, float &lag_s) const;
    bool get_lag(float &lag_s) const { return get_lag(_primary_instance, lag_s); }
    // Antenna position in the body frame, m.
    const Vector3<float> &get_antenna_offset(uint8_t i) const;
    // Measurement interval of the instance, ms (at most 200).
    uint16_t get_rate_ms(uint8_t i) const;
    bool is_healthy(uint8_t i) const;
    bool is_healthy() const { return is_healthy(_primary_instance); }
    // The moving-baseline yaw (degrees), its accuracy (degrees) and its
    // system time in ms less the lag; false without a yaw.
    bool gps_yaw_deg(uint8_t i, float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const;
    // The MAVLink yaw field: 0 not configured, 65535 none, else cdeg 1..36000.
    uint16_t gps_yaw_cdeg(uint8_t i) const;
    // Microseconds since the Unix epoch of the instance's clock; 0 unknown.
    uint64_t time_epoch_usec(uint8_t i) const;
    uint64_t time_epoch_usec() const { return time_epoch_usec(_primary_instance); }

    // --- checks ---
    bool first_unconfigured_gps(uint8_t &instance) const;
    void broadcast_first_configuration_failure_reason() const;
    bool all_consistent(float &distance_m) const;
    bool blend_health_check() const;
    bool backends_healthy(char *failure_msg, uint16_t len) const;
    bool prepare_for_arming();
    bool logging_failed() const;
    // Lends the instance's port to the serial-control tunnel (instance 0/1).
    void lock_port(uint8_t instance, bool lock);
    // The pilot's GPS disable and GPS disable yaw switches.
    void force_disable(bool disable) { _force_disable_gps = disable; }
    void set_force_disable_yaw(bool disable) { _force_disable_yaw = disable; }

    // --- messages and logs ---
    // GPS_INJECT_DATA and GPS_RTCM_DATA go to the receivers; others are
    // offered to every driver.
    void handle_msg(mavlink_channel_t chan, const mavlink_message_t &msg);
    // Fill GPS_RAW_INT from instance 0; the link sends it.
    void fill_gps_raw_int(struct __mavlink_gps_raw_int_t &msg) const;
    // Fill GPS2_RAW from instance 1; false (msg untouched) when GPS_TYPE2
    // is 0 and nothing is to be sent.
    bool fill_gps2_raw(struct __mavlink_gps2_raw_t &msg) const;
    void send_mavlink_gps_rtk(mavlink_channel_t chan, uint8_t instance);
    void Write_HK_Logger_Log_Startup_messages();
    // Correction data to GPS_INJECT_TO's receivers / to one receiver.
    void inject_data(const uint8_t *data, uint16_t len);
    void inject_data(uint8_t instance, const uint8_t *data, uint16_t len);
    // A GPS_RTCM_DATA payload: flags and data (len <= 180).
    void handle_gps_rtcm_fragment(uint8_t flags, const uint8_t *data, uint8_t len);
    uint16_t rtcm_fragments_used() const { return _rtcm_stats.fragments_used; }
    uint16_t rtcm_fragments_discarded() const { return _rtcm_stats.fragments_discarded; }

    // The GPS record's log bit (the vehicle sets 4 before init; -1 never).
    void set_log_gps_bit(int32_t bit) { _log_gps_bit = bit; }

    // --- blending ---
    float blend_weight(uint8_t i) const { return i < GPS_MAX_RECEIVERS ? _blend_weights[i] : 0.0f; }
    bool output_is_blended() const { return _output_is_blended; }
    uint8_t blend_health_counter() const { return _blend_health_counter; }

    // Parameters (group "GPS").
    HK_Int8 _type[GPS_MAX_RECEIVERS];
    HK_Int8 _navfilter;
    HK_Int8 _auto_switch;
    HK_Int8 _min_dgps;
    HK_Int8 _sbas_mode;
    HK_Int8 _min_elevation;
    HK_Int8 _inject_to;
    HK_Int8 _raw_data;
    HK_Int8 _gnss_mode[GPS_MAX_RECEIVERS];
    HK_Int8 _save_config;
    HK_Int8 _auto_config;
    HK_Int16 _rate_ms[GPS_MAX_RECEIVERS];
    HK_Vector3f _antenna_offset[GPS_MAX_RECEIVERS];
    HK_Int16 _delay_ms[GPS_MAX_RECEIVERS];
    HK_Int8 _blend_mask;
    HK_Int16 _driver_options;
    MovingBase mb_params[GPS_MAX_RECEIVERS];
    HK_Int8 _primary;
    HK_Int32 _node_id[GPS_MAX_RECEIVERS];
    HK_Int32 _override_node_id[GPS_MAX_RECEIVERS];

    // For tests and the drivers: the driver of a receiver, or null.
    HK_GPS_Backend *backend(uint8_t i) const
    {
        return i < GPS_MAX_RECEIVERS ? drivers[i] : nullptr;
    }
    // Probe rate of a receiver (0 before the first probe).
    uint32_t probe_baud(uint8_t i) const { return detect_state[i].probe_baud; }

private:
    struct GPS_timing {
        uint32_t last_fix_time_ms;
        uint32_t last_message_time_ms;
        uint16_t delta_time_ms;
        uint8_t delayed_count;
        float average_delta_ms;
    };
    struct detect_state_t {
        uint32_t last_baud_change_ms;
        uint8_t current_baud;
        uint32_t probe_baud;
        bool auto_detected_baud;
        UBLOX_detect_state ublox_detect_state;
    };
    struct init_blob_t {
        const uint8_t *blob;
        uint16_t remaining;
    };

    static HK_GPS *_singleton;
    static HK_GPSNeighbours &no_neighbours();
    HK_GPSNeighbours *_neighbours = &no_neighbours();

    GPS_State state[GPS_MAX_INSTANCES];
    GPS_timing timing[GPS_MAX_INSTANCES];
    detect_state_t detect_state[GPS_MAX_RECEIVERS];
    init_blob_t initblob_state[GPS_MAX_RECEIVERS];
    HK_GPS_Backend *drivers[GPS_MAX_RECEIVERS] = {};
    HK_HAL::UARTDriver *_port[GPS_MAX_RECEIVERS] = {};
    uint8_t _primary_instance = 0;
    uint8_t num_instances = 0;
    uint8_t _locked_ports = 0;
    uint32_t _last_instance_swap_ms = 0;
    int32_t _log_gps_bit = -1;
    HK_HAL::Semaphore *_sem = nullptr;
    bool _force_disable_gps = false;
    bool _force_disable_yaw = false;
    // Blending.
    float _blend_weights[GPS_MAX_RECEIVERS] = {};
    Vector3<float> _blended_antenna_offset;
    float _blended_lag_sec = 0.001f;
    bool _output_is_blended = false;
    uint8_t _blend_health_counter = 0;
    float _omega_lpf = 0.0f;
    // Correction fragments.
    struct rtcm_buffer {
        uint8_t fragments_received;
        uint8_t sequence;
        uint8_t fragment_count;
        uint16_t total_length;
        uint8_t buffer[RTCM_MAX_LEN];
    };
    rtcm_buffer *rtcm_buffer = nullptr;
    struct {
        uint16_t fragments_used;
        uint16_t fragments_discarded;
    } _rtcm_stats = {};

    static bool needs_uart(int8_t type);
    static bool is_rtk_base(int8_t type);
    static bool is_rtk_rover(int8_t type);
    void update_instance(uint8_t instance);
    void detect_instance(uint8_t instance);
    HK_GPS_Backend *find_backend(uint8_t instance);
    void send_blob_start(uint8_t instance);
    void send_blob_update(uint8_t instance);
    void update_primary();
    void clear_state(uint8_t instance);
    void Write_GPS(uint8_t instance);
    bool should_log() const;
    // Blending (HK_GPS_Blended.cpp).
    bool calc_blend_weights();
    void calc_blended_state();
    void run_blending();
};

namespace HK {
// The GPS front end; panics when none exists.
HK_GPS &gps();
} // namespace HK
