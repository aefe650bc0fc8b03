#pragma once
// HK_GPS_UBLOX: the driver of u-blox receivers on a serial port, speaking
// the maker's UBX binary protocol (frames B5 62, class, id, little-endian
// length, payload, 8-bit Fletcher checksum over class..payload).
//
// It recognises a receiver while the front end probes bit rates
// (_detect), parses the navigation messages into the instance's state
// record, and, with GPS_AUTO_CONFIG above 0, walks the receiver through a
// fixed list of configuration steps: each setting is polled and rewritten
// when it differs from what the system wants, and stays "pending" (a bit
// of the pending mask) until the receiver's answer confirms it. Once
// nothing is pending the configuration is saved in the receiver
// (CFG-CFG). F9 and M10 receivers are configured through the key-value
// interface (CFG-VALGET/VALSET). It also logs the hardware monitor and raw
// measurements, derives the moving-baseline yaw from NAV-RELPOSNED, and
// for a moving-baseline base cuts RTCM3 frames out of the receiver's
// output for the front end to forward.
//
// Receiver input is outside input: every message is checked against the
// length of the fields it reads before any is read; shorter ones count as
// unexpected.
//
// Context: main thread, inside HK_GPS::update. The port (borrowed) may be
// null, as in the protocol tests: nothing is then sent.

#include "sensors/gps/HK_GPS_Backend.hpp"
#include "sensors/gps/RTCM3_Parser.hpp"

#include <cstdint>

class HK_GPS_UBLOX : public HK_GPS_Backend {
public:
    // UBX classes and ids used.
    enum ubx_class : uint8_t {
        CLASS_NAV = 0x01,
        CLASS_RXM = 0x02,
        CLASS_ACK = 0x05,
        CLASS_CFG = 0x06,
        CLASS_MON = 0x0A,
    };
    enum ubx_id : uint8_t {
        MSG_ACK_NACK = 0x00,
        MSG_ACK_ACK = 0x01,
        MSG_POSLLH = 0x02,
        MSG_STATUS = 0x03,
        MSG_DOP = 0x04,
        MSG_SOL = 0x06,
        MSG_PVT = 0x07,
        MSG_VELNED = 0x12,
        MSG_TIMEGPS = 0x20,
        MSG_RELPOSNED = 0x3C,
        MSG_SVINFO = 0x30,
        MSG_CFG_PRT = 0x00,
        MSG_CFG_MSG = 0x01,
        MSG_CFG_RATE = 0x08,
        MSG_CFG_CFG = 0x09,
        MSG_CFG_SBAS = 0x16,
        MSG_CFG_NAV_SETTINGS = 0x24,
        MSG_CFG_TP5 = 0x31,
        MSG_CFG_GNSS = 0x3E,
        MSG_CFG_VALSET = 0x8A,
        MSG_CFG_VALGET = 0x8B,
        MSG_MON_HW = 0x09,
        MSG_MON_HW2 = 0x0B,
        MSG_MON_VER = 0x04,
        MSG_RXM_RAW = 0x10,
        MSG_RXM_RAWX = 0x15,
    };
    static constexpr uint8_t PREAMBLE1 = 0xB5;
    static constexpr uint8_t PREAMBLE2 = 0x62;
    // The largest payload kept; longer frames are dropped.
    static constexpr uint16_t MAX_PAYLOAD = 1040;
    // Receiver generations.
    static constexpr uint8_t UBLOX_UNKNOWN_HARDWARE_GENERATION = 0xFF;
    static constexpr uint8_t UBLOX_F9 = 0x80;
    static constexpr uint8_t UBLOX_F9_CORE4 = 0x81;
    static constexpr uint8_t UBLOX_M10 = 0x82;

    // Pending-configuration bits; the names are the failure texts.
    enum config_bits : uint32_t {
        CONFIG_RATE_NAV = 1U << 0,
        CONFIG_RATE_POSLLH = 1U << 1,
        CONFIG_RATE_STATUS = 1U << 2,
        CONFIG_RATE_SOL = 1U << 3,
        CONFIG_RATE_VELNED = 1U << 4,
        CONFIG_RATE_DOP = 1U << 5,
        CONFIG_RATE_MON_HW = 1U << 6,
        CONFIG_RATE_MON_HW2 = 1U << 7,
        CONFIG_RATE_RAW = 1U << 8,
        CONFIG_VERSION = 1U << 9,
        CONFIG_NAV_SETTINGS = 1U << 10,
        CONFIG_GNSS = 1U << 11,
        CONFIG_SBAS = 1U << 12,
        CONFIG_RATE_PVT = 1U << 13,
        CONFIG_TP5 = 1U << 14,
        CONFIG_RATE_TIMEGPS = 1U << 15,
        CONFIG_TMODE_MODE = 1U << 16,
        CONFIG_RTK_MOVBASE = 1U << 17,
        CONFIG_TIM_TM2 = 1U << 18,
        CONFIG_M10 = 1U << 19,
        CONFIG_L5 = 1U << 20,
        CONFIG_LAST = 1U << 21,
    };
    static constexpr uint32_t CONFIG_START = 0x1FFF;
    static constexpr uint8_t NUM_CONFIG_BITS = 21;
    static const char *const reasons[NUM_CONFIG_BITS];

    // Key-value configuration keys (the maker's names).
    enum class ConfigKey : uint32_t {
        TMODE_MODE = 0x20030001,
        CFG_RATE_MEAS = 0x30210001,
        CFG_UART1_BAUDRATE = 0x40520001,
        CFG_UART1_ENABLED = 0x10520005,
        CFG_UART1INPROT_UBX = 0x10730001,
        CFG_UART1INPROT_NMEA = 0x10730002,
        CFG_UART1INPROT_RTCM3X = 0x10730004,
        CFG_UART1OUTPROT_UBX = 0x10740001,
        CFG_UART1OUTPROT_NMEA = 0x10740002,
        CFG_UART1OUTPROT_RTCM3X = 0x10740004,
        CFG_UART2_BAUDRATE = 0x40530001,
        CFG_UART2_ENABLED = 0x10530005,
        CFG_UART2INPROT_RTCM3X = 0x10750004,
        CFG_UART2OUTPROT_RTCM3X = 0x10760004,
        MSGOUT_RELPOSNED_UART1 = 0x2091008E,
        MSGOUT_RELPOSNED_UART2 = 0x2091008F,
        MSGOUT_RTCM_3X_TYPE4072_0_UART1 = 0x209102FF,
        MSGOUT_RTCM_3X_TYPE4072_0_UART2 = 0x20910300,
        MSGOUT_RTCM_3X_TYPE4072_1_UART1 = 0x20910382,
        MSGOUT_RTCM_3X_TYPE4072_1_UART2 = 0x20910383,
        MSGOUT_RTCM_3X_TYPE1077_UART1 = 0x209102CD,
        MSGOUT_RTCM_3X_TYPE1077_UART2 = 0x209102CE,
        MSGOUT_RTCM_3X_TYPE1087_UART1 = 0x209102D2,
        MSGOUT_RTCM_3X_TYPE1087_UART2 = 0x209102D3,
        MSGOUT_RTCM_3X_TYPE1097_UART1 = 0x20910319,
        MSGOUT_RTCM_3X_TYPE1097_UART2 = 0x2091031A,
        MSGOUT_RTCM_3X_TYPE1127_UART1 = 0x209102D7,
        MSGOUT_RTCM_3X_TYPE1127_UART2 = 0x209102D8,
        MSGOUT_RTCM_3X_TYPE1230_UART1 = 0x20910304,
        MSGOUT_RTCM_3X_TYPE1230_UART2 = 0x20910305,
        CFG_SIGNAL_GPS_L5_ENA = 0x10310004,
        CFG_SIGNAL_L5_HEALTH_OVRD = 0x10320001,
        CFG_SIGNAL_GAL_ENA = 0x10310021,
        CFG_SIGNAL_BDS_ENA = 0x10310022,
        CFG_SIGNAL_BDS_B1_ENA = 0x1031000D,
        CFG_SIGNAL_BDS_B1C_ENA = 0x1031000F,
        CFG_SIGNAL_QZSS_ENA = 0x10310024,
        CFG_SIGNAL_GLO_ENA = 0x10310025,
        CFG_SIGNAL_QZSS_L1CA_ENA = 0x10310012,
        CFG_SIGNAL_QZSS_L1S_ENA = 0x10310014,
        CFG_NAVSPG_DYNMODEL = 0x20110021,
    };
    struct config_list {
        ConfigKey key;
        uint32_t value; // up to 4 bytes, little-endian on the wire
    };
    static const config_list config_MB_Base_uart1[];
    static const config_list config_MB_Base_uart2[];
    static const config_list config_MB_Rover_uart1[];
    static const config_list config_MB_Rover_uart2[];
    static const config_list config_M10[];
    static const config_list config_L5_ovrd_ena[];
    static const config_list config_L5_ovrd_dis[];
    static const uint8_t config_MB_Base_uart1_count;
    static const uint8_t config_MB_Base_uart2_count;
    static const uint8_t config_MB_Rover_uart1_count;
    static const uint8_t config_MB_Rover_uart2_count;
    static const uint8_t config_M10_count;
    static const uint8_t config_L5_ovrd_ena_count;
    static const uint8_t config_L5_ovrd_dis_count;

    // Bytes of a key's value (from bits 28..30 of the key); 0 unknown.
    static uint8_t config_key_size(uint32_t key);

    // Created by the front end's detection on the instance's record and
    // port; runs the first configuration step at once.
    HK_GPS_UBLOX(HK_GPS &gps, HK_GPS::GPS_State &state, HK_HAL::UARTDriver *port,
                 HK_GPS::GPS_Role role);
    ~HK_GPS_UBLOX() override;

    // True when byte completes a UBX frame with a good checksum. Only the
    // low length byte sets the payload length (probing needs only short
    // frames).
    static bool _detect(HK_GPS::UBLOX_detect_state &st, uint8_t data);

    bool read() override;
    // One received byte through the RTCM3 cut and the UBX receive steps;
    // true when a message it completed made a new fix. What read() does
    // with every byte; also the protocol tests' and fuzzers' entry.
    bool process_byte(uint8_t data);
    HK_GPS::GPS_FixStatus highest_supported_status() override
    {
        return HK_GPS::GPS_OK_FIX_3D_RTK_FIXED;
    }
    bool is_configured() override;
    void broadcast_configuration_failure_reason() const override;
    bool get_lag(float &lag_s) const override;
    bool is_healthy() const override;
    const char *name() const override { return "u-blox"; }
    void Write_HK_Logger_Log_Startup_messages() const override;
    bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len) override;
    void clear_RTCMV3() override;
    bool get_error_codes(uint32_t &error_codes) const override
    {
        error_codes = _unconfigured_messages;
        return true;
    }

    // For tests.
    uint32_t unconfigured_messages() const { return _unconfigured_messages; }
    uint8_t hardware_generation() const { return _hardware_generation; }
    uint8_t next_config_step() const { return _next_message; }
    uint8_t unexpected_count() const { return _unexpected_message_count; }
    uint8_t save_attempts() const { return _cfg_saves; }
    bool config_saved() const { return _cfg_saved; }
    bool have_pvt() const { return havePvtMsg; }

private:
    // Receive steps of one frame.
    struct {
        uint8_t step;
        uint8_t msg_class;
        uint8_t msg_id;
        uint16_t payload_length;
        uint16_t payload_counter;
        uint8_t ck_a;
        uint8_t ck_b;
    } _rx = {};
    uint8_t _buffer[MAX_PAYLOAD] = {};

    HK_GPS::GPS_Role role;
    uint8_t _next_message = 0;
    uint8_t _ublox_port = 255;
    uint32_t _last_config_time = 0;
    uint16_t _delay_time = 0;
    uint32_t _unconfigured_messages = CONFIG_START;
    uint8_t _hardware_generation = UBLOX_UNKNOWN_HARDWARE_GENERATION;
    bool _version_received = false;
    bool havePvtMsg = false;
    bool noReceivedHdop = true;
    bool _new_position = false;
    bool _new_speed = false;
    bool _cfg_needs_save = false;
    bool _cfg_saved = false;
    bool supports_l5 = false;
    uint8_t next_fix = HK_GPS::NO_FIX;
    uint32_t _last_pos_time = 0;
    uint32_t _last_vel_time = 0;
    uint32_t _last_pvt_itow = 0;
    uint32_t _last_relposned_itow = 0;
    // NAV-RELPOSNED seen since the driver started: until then a receiver
    // still being configured reports its fixes without waiting for one.
    bool _have_relposned = false;
    uint32_t _last_relposned_ms = 0;
    uint8_t _unexpected_message_count = 0;
    uint32_t _last_cfg_sent_time = 0;
    uint8_t _cfg_saves = 0;
    char _sw_version[31] = {};
    char _hw_version[11] = {};
    // The active key list.
    struct {
        const config_list *list;
        uint8_t count;
        uint32_t done_mask;
        uint32_t unconfig_bit;
        uint8_t layers;
        uint8_t fetch_index;
        uint8_t set_index;
    } active_config = {};
    RTCM3_Parser *rtcm3_parser = nullptr;

    // Sending.
    bool _send_message(uint8_t msg_class, uint8_t msg_id, const void *msg, uint16_t size);
    bool _request_port();
    bool _request_message_rate(uint8_t msg_class, uint8_t msg_id);
    bool _configure_message_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate);
    bool _configure_rate();
    bool _request_version();
    void _save_cfg();
    bool supports_F9_config() const;
    bool _configure_valset(ConfigKey key, const void *value, uint8_t layers);
    bool _configure_valget(ConfigKey key);
    bool _configure_config_set(const config_list *list, uint8_t count, uint32_t unconfig_bit,
                               uint8_t layers);
    int8_t find_active_config_index(ConfigKey key) const;
    void _request_next_config();
    bool run_config_step(uint8_t step);
    void _verify_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate);
    uint16_t config_delay_ms() const;
    void save_config_if_due();

    // Parsing.
    bool _parse_gps();
    bool parse_ack();
    bool parse_cfg();
    bool parse_mon();
    bool parse_nav();
    bool parse_rxm();
    void parse_cfg_gnss();
    void parse_cfg_valget();
    void parse_mon_ver();
    void parse_nav_relposned();
    void parse_nav_pvt();
    bool finish_nav_message();
    void active_config_entry_confirmed(int8_t index);
    void valget_next_key();
    void unexpected_message();
    void log_mon_hw();
    void log_mon_hw2();
    void log_rxm_raw();
    void log_rxm_rawx();
    // Little-endian field readers over the payload; callers have checked
    // the length.
    uint8_t u1(uint16_t ofs) const { return _buffer[ofs]; }
    uint16_t u2(uint16_t ofs) const;
    uint32_t u4(uint16_t ofs) const;
    int32_t i4(uint16_t ofs) const { return int32_t(u4(ofs)); }
    uint16_t payload_length() const { return _rx.payload_length; }
};
