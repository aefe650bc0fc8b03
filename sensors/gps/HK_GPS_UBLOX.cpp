/*
 * Decodes the UBX frames of a u-blox receiver into its instance's GPS state, and brings the
 * receiver's settings to the wanted ones. read() drives both: it runs a timed configuration step,
 * then feeds serial bytes to process_byte(), whose completed frames pass through _parse_gps() to a
 * parser per message class. Configuration is a loop of question and answer: most steps only poll,
 * and the parsers compare the answer, send a correction when it differs, and set or clear the
 * setting's bit in _unconfigured_messages. Saving waits until no bit is left. Some parsers edit
 * _buffer and send it back, so a payload has to be used up before the next byte is processed.
 */
#include "sensors/gps/HK_GPS_UBLOX.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"
#include "sensors/gps/LogStructure_GPS.hpp"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Configuration step intervals, ms: quick while the navigation rates that
// matter before NAV-PVT is seen are pending, slower while anything else
// is, and a slow watch once everything is confirmed.
constexpr uint16_t CONFIG_FAST_MS = 300;
constexpr uint16_t CONFIG_SLOW_MS = 750;
constexpr uint16_t CONFIG_IDLE_MS = 2000;
constexpr uint32_t CONFIG_FAST_BITS =
    HK_GPS_UBLOX::CONFIG_RATE_NAV | HK_GPS_UBLOX::CONFIG_RATE_POSLLH |
    HK_GPS_UBLOX::CONFIG_RATE_STATUS | HK_GPS_UBLOX::CONFIG_RATE_VELNED;
// No configuration step without more free transmit space than this.
constexpr uint32_t CONFIG_MIN_TXSPACE = 13;
// The last configuration step; the one after starts again at 0.
constexpr uint8_t STEP_LAST = 23;
// Saving: attempts, spacing.
constexpr uint8_t SAVE_MAX_ATTEMPTS = 5;
constexpr uint32_t SAVE_RETRY_MS = 5000;
// Message rates wanted (in navigation solutions per message).
constexpr uint8_t RATE_TIMEGPS = 5;
constexpr uint8_t RATE_HW = 5;
// A moving-baseline yaw older than this is dropped, ms.
constexpr uint32_t RELPOSNED_YAW_TIMEOUT_MS = 400;
// NAV-RELPOSNED flags: all of these for a usable heading, none of those.
constexpr uint32_t RELPOSNED_REQUIRED = 0x135;
// 0x135 holds bits 0, 2, 4, 5 and 8, and 0xC8 holds bits 3, 6 and 7. Flags of 0x137 therefore
// pass, since bit 1 is in neither mask, while 0x13D is refused for its bit 3.
constexpr uint32_t RELPOSNED_FORBIDDEN = 0xC8;
// Key-value layers: RAM, battery-backed RAM, flash.
constexpr uint8_t LAYERS_ALL = 7;
constexpr uint8_t LAYERS_RAM_BBR = 3;
// MON-VER: software text 30 bytes, hardware text 10, then extensions; the
// L5 capability is looked for in this many extension bytes.
constexpr uint16_t MONVER_HW_OFS = 30;
constexpr uint16_t MONVER_EXT_OFS = 40;
constexpr uint16_t MONVER_L5_SCAN = 50;
// CFG-GNSS: header and block sizes, and the GNSS ids treated apart.
constexpr uint16_t GNSS_HEADER = 4;
constexpr uint16_t GNSS_BLOCK = 8;
constexpr uint8_t GNSS_SBAS = 1;
constexpr uint8_t GNSS_GALILEO = 2;
// Channels kept back from the per-system share.
constexpr uint8_t GNSS_SPARE_CHANNELS = 3;
// The CFG-CFG save payload: clear nothing, save the sections of mask
// 0x61F (ports, messages, navigation, receiver, antenna and the rest of
// the maker's standard set), load nothing.
const uint8_t SAVE_CFG_PAYLOAD[12] = {0, 0, 0, 0, 0x1F, 0x06, 0, 0, 0, 0, 0, 0};

// Shortest payload of each parsed message: the end of the last field read.
struct MinLength {
    uint8_t msg_class;
    uint8_t msg_id;
    uint16_t length;
};
// The field readers do not compare an offset with the payload length, so this table is what keeps
// a short frame from being read together with bytes left by an earlier one. NAV-PVT needs 78
// because its last read is the two bytes at 76. A parser that starts to read further needs its
// entry raised as well.
const MinLength MIN_LENGTHS[] = {
    {HK_GPS_UBLOX::CLASS_ACK, HK_GPS_UBLOX::MSG_ACK_ACK, 2},
    {HK_GPS_UBLOX::CLASS_ACK, HK_GPS_UBLOX::MSG_ACK_NACK, 2},
    {HK_GPS_UBLOX::CLASS_CFG, HK_GPS_UBLOX::MSG_CFG_PRT, 1},
    {HK_GPS_UBLOX::CLASS_CFG, HK_GPS_UBLOX::MSG_CFG_MSG, 3},
    {HK_GPS_UBLOX::CLASS_CFG, HK_GPS_UBLOX::MSG_CFG_RATE, 6},
    {HK_GPS_UBLOX::CLASS_CFG, HK_GPS_UBLOX::MSG_CFG_SBAS, 8},
    {HK_GPS_UBLOX::CLASS_CFG, HK_GPS_UBLOX::MSG_CFG_NAV_SETTINGS, 36},
    {HK_GPS_UBLOX::CLASS_CFG, HK_GPS_UBLOX::MSG_CFG_GNSS, GNSS_HEADER},
    {HK_GPS_UBLOX::CLASS_CFG, HK_GPS_UBLOX::MSG_CFG_VALGET, 4},
    {HK_GPS_UBLOX::CLASS_MON, HK_GPS_UBLOX::MSG_MON_VER, MONVER_EXT_OFS},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_POSLLH, 28},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_STATUS, 6},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_DOP, 14},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_SOL, 48},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_PVT, 78},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_VELNED, 32},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_TIMEGPS, 12},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_SVINFO, 8},
    {HK_GPS_UBLOX::CLASS_NAV, HK_GPS_UBLOX::MSG_RELPOSNED, 64},
    {HK_GPS_UBLOX::CLASS_RXM, HK_GPS_UBLOX::MSG_RXM_RAW, 8},
    {HK_GPS_UBLOX::CLASS_RXM, HK_GPS_UBLOX::MSG_RXM_RAWX, 16},
};

// A pair that is not in the table counts as long enough. Its parser then has to check the length
// itself, as parse_mon() does for the hardware monitor messages.
bool too_short(uint8_t msg_class, uint8_t msg_id, uint16_t length)
{
    for (const MinLength &m : MIN_LENGTHS) {
        if (m.msg_class == msg_class && m.msg_id == msg_id) {
            return length < m.length;
        }
    }
    return false;
}

} // namespace

using CK = HK_GPS_UBLOX::ConfigKey;

// The index is the bit number in _unconfigured_messages, which is how
// broadcast_configuration_failure_reason() looks a text up. The order has to follow the CONFIG_
// bits.
const char *const HK_GPS_UBLOX::reasons[NUM_CONFIG_BITS] = {
    "navigation rate",
    "posllh rate",
    "status rate",
    "solution rate",
    "velned rate",
    "dop rate",
    "hw monitor rate",
    "hw2 monitor rate",
    "raw rate",
    "version",
    "navigation settings",
    "GNSS settings",
    "SBAS settings",
    "PVT rate",
    "time pulse settings",
    "TIMEGPS rate",
    "Time mode settings",
    "RTK MB",
    "TIM TM2",
    "M10",
    "L5 Enable Disable",
};

// RTCM3 messages of the moving-baseline pair: station (4072.0, 4072.1)
// and the multi-signal observations of GPS, GLONASS, Galileo, BeiDou and
// the GLONASS biases (1077, 1087, 1097, 1127, 1230).
#define RTCM_UART1_ON                                                                              \
    {CK::MSGOUT_RTCM_3X_TYPE4072_0_UART1, 1}, {CK::MSGOUT_RTCM_3X_TYPE4072_1_UART1, 1},            \
        {CK::MSGOUT_RTCM_3X_TYPE1077_UART1, 1}, {CK::MSGOUT_RTCM_3X_TYPE1087_UART1, 1},            \
        {CK::MSGOUT_RTCM_3X_TYPE1097_UART1, 1}, {CK::MSGOUT_RTCM_3X_TYPE1127_UART1, 1},            \
    {                                                                                              \
        CK::MSGOUT_RTCM_3X_TYPE1230_UART1, 1                                                       \
    }
// Each of these macros expands to seven entries, and its last entry carries no comma so that the
// list using it can add one. The OFF form names the same keys as the ON form, which clears output
// left on by an earlier role or port choice.
#define RTCM_UART1_OFF                                                                             \
    {CK::MSGOUT_RTCM_3X_TYPE4072_0_UART1, 0}, {CK::MSGOUT_RTCM_3X_TYPE4072_1_UART1, 0},            \
        {CK::MSGOUT_RTCM_3X_TYPE1077_UART1, 0}, {CK::MSGOUT_RTCM_3X_TYPE1087_UART1, 0},            \
        {CK::MSGOUT_RTCM_3X_TYPE1097_UART1, 0}, {CK::MSGOUT_RTCM_3X_TYPE1127_UART1, 0},            \
    {                                                                                              \
        CK::MSGOUT_RTCM_3X_TYPE1230_UART1, 0                                                       \
    }
#define RTCM_UART2_ON                                                                              \
    {CK::MSGOUT_RTCM_3X_TYPE4072_0_UART2, 1}, {CK::MSGOUT_RTCM_3X_TYPE4072_1_UART2, 1},            \
        {CK::MSGOUT_RTCM_3X_TYPE1077_UART2, 1}, {CK::MSGOUT_RTCM_3X_TYPE1087_UART2, 1},            \
        {CK::MSGOUT_RTCM_3X_TYPE1097_UART2, 1}, {CK::MSGOUT_RTCM_3X_TYPE1127_UART2, 1},            \
    {                                                                                              \
        CK::MSGOUT_RTCM_3X_TYPE1230_UART2, 1                                                       \
    }
#define RTCM_UART2_OFF                                                                             \
    {CK::MSGOUT_RTCM_3X_TYPE4072_0_UART2, 0}, {CK::MSGOUT_RTCM_3X_TYPE4072_1_UART2, 0},            \
        {CK::MSGOUT_RTCM_3X_TYPE1077_UART2, 0}, {CK::MSGOUT_RTCM_3X_TYPE1087_UART2, 0},            \
        {CK::MSGOUT_RTCM_3X_TYPE1097_UART2, 0}, {CK::MSGOUT_RTCM_3X_TYPE1127_UART2, 0},            \
    {                                                                                              \
        CK::MSGOUT_RTCM_3X_TYPE1230_UART2, 0                                                       \
    }

// Used when DRV_OPTION_MB_230400 is clear. The corrections leave on UART1, mixed with the UBX
// frames, where rtcm3_parser picks them out of the byte stream.
const HK_GPS_UBLOX::config_list HK_GPS_UBLOX::config_MB_Base_uart1[] = {
    {CK::CFG_UART1OUTPROT_RTCM3X, 1},
    {CK::CFG_UART2OUTPROT_RTCM3X, 0},
    {CK::MSGOUT_RELPOSNED_UART1, 0},
    {CK::MSGOUT_RELPOSNED_UART2, 0},
    RTCM_UART1_ON,
    RTCM_UART2_OFF,
};
// Used when DRV_OPTION_MB_230400 is set. The corrections leave on UART2, so the constructor makes
// no RTCM3 parser for this case. The baud rate has to equal the one in config_MB_Rover_uart2, the
// list chosen for the rover under the same option.
const HK_GPS_UBLOX::config_list HK_GPS_UBLOX::config_MB_Base_uart2[] = {
    {CK::CFG_UART2_ENABLED, 1},
    {CK::CFG_UART2_BAUDRATE, 460800},
    {CK::CFG_UART2OUTPROT_RTCM3X, 1},
    {CK::CFG_UART1OUTPROT_RTCM3X, 0},
    {CK::CFG_UART1INPROT_RTCM3X, 1},
    {CK::MSGOUT_RELPOSNED_UART2, 0},
    {CK::MSGOUT_RELPOSNED_UART1, 0},
    RTCM_UART2_ON,
    RTCM_UART1_OFF,
};
// The rover takes corrections in on UART1 and reports NAV-RELPOSNED there. That message is the
// source of the yaw in parse_nav_relposned().
const HK_GPS_UBLOX::config_list HK_GPS_UBLOX::config_MB_Rover_uart1[] = {
    {CK::CFG_UART2OUTPROT_RTCM3X, 0},
    {CK::CFG_UART1INPROT_RTCM3X, 1},
    {CK::CFG_UART2INPROT_RTCM3X, 0},
    {CK::MSGOUT_RELPOSNED_UART1, 1},
    {CK::MSGOUT_RELPOSNED_UART2, 0},
    RTCM_UART1_OFF,
    RTCM_UART2_OFF,
};
// Corrections come in on UART2, but NAV-RELPOSNED still goes out on UART1, as in the other rover
// list.
const HK_GPS_UBLOX::config_list HK_GPS_UBLOX::config_MB_Rover_uart2[] = {
    {CK::CFG_UART2_ENABLED, 1},
    {CK::CFG_UART2_BAUDRATE, 460800},
    {CK::CFG_UART2OUTPROT_RTCM3X, 0},
    {CK::CFG_UART2INPROT_RTCM3X, 1},
    {CK::CFG_UART1INPROT_RTCM3X, 0},
    {CK::MSGOUT_RELPOSNED_UART1, 1},
    {CK::MSGOUT_RELPOSNED_UART2, 0},
    RTCM_UART1_OFF,
    RTCM_UART2_OFF,
};
// The M10 gets its satellite systems from this list. For that reason parse_mon_ver() clears the
// CONFIG_GNSS bit when it recognises an M10 and sets CONFIG_M10 instead.
const HK_GPS_UBLOX::config_list HK_GPS_UBLOX::config_M10[] = {
    {CK::CFG_SIGNAL_BDS_ENA, 1},      {CK::CFG_SIGNAL_BDS_B1_ENA, 0},
    {CK::CFG_SIGNAL_BDS_B1C_ENA, 1},  {CK::CFG_SIGNAL_GLO_ENA, 0},
    {CK::CFG_SIGNAL_QZSS_ENA, 1},     {CK::CFG_SIGNAL_QZSS_L1CA_ENA, 1},
    {CK::CFG_SIGNAL_QZSS_L1S_ENA, 1}, {CK::CFG_NAVSPG_DYNMODEL, 8},
};
const HK_GPS_UBLOX::config_list HK_GPS_UBLOX::config_L5_ovrd_ena[] = {
    {CK::CFG_SIGNAL_L5_HEALTH_OVRD, 1},
    {CK::CFG_SIGNAL_GPS_L5_ENA, 1},
};
// Only the health override is taken back. GPS_L5_ENA is not in this list, so the receiver keeps
// whatever value it has for that key.
const HK_GPS_UBLOX::config_list HK_GPS_UBLOX::config_L5_ovrd_dis[] = {
    {CK::CFG_SIGNAL_L5_HEALTH_OVRD, 0},
};
// Lists have to stay within 32 entries: done_mask has one bit per entry, and the poll buffer in
// _configure_config_set() has room for 32 keys. The longest ones here, the two UART2 lists, have 7
// + 7 + 7 = 21.
#define LIST_COUNT(l) uint8_t(sizeof(l) / sizeof(l[0]))
const uint8_t HK_GPS_UBLOX::config_MB_Base_uart1_count = LIST_COUNT(config_MB_Base_uart1);
const uint8_t HK_GPS_UBLOX::config_MB_Base_uart2_count = LIST_COUNT(config_MB_Base_uart2);
const uint8_t HK_GPS_UBLOX::config_MB_Rover_uart1_count = LIST_COUNT(config_MB_Rover_uart1);
const uint8_t HK_GPS_UBLOX::config_MB_Rover_uart2_count = LIST_COUNT(config_MB_Rover_uart2);
const uint8_t HK_GPS_UBLOX::config_M10_count = LIST_COUNT(config_M10);
const uint8_t HK_GPS_UBLOX::config_L5_ovrd_ena_count = LIST_COUNT(config_L5_ovrd_ena);
const uint8_t HK_GPS_UBLOX::config_L5_ovrd_dis_count = LIST_COUNT(config_L5_ovrd_dis);
#undef LIST_COUNT

// The size class of a value sits in bits 28 to 30 of its key, so 0x40000001 gives 4 and means four
// bytes. A result of 0 means the size is unknown; parse_cfg_valget() then has to stop, because it
// cannot tell where the next key begins.
uint8_t HK_GPS_UBLOX::config_key_size(uint32_t key)
{
    switch ((key >> 28) & 0x07U) {
    case 1: // one bit, sent as a byte
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 4;
    case 5:
        return 8;
    default:
        return 0;
    }
}

HK_GPS_UBLOX::HK_GPS_UBLOX(HK_GPS &gps_, HK_GPS::GPS_State &state_, HK_HAL::UARTDriver *port_,
                           HK_GPS::GPS_Role role_)
    : HK_GPS_Backend(gps_, state_, port_), role(role_)
{
    if (state.instance < HK_GPS::GPS_MAX_RECEIVERS) {
        gps.initblob_state[state.instance].remaining = 0;
    }
    // The first poll leaves during construction instead of waiting for the first read(). With
    // automatic configuration off, or with too little transmit space, the call does nothing and
    // the step stays at its start.
    _request_next_config();
    // Only a base whose corrections arrive on UART1 needs the parser. If the allocation fails the
    // pointer stays null, the driver goes on without corrections, and is_healthy() returns false
    // for it.
    if (role == HK_GPS::GPS_ROLE_MB_BASE &&
        (gps._driver_options.get() & HK_GPS::DRV_OPTION_MB_230400) == 0) {
        rtcm3_parser = new (std::nothrow) RTCM3_Parser;
        if (rtcm3_parser == nullptr) {
            HK_HAL::StatusTextSink::send(3, "u-blox %d: failed RTCMv3 parser allocation",
                                         int(state.instance) + 1);
        }
        _unconfigured_messages |= CONFIG_RTK_MOVBASE;
    }
    // The rover's list is pending from the start. Its bit clears only when all entries are
    // confirmed, so is_configured() stays false until then if automatic configuration is on.
    if (role == HK_GPS::GPS_ROLE_MB_ROVER) {
        _unconfigured_messages |= CONFIG_RTK_MOVBASE;
        state.gps_yaw_configured = true;
    }
}

HK_GPS_UBLOX::~HK_GPS_UBLOX()
{
    // The driver owns the parser. Outside the UART1 base role the pointer is null, which delete
    // accepts.
    delete rtcm3_parser;
}

uint16_t HK_GPS_UBLOX::u2(uint16_t ofs) const
{
    // UBX sends the low byte first: 0x1F 0x06 reads as 0x061F. There is no bounds check, so the
    // caller relies on the length test made before parsing.
    return uint16_t(_buffer[ofs] | (_buffer[ofs + 1] << 8));
}

uint32_t HK_GPS_UBLOX::u4(uint16_t ofs) const
{
    // Each byte is widened before it is shifted. Unwidened it would be promoted to a signed int,
    // and a top byte of 0x80 or more shifted by 24 would not fit.
    return uint32_t(_buffer[ofs]) | (uint32_t(_buffer[ofs + 1]) << 8) |
           (uint32_t(_buffer[ofs + 2]) << 16) | (uint32_t(_buffer[ofs + 3]) << 24);
}

// ---------------------------------------------------------------------------
// Detection and receive steps

bool HK_GPS_UBLOX::_detect(HK_GPS::UBLOX_detect_state &st, uint8_t data)
{
    // Only the framing and checksum are followed here; no payload is kept. The loop exists so that
    // a byte which breaks a frame is looked at again as the possible start of the next. After
    // PREAMBLE1 PREAMBLE1 PREAMBLE2, the second byte fails step 1, is taken by the default case,
    // and the frame is still found.
    for (;;) {
        switch (st.step) {
        case 1:
            if (data == PREAMBLE2) {
                st.step = 2;
                return false;
            }
            st.step = 0;
            continue; // the same byte may start a frame
        case 2:
            // The checksum begins with the class byte, so both sums start from it and the preamble
            // is left out.
            st.step = 3;
            st.ck_a = data;
            st.ck_b = data;
            return false;
        case 3:
            st.step = 4;
            // ck_a is the running sum of the bytes and ck_b the running sum of ck_a, both modulo
            // 256. Class 1 followed by id 7 gives ck_a = 8 and ck_b = 1 + 8 = 9. The inner
            // assignment has to come first, as ck_b adds the new ck_a.
            st.ck_b = uint8_t(st.ck_b + (st.ck_a = uint8_t(st.ck_a + data)));
            return false;
        case 4:
            st.step = 5;
            st.ck_b = uint8_t(st.ck_b + (st.ck_a = uint8_t(st.ck_a + data)));
            st.payload_length = data;
            return false;
        case 5:
            st.ck_b = uint8_t(st.ck_b + (st.ck_a = uint8_t(st.ck_a + data)));
            st.payload_counter = 0;
            // An empty payload goes straight to the checksum. Step 6 takes at least one byte and
            // would swallow ck_a.
            st.step = st.payload_length == 0 ? 7 : 6;
            return false;
        case 6:
            st.ck_b = uint8_t(st.ck_b + (st.ck_a = uint8_t(st.ck_a + data)));
            if (++st.payload_counter >= st.payload_length) {
                st.step = 7;
            }
            return false;
        case 7:
            if (st.ck_a != data) {
                st.step = 0;
                continue;
            }
            st.step = 8;
            return false;
        case 8:
            // The state returns to idle before the comparison, so both outcomes leave the detector
            // ready, and a wrong last byte can still open a new frame.
            st.step = 0;
            if (st.ck_b == data) {
                return true;
            }
            continue;
        default:
            st.step = data == PREAMBLE1 ? 1 : 0;
            return false;
        }
    }
}

// Returns true when position and speed of one epoch became complete during this call. A
// configuration step, if due, runs before the serial bytes are read, so its request is already on
// its way while older answers are parsed.
bool HK_GPS_UBLOX::read()
{
    const uint32_t now_ms = HK_HAL::millis();
    // Subtracting the unsigned times keeps the interval right when the millisecond counter wraps.
    if (gps._auto_config.get() > 0 && now_ms - _last_config_time >= _delay_time) {
        _request_next_config();
        _last_config_time = now_ms;
        // Worked out after the step, because a step can itself clear pending bits and so change
        // the pace.
        _delay_time = config_delay_ms();
    }
    if (_unconfigured_messages == 0) {
        save_config_if_due();
    }
    if (port == nullptr) {
        return false;
    }
    bool parsed = false;
    // The limit bounds the time spent in one call when the port has a long backlog. The remaining
    // bytes wait for the next call.
    for (uint16_t i = 0; i < HK_GPS::MAX_READ_BYTES_PER_CYCLE; i++) {
        uint8_t data = 0;
        if (!port->read(data)) {
            break;
        }
        // On a base each byte goes to both parsers, the RTCM3 one first, since the two protocols
        // share the port. Once a correction frame is complete, the UBX parser is set back to idle
        // so that it does not go on with a frame started inside correction bytes.
        if (rtcm3_parser != nullptr && rtcm3_parser->read(data)) {
            // A complete RTCM3 frame: hand it on before reading further.
            _rx.step = 0;
            // A fix completed earlier in this call is still reported, although the loop ends here.
            return parsed;
        }
        // The call has to stand on the left of the ||. The other way round, the bytes after the
        // first completed fix would be skipped without being parsed.
        parsed = process_byte(data) || parsed;
    }
    return parsed;
}

// Follows the same steps as _detect(), but also keeps class, id and payload for the parsers. A
// byte that does not fit is looked at again as a possible first preamble byte. The result is that
// of _parse_gps(), so it is true only on the last byte of a frame that completes a fix.
bool HK_GPS_UBLOX::process_byte(uint8_t data)
{
    for (;;) {
        switch (_rx.step) {
        case 1:
            if (data == PREAMBLE2) {
                _rx.step = 2;
                return false;
            }
            _rx.step = 0;
            continue;
        case 2:
            _rx.step = 3;
            _rx.msg_class = data;
            _rx.ck_a = data;
            _rx.ck_b = data;
            return false;
        case 3:
            _rx.step = 4;
            _rx.msg_id = data;
            _rx.ck_b = uint8_t(_rx.ck_b + (_rx.ck_a = uint8_t(_rx.ck_a + data)));
            return false;
        case 4:
            _rx.step = 5;
            _rx.payload_length = data;
            _rx.ck_b = uint8_t(_rx.ck_b + (_rx.ck_a = uint8_t(_rx.ck_a + data)));
            return false;
        case 5:
            // The high byte joins the low one: 0x5C then 0x00 is 92. A length beyond the buffer
            // drops the frame at once instead of collecting bytes that cannot be held, and the
            // search for a preamble resumes with this same byte.
            _rx.payload_length = uint16_t(_rx.payload_length | (data << 8));
            if (_rx.payload_length > MAX_PAYLOAD) {
                _rx.step = 0;
                continue;
            }
            _rx.ck_b = uint8_t(_rx.ck_b + (_rx.ck_a = uint8_t(_rx.ck_a + data)));
            _rx.payload_counter = 0;
            _rx.step = _rx.payload_length == 0 ? 7 : 6;
            return false;
        case 6:
            _rx.ck_b = uint8_t(_rx.ck_b + (_rx.ck_a = uint8_t(_rx.ck_a + data)));
            if (_rx.payload_counter < MAX_PAYLOAD) {
                _buffer[_rx.payload_counter] = data;
            }
            if (++_rx.payload_counter == _rx.payload_length) {
                _rx.step = 7;
            }
            return false;
        case 7:
            if (_rx.ck_a != data) {
                _rx.step = 0;
                continue;
            }
            _rx.step = 8;
            return false;
        case 8:
            _rx.step = 0;
            if (_rx.ck_b != data) {
                continue;
            }
            // A UBX frame inside RTCM3 bytes ends any partial RTCM3 frame.
            if (rtcm3_parser != nullptr) {
                rtcm3_parser->reset();
            }
            // The step is already 0 here, so the parser may reject the frame without leaving the
            // receive state half way.
            return _parse_gps();
        default:
            _rx.step = data == PREAMBLE1 ? 1 : 0;
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// Sending

bool HK_GPS_UBLOX::_send_message(uint8_t msg_class, uint8_t msg_id, const void *msg, uint16_t size)
{
    // The 8 bytes are six of header and two of checksum. The whole frame has to fit or nothing is
    // written, so a caller that gets false can repeat the request later without a broken frame
    // having gone out. A size of 0 sends a poll.
    if (port == nullptr || port->txspace() < uint32_t(size) + 8U) {
        return false;
    }
    const uint8_t header[6] = {
        PREAMBLE1, PREAMBLE2, msg_class, msg_id, uint8_t(size & 0xFF), uint8_t(size >> 8)};
    uint8_t ck_a = 0;
    uint8_t ck_b = 0;
    // Starts at 2 because the preamble is not part of the checksum. Class 6, id 0 and length 0
    // give ck_a = 6 and ck_b = 6 + 6 + 6 + 6 = 24.
    for (uint8_t i = 2; i < 6; i++) {
        ck_a = uint8_t(ck_a + header[i]);
        ck_b = uint8_t(ck_b + ck_a);
    }
    const uint8_t *p = static_cast<const uint8_t *>(msg);
    for (uint16_t i = 0; i < size; i++) {
        ck_a = uint8_t(ck_a + p[i]);
        ck_b = uint8_t(ck_b + ck_a);
    }
    (void)port->write(header, sizeof(header));
    if (size > 0) {
        (void)port->write(p, size);
    }
    const uint8_t ck[2] = {ck_a, ck_b};
    (void)port->write(ck, sizeof(ck));
    return true;
}

// The answer reaches parse_cfg(), which stores the port number in _ublox_port. The message rate
// polls depend on that number.
bool HK_GPS_UBLOX::_request_port()
{
    if (port == nullptr || port->txspace() < 8U) {
        return false;
    }
    return _send_message(CLASS_CFG, MSG_CFG_PRT, nullptr, 0);
}

bool HK_GPS_UBLOX::_request_message_rate(uint8_t msg_class, uint8_t msg_id)
{
    // A number above 5 means that the receiver's port is not known yet. The answer to a rate poll
    // lists one rate per port, so it could not be read. The port is asked for instead, and false
    // keeps the configuration step where it is.
    if (_ublox_port > 5) {
        (void)_request_port();
        return false;
    }
    const uint8_t msg[2] = {msg_class, msg_id};
    return _send_message(CLASS_CFG, MSG_CFG_MSG, msg, sizeof(msg));
}

bool HK_GPS_UBLOX::_configure_message_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate)
{
    if (port == nullptr || port->txspace() < 11U) {
        return false;
    }
    const uint8_t msg[3] = {msg_class, msg_id, rate};
    return _send_message(CLASS_CFG, MSG_CFG_MSG, msg, sizeof(msg));
}

bool HK_GPS_UBLOX::_configure_rate()
{
    // Payload fields are low byte first: 200 ms goes out as 0xC8 0x00. The 1 and 0 after it are
    // the two other fields that parse_cfg() expects to read back before it clears CONFIG_RATE_NAV.
    const uint16_t rate_ms = gps.get_rate_ms(state.instance);
    const uint8_t msg[6] = {uint8_t(rate_ms & 0xFF), uint8_t(rate_ms >> 8), 1, 0, 0, 0};
    return _send_message(CLASS_CFG, MSG_CFG_RATE, msg, sizeof(msg));
}

bool HK_GPS_UBLOX::_request_version()
{
    return _send_message(CLASS_MON, MSG_MON_VER, nullptr, 0);
}

// The attempt is counted and timed whether or not the frame could be sent, which is what bounds
// the retries. Success is known only when parse_ack() sees the receiver's acknowledgement and sets
// _cfg_saved.
void HK_GPS_UBLOX::_save_cfg()
{
    (void)_send_message(CLASS_CFG, MSG_CFG_CFG, SAVE_CFG_PAYLOAD, sizeof(SAVE_CFG_PAYLOAD));
    _last_cfg_sent_time = HK_HAL::millis();
    _cfg_saves++;
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "GPS %d: u-blox saving config", int(state.instance) + 1);
}

// Mode 1 saves in any case, mode 2 only if the driver had to change a setting. Without an
// acknowledgement the save is repeated after more than 5 s, up to five times in all. Nothing is
// saved while the vehicle is armed.
void HK_GPS_UBLOX::save_config_if_due()
{
    const int8_t save = gps._save_config.get();
    const bool armed = gps.neighbours().armed();
    if (save == 0 || _cfg_saved || _cfg_saves >= SAVE_MAX_ATTEMPTS || armed ||
        HK_HAL::millis() - _last_cfg_sent_time <= SAVE_RETRY_MS) {
        return;
    }
    if (save == 1 || (save == 2 && _cfg_needs_save)) {
        _save_cfg();
    }
}

bool HK_GPS_UBLOX::supports_F9_config() const
{
    // Gates the key-value requests in this driver. UBLOX_F9_CORE4 is not included, so for that
    // generation _configure_valset() and _configure_valget() return false and step 20 moves on
    // without sending a list.
    return _hardware_generation == UBLOX_F9 || _hardware_generation == UBLOX_M10;
}

bool HK_GPS_UBLOX::_configure_valset(ConfigKey key, const void *value, uint8_t layers)
{
    const uint8_t size = config_key_size(uint32_t(key));
    // Eight-byte keys are refused because msg has 12 bytes, of which 4 are header and 4 the key.
    // The 16 is those 8 plus the 8 bytes of framing: a one-byte value makes a payload of 9 and a
    // frame of 17.
    if (!supports_F9_config() || size == 0 || size > 4 || port == nullptr ||
        port->txspace() < uint32_t(size) + 16U) {
        return false;
    }
    uint8_t msg[12] = {1, layers, 0, 0};
    const uint32_t k = uint32_t(key);
    memcpy(&msg[4], &k, 4); // the chips are little-endian, as UBX
    // Copies the first size bytes of the value. A caller may therefore pass a uint32_t for a
    // one-byte key, since the low byte comes first in memory.
    memcpy(&msg[8], value, size);
    return _send_message(CLASS_CFG, MSG_CFG_VALSET, msg, uint16_t(8 + size));
}

bool HK_GPS_UBLOX::_configure_valget(ConfigKey key)
{
    // The frame is exactly 16 bytes: 8 of framing, 4 of header and 4 of key.
    if (!supports_F9_config() || port == nullptr || port->txspace() < 16U) {
        return false;
    }
    uint8_t msg[8] = {0, 0, 0, 0};
    const uint32_t k = uint32_t(key);
    memcpy(&msg[4], &k, 4);
    return _send_message(CLASS_CFG, MSG_CFG_VALGET, msg, sizeof(msg));
}

bool HK_GPS_UBLOX::_configure_config_set(const config_list *list, uint8_t count,
                                         uint32_t unconfig_bit, uint8_t layers)
{
    // There is one active list at a time, and starting another forgets how far the former got. It
    // is recorded before the transmit space is checked; a false result makes the same step run
    // again and start afresh. The pointer is kept, not the entries, so the list has to outlive the
    // exchange.
    active_config.list = list;
    active_config.count = count;
    active_config.done_mask = 0;
    active_config.unconfig_bit = unconfig_bit;
    active_config.layers = layers;
    // 255 stands for a poll of the whole list. It matches no entry index, so parse_cfg_valget()
    // does not go on to fetch single keys until a refusal has changed it.
    active_config.fetch_index = 255;
    active_config.set_index = 0;
    // The frame takes 4 bytes per key, 4 of header and 8 of framing. A list of 21 keys needs 96
    // bytes of transmit space.
    if (!supports_F9_config() || port == nullptr || port->txspace() < 4U * count + 12U) {
        return false;
    }
    uint8_t msg[4 + 4 * 32] = {0, 0, 0, 0};
    const uint8_t n = count < 32 ? count : 32;
    for (uint8_t i = 0; i < n; i++) {
        const uint32_t k = uint32_t(list[i].key);
        memcpy(&msg[4 + 4 * i], &k, 4);
    }
    return _send_message(CLASS_CFG, MSG_CFG_VALGET, msg, uint16_t(4 + 4 * n));
}

// Returns -1 when there is no active list or the key is not in it. That is how a late answer to an
// earlier list is passed over, unless the new list holds the same key.
int8_t HK_GPS_UBLOX::find_active_config_index(ConfigKey key) const
{
    if (active_config.list == nullptr) {
        return -1;
    }
    for (uint8_t i = 0; i < active_config.count; i++) {
        if (active_config.list[i].key == key) {
            return int8_t(i);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Configuration steps

uint16_t HK_GPS_UBLOX::config_delay_ms() const
{
    if ((_unconfigured_messages & CONFIG_FAST_BITS) != 0 && !havePvtMsg) {
        return CONFIG_FAST_MS;
    }
    return _unconfigured_messages != 0 ? CONFIG_SLOW_MS : CONFIG_IDLE_MS;
}

// Sends at most one request per call, so that the receiver's transmit buffer is not flooded. The
// step number advances only when the step reports success; otherwise the same step comes round
// again after the delay.
void HK_GPS_UBLOX::_request_next_config()
{
    if (gps._auto_config.get() == 0 || port == nullptr || port->txspace() <= CONFIG_MIN_TXSPACE) {
        return;
    }
    // Once NAV-PVT arrives, parse_nav() takes only the week from NAV-SOL. Its rate alone should
    // not keep the receiver unconfigured and block the save.
    if (_unconfigured_messages == CONFIG_RATE_SOL && havePvtMsg) {
        _unconfigured_messages &= ~CONFIG_RATE_SOL;
    }
    // The call after step 23 only goes back to 0 and sends nothing, so a full pass takes at least
    // 25 calls. The steps keep cycling after everything is confirmed, which is how a receiver that
    // lost its settings is noticed.
    if (_next_message > STEP_LAST) {
        _next_message = 0;
        return;
    }
    if (run_config_step(_next_message)) {
        _next_message++;
    }
}

// One step; false when a retried step could not be sent (it runs again).
bool HK_GPS_UBLOX::run_config_step(uint8_t step)
{
    const bool armed = gps.neighbours().armed();
    const bool uart2 = (gps._driver_options.get() & HK_GPS::DRV_OPTION_MB_230400) != 0;
    switch (step) {
    case 0:
        return _request_message_rate(CLASS_NAV, MSG_PVT);
    case 1:
        return _send_message(CLASS_CFG, MSG_CFG_RATE, nullptr, 0);
    case 2:
        return _request_message_rate(CLASS_NAV, MSG_SOL);
    // The port poll is only a refresh, so the sequence moves on even if it could not be sent.
    case 3:
        (void)_request_port();
        return true;
    case 4:
        return _request_message_rate(CLASS_NAV, MSG_STATUS);
    case 5:
        return _request_message_rate(CLASS_NAV, MSG_POSLLH);
    case 6:
        return _request_message_rate(CLASS_NAV, MSG_VELNED);
    case 7:
        return _request_message_rate(CLASS_NAV, MSG_TIMEGPS);
    case 8:
        // NAV-SVINFO is asked for only while the generation is unknown. Once it is known, the left
        // side is true and nothing is sent.
        return _hardware_generation != UBLOX_UNKNOWN_HARDWARE_GENERATION ||
               _send_message(CLASS_NAV, MSG_SVINFO, nullptr, 0);
    case 9:
        // Mode 2 leaves the receiver's SBAS setting as it is, so there is nothing to confirm and
        // the bit is dropped.
        if (gps._sbas_mode.get() == 2) {
            _unconfigured_messages &= ~CONFIG_SBAS;
        } else {
            (void)_send_message(CLASS_CFG, MSG_CFG_SBAS, nullptr, 0);
        }
        return true;
    case 10:
        return _send_message(CLASS_CFG, MSG_CFG_NAV_SETTINGS, nullptr, 0);
    case 11:
        return _send_message(CLASS_CFG, MSG_CFG_GNSS, nullptr, 0);
    case 12:
        return true;
    case 13:
        return !supports_F9_config() || _configure_valget(ConfigKey::TMODE_MODE);
    case 14:
        return _request_message_rate(CLASS_NAV, MSG_DOP);
    case 15:
        return _request_message_rate(CLASS_MON, MSG_MON_HW);
    case 16:
        return _request_message_rate(CLASS_MON, MSG_MON_HW2);
    case 17:
    case 18:
        // With raw data off, both steps just clear the bit they share. Otherwise step 17 polls the
        // older message and step 18 the newer one, each with its own answer.
        if (gps._raw_data.get() == 0) {
            _unconfigured_messages &= ~CONFIG_RATE_RAW;
            return true;
        }
        return _request_message_rate(CLASS_RXM, step == 17 ? MSG_RXM_RAW : MSG_RXM_RAWX);
    case 19:
        // The version is asked for once per pass until it arrives. When armed the bit is dropped
        // instead, so a missing version does not keep the receiver unconfigured in flight.
        if (!_version_received && !armed) {
            (void)_request_version();
        } else {
            _unconfigured_messages &= ~CONFIG_VERSION;
        }
        return true;
    case 20:
        // The generation comes from MON-VER, which is requested at step 19 and may be answered
        // later. Until then this step passes without sending, and a later pass comes back to it.
        if (!supports_F9_config()) {
            return true;
        }
        if (role == HK_GPS::GPS_ROLE_MB_BASE) {
            return uart2 ? _configure_config_set(config_MB_Base_uart2, config_MB_Base_uart2_count,
                                                 CONFIG_RTK_MOVBASE, LAYERS_ALL)
                         : _configure_config_set(config_MB_Base_uart1, config_MB_Base_uart1_count,
                                                 CONFIG_RTK_MOVBASE, LAYERS_ALL);
        }
        if (role == HK_GPS::GPS_ROLE_MB_ROVER) {
            return uart2 ? _configure_config_set(config_MB_Rover_uart2, config_MB_Rover_uart2_count,
                                                 CONFIG_RTK_MOVBASE, LAYERS_ALL)
                         : _configure_config_set(config_MB_Rover_uart1, config_MB_Rover_uart1_count,
                                                 CONFIG_RTK_MOVBASE, LAYERS_ALL);
        }
        return true;
    case 21:
        _unconfigured_messages &= ~CONFIG_TIM_TM2;
        return true;
    case 22:
        // The M10 and L5 lists go to two layers only, unlike the moving-baseline lists, which are
        // written to all three.
        return _hardware_generation != UBLOX_M10 ||
               _configure_config_set(config_M10, config_M10_count, CONFIG_M10, LAYERS_RAM_BBR);
    case 23:
        if (!supports_l5) {
            return true;
        }
        return (gps._driver_options.get() & HK_GPS::DRV_OPTION_L5_ENABLE) != 0
                   ? _configure_config_set(config_L5_ovrd_ena, config_L5_ovrd_ena_count, CONFIG_L5,
                                           LAYERS_RAM_BBR)
                   : _configure_config_set(config_L5_ovrd_dis, config_L5_ovrd_dis_count, CONFIG_L5,
                                           LAYERS_RAM_BBR);
    default:
        return true;
    }
}

// Compares a rate the receiver reported with the wanted one. A match clears the bit. A difference
// sends the wanted rate and sets the bit, which stays set until a later poll reads the new rate
// back; the acknowledgement of the change is not taken as proof.
void HK_GPS_UBLOX::_verify_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate)
{
    uint8_t desired = 0;
    uint32_t bit = 0;
    // NAV-PVT replaces four older messages, which are wanted only until it has been seen. If
    // NAV-STATUS then still reports a rate of 1, desired is 0: the message is switched off and its
    // bit stays pending until the receiver answers 0.
    const uint8_t legacy = havePvtMsg ? 0 : 1;
    if (msg_class == CLASS_NAV) {
        switch (msg_id) {
        case MSG_POSLLH:
            desired = legacy;
            bit = CONFIG_RATE_POSLLH;
            break;
        case MSG_STATUS:
            desired = legacy;
            bit = CONFIG_RATE_STATUS;
            break;
        case MSG_SOL:
            desired = legacy;
            bit = CONFIG_RATE_SOL;
            break;
        case MSG_VELNED:
            desired = legacy;
            bit = CONFIG_RATE_VELNED;
            break;
        case MSG_DOP:
            desired = 1;
            bit = CONFIG_RATE_DOP;
            break;
        case MSG_PVT:
            desired = 1;
            bit = CONFIG_RATE_PVT;
            break;
        case MSG_TIMEGPS:
            desired = RATE_TIMEGPS;
            bit = CONFIG_RATE_TIMEGPS;
            break;
        default:
            return;
        }
    } else if (msg_class == CLASS_MON && (msg_id == MSG_MON_HW || msg_id == MSG_MON_HW2)) {
        desired = RATE_HW;
        bit = msg_id == MSG_MON_HW ? CONFIG_RATE_MON_HW : CONFIG_RATE_MON_HW2;
    } else if (msg_class == CLASS_RXM && (msg_id == MSG_RXM_RAW || msg_id == MSG_RXM_RAWX)) {
        // The wanted rate is the raw data parameter itself. Both raw messages use one bit, so the
        // later answer of the two decides it.
        desired = uint8_t(gps._raw_data.get());
        bit = CONFIG_RATE_RAW;
    } else {
        return;
    }
    if (rate == desired) {
        _unconfigured_messages &= ~bit;
        return;
    }
    (void)_configure_message_rate(msg_class, msg_id, desired);
    _unconfigured_messages |= bit;
    _cfg_needs_save = true;
}

// ---------------------------------------------------------------------------
// Parsing

void HK_GPS_UBLOX::unexpected_message()
{
    // The count is shared by all unwanted messages, and it is whichever one arrives as the count
    // wraps that is switched off. Spacing the requests this way keeps a chatty receiver from
    // filling the transmit buffer with them.
    if (++_unexpected_message_count == 0) {
        // Every 256th: ask the receiver to stop sending it.
        (void)_configure_message_rate(_rx.msg_class, _rx.msg_id, 0);
    }
}

// The length is tested before any parser reads a field. The result is true only for a navigation
// message that completes a fix; the other classes return false even when they were used.
bool HK_GPS_UBLOX::_parse_gps()
{
    if (too_short(_rx.msg_class, _rx.msg_id, _rx.payload_length)) {
        unexpected_message();
        return false;
    }
    switch (_rx.msg_class) {
    case CLASS_ACK:
        return parse_ack();
    case CLASS_CFG:
        return parse_cfg();
    case CLASS_MON:
        return parse_mon();
    case CLASS_RXM:
        return parse_rxm();
    case CLASS_NAV:
        return parse_nav();
    default:
        unexpected_message();
        return false;
    }
}

bool HK_GPS_UBLOX::parse_ack()
{
    // The payload names the class and id of the message being acknowledged, not of this one.
    const uint8_t cls = u1(0);
    const uint8_t id = u1(1);
    if (_rx.msg_id == MSG_ACK_ACK) {
        if (cls == CLASS_CFG) {
            // A rate change sent with CFG-MSG falls into the default case, because _verify_rate()
            // confirms it from a later poll.
            switch (id) {
            case MSG_CFG_NAV_SETTINGS:
                _unconfigured_messages &= ~CONFIG_NAV_SETTINGS;
                break;
            case MSG_CFG_TP5:
                _unconfigured_messages &= ~CONFIG_TP5;
                break;
            case MSG_CFG_GNSS:
                _unconfigured_messages &= ~CONFIG_GNSS;
                break;
            case MSG_CFG_SBAS:
                _unconfigured_messages &= ~CONFIG_SBAS;
                break;
            case MSG_CFG_CFG:
                // Both flags matter to save_config_if_due(): the first stops any further save in
                // this run, and the second says that no change is waiting.
                _cfg_saved = true;
                _cfg_needs_save = false;
                break;
            default:
                break;
            }
        } else if (cls == CLASS_MON) {
            if (id == MSG_MON_HW) {
                _unconfigured_messages &= ~CONFIG_RATE_MON_HW;
            } else if (id == MSG_MON_HW2) {
                _unconfigured_messages &= ~CONFIG_RATE_MON_HW2;
            }
        }
        return false;
    }
    if (_rx.msg_id == MSG_ACK_NACK && cls == CLASS_CFG && id == MSG_CFG_VALGET &&
        active_config.list != nullptr) {
        // The receiver refused the request. A refused whole-list request
        // falls back to one key at a time; a refused single key stays
        // unconfirmed (its pending bit with it) and the fetch moves on, so
        // the list is tried again on the next pass of its step.
        if (active_config.fetch_index == 255) {
            active_config.fetch_index = 0;
        } else {
            active_config.fetch_index++;
        }
        // Past the last key nothing is requested and the list rests until its step comes round
        // again.
        if (active_config.fetch_index < active_config.count) {
            (void)_configure_valget(active_config.list[active_config.fetch_index].key);
        }
    }
    return false;
}

bool HK_GPS_UBLOX::parse_cfg()
{
    const uint8_t instance = state.instance < HK_GPS::GPS_MAX_RECEIVERS ? state.instance : 0;
    switch (_rx.msg_id) {
    case MSG_CFG_PRT:
        _ublox_port = u1(0);
        return false;
    case MSG_CFG_MSG:
        // This form holds class, id and then one rate for each of ports 0 to 5. For port 1 the
        // rate is byte 3. The three-byte form below carries a single rate and needs no port
        // number.
        if (payload_length() == 8) {
            if (_ublox_port > 5) {
                (void)_request_port();
                return false;
            }
            _verify_rate(u1(0), u1(1), u1(uint16_t(2 + _ublox_port)));
        } else if (payload_length() == 3) {
            _verify_rate(u1(0), u1(1), u1(2));
        } else {
            unexpected_message();
        }
        return false;
    case MSG_CFG_RATE:
        // All three fields have to match. A difference sends the wanted settings and leaves the
        // bit set until the next poll of step 1 reads them back.
        if (u2(0) != uint16_t(gps._rate_ms[instance].get()) || u2(2) != 1 || u2(4) != 0) {
            (void)_configure_rate();
            _unconfigured_messages |= CONFIG_RATE_NAV;
            _cfg_needs_save = true;
        } else {
            _unconfigured_messages &= ~CONFIG_RATE_NAV;
        }
        return false;
    case MSG_CFG_SBAS:
        if (gps._sbas_mode.get() == 2 || u1(0) == uint8_t(gps._sbas_mode.get())) {
            _unconfigured_messages &= ~CONFIG_SBAS;
        } else {
            // Only the mode byte is changed in the received payload, so the other SBAS settings go
            // back as the receiver had them. An acknowledgement clears the bit again.
            _buffer[0] = uint8_t(gps._sbas_mode.get());
            (void)_send_message(CLASS_CFG, MSG_CFG_SBAS, _buffer, 8);
            _unconfigured_messages |= CONFIG_SBAS;
            _cfg_needs_save = true;
        }
        return false;
    case MSG_CFG_NAV_SETTINGS: {
        // The mask tells the receiver which fields of the returned payload to apply: bit 0 for
        // byte 2, bit 1 for byte 12. With a wanted filter of 6, a reported 3 and the elevation
        // left at -100, the mask is 1 and only byte 2 counts. The settings -1 and -100 mean that
        // the receiver's own value is kept.
        uint16_t mask = 0;
        const int8_t navfilter = gps._navfilter.get();
        const int8_t min_elev = gps._min_elevation.get();
        if (navfilter != -1 && u1(2) != uint8_t(navfilter)) {
            _buffer[2] = uint8_t(navfilter);
            mask |= 1U << 0;
        }
        // The elevation is signed. Without the cast a reported -5 would be read as 251 and would
        // not match.
        if (min_elev != -100 && int8_t(u1(12)) != min_elev) {
            _buffer[12] = uint8_t(min_elev);
            mask |= 1U << 1;
        }
        // Replaces the mask that came with the answer, so that fields the driver did not compare
        // are not written back.
        _buffer[0] = uint8_t(mask & 0xFF);
        _buffer[1] = uint8_t(mask >> 8);
        if (mask != 0) {
            (void)_send_message(CLASS_CFG, MSG_CFG_NAV_SETTINGS, _buffer, 36);
            _unconfigured_messages |= CONFIG_NAV_SETTINGS;
            _cfg_needs_save = true;
        } else {
            _unconfigured_messages &= ~CONFIG_NAV_SETTINGS;
        }
        return false;
    }
    case MSG_CFG_GNSS:
        parse_cfg_gnss();
        return false;
    case MSG_CFG_VALGET:
        parse_cfg_valget();
        return false;
    default:
        unexpected_message();
        return false;
    }
}

void HK_GPS_UBLOX::parse_cfg_gnss()
{
    const uint8_t instance = state.instance < HK_GPS::GPS_MAX_RECEIVERS ? state.instance : 0;
    const uint8_t mode = uint8_t(gps._gnss_mode[instance].get());
    // A mode of 0 leaves the choice of satellite systems to the receiver.
    if (mode == 0) {
        _unconfigured_messages &= ~CONFIG_GNSS;
        return;
    }
    // Systems sharing the channels: mode bits 0..6 other than SBAS.
    uint8_t systems = 0;
    for (uint8_t bit = 0; bit < 7; bit++) {
        if (bit != GNSS_SBAS && (mode & (1U << bit)) != 0) {
            systems++;
        }
    }
    // Half of the channels, less three kept back, is shared out as a guaranteed minimum. With 32
    // channels and mode 7 (bits 0, 1 and 2) there are two systems besides SBAS, so spare is 29 and
    // reserved is 29 / 4 = 7.
    const uint8_t channels = u1(1);
    const uint8_t spare =
        channels > GNSS_SPARE_CHANNELS ? uint8_t(channels - GNSS_SPARE_CHANNELS) : 0;
    // With no system other than SBAS there is no share to reserve.
    const uint8_t reserved = systems == 0 ? 0 : uint8_t(spare / (2 * systems));
    // Only the blocks that arrived: the count is the receiver's claim.
    uint16_t blocks = u1(3);
    // A payload of 44 bytes holds (44 - 4) / 8 = 5 blocks, whatever count the receiver states. The
    // length table ensures at least the four header bytes, so the subtraction cannot go below
    // zero.
    const uint16_t held = uint16_t((payload_length() - GNSS_HEADER) / GNSS_BLOCK);
    if (blocks > held) {
        blocks = held;
    }
    bool changed = false;
    // Writes through this helper record whether anything differs. If the receiver already matches,
    // nothing is sent and the bit clears, which ends the exchange.
    auto put = [this, &changed](uint16_t ofs, uint8_t v) {
        if (_buffer[ofs] != v) {
            _buffer[ofs] = v;
            changed = true;
        }
    };
    for (uint16_t b = 0; b < blocks; b++) {
        const uint16_t ofs = uint16_t(GNSS_HEADER + GNSS_BLOCK * b);
        const uint8_t gnss_id = _buffer[ofs];
        // The mode has eight bits, so a larger id cannot be selected and is treated as disabled.
        const bool enable = gnss_id < 8 && (mode & (1U << gnss_id)) != 0;
        if (enable) {
            // Only the lowest bit of the flags enables a system. The other bits are kept as
            // received.
            put(uint16_t(ofs + 4), uint8_t(_buffer[ofs + 4] | 0x01));
            if (gnss_id == GNSS_SBAS) {
                put(uint16_t(ofs + 1), 1);
                put(uint16_t(ofs + 2), 3);
            } else {
                put(uint16_t(ofs + 1), reserved);
                // Galileo is limited to 8 channels on generations up to 4. Other systems may use
                // all the channels the receiver reports.
                const bool galileo_cap = gnss_id == GNSS_GALILEO && _hardware_generation <= 4;
                put(uint16_t(ofs + 2), galileo_cap ? 8 : channels);
            }
        } else {
            put(uint16_t(ofs + 4), uint8_t(_buffer[ofs + 4] & ~0x01));
            put(uint16_t(ofs + 1), 0);
            put(uint16_t(ofs + 2), 0);
        }
    }
    if (!changed) {
        _unconfigured_messages &= ~CONFIG_GNSS;
        return;
    }
    // The count has to agree with the number of blocks sent, which can be lower than the one the
    // receiver claimed.
    _buffer[3] = uint8_t(blocks);
    (void)_send_message(CLASS_CFG, MSG_CFG_GNSS, _buffer,
                        uint16_t(GNSS_HEADER + GNSS_BLOCK * blocks));
    _unconfigured_messages |= CONFIG_GNSS;
    _cfg_needs_save = true;
}

void HK_GPS_UBLOX::active_config_entry_confirmed(int8_t index)
{
    active_config.done_mask |= 1UL << uint8_t(index);
    // One bit per entry: 18 entries give 0x3FFFF. A count of 32 is handled apart because a shift
    // by the full width of the type is undefined. Entries may be confirmed in any order.
    const uint32_t all =
        active_config.count >= 32 ? 0xFFFFFFFFU : (1UL << active_config.count) - 1U;
    if (active_config.done_mask == all) {
        _unconfigured_messages &= ~active_config.unconfig_bit;
    }
}

// Used after a refused whole-list poll, to walk the list one key at a time. It stops by itself
// when the index reaches the count.
void HK_GPS_UBLOX::valget_next_key()
{
    active_config.fetch_index++;
    if (active_config.fetch_index < active_config.count) {
        (void)_configure_valget(active_config.list[active_config.fetch_index].key);
    }
}

// Walks the key and value pairs after the four-byte header. Each value that differs from the
// active list is written, and it counts as confirmed only when a later poll reads it back. Several
// keys may come in one answer.
void HK_GPS_UBLOX::parse_cfg_valget()
{
    const uint16_t len = payload_length();
    uint16_t ofs = 4;
    while (ofs + 4U <= len) {
        const uint32_t key = u4(ofs);
        const uint8_t size = config_key_size(key);
        // A value cut off by the end of the payload, or of unknown size, ends the walk. The
        // entries already handled keep their result.
        if (size == 0 || ofs + 4U + size > len) {
            break;
        }
        const uint16_t vofs = uint16_t(ofs + 4);
        uint32_t value = 0;
        for (uint8_t i = 0; i < size && i < 4; i++) {
            value |= uint32_t(_buffer[vofs + i]) << (8 * i);
        }
        // This key is in none of the lists and is handled on its own: any value other than 0 is
        // set to 0.
        if (key == uint32_t(ConfigKey::TMODE_MODE)) {
            if (value != 0) {
                const uint8_t zero = 0;
                (void)_configure_valset(ConfigKey::TMODE_MODE, &zero, LAYERS_ALL);
                _unconfigured_messages |= CONFIG_TMODE_MODE;
                _cfg_needs_save = true;
            } else {
                _unconfigured_messages &= ~CONFIG_TMODE_MODE;
            }
        }
        const int8_t idx = find_active_config_index(ConfigKey(key));
        if (idx >= 0) {
            const uint32_t want = active_config.list[idx].value;
            // The wanted value is cut to the width of the key before it is compared: one byte
            // gives 0x100 - 1 = 0xFF. Four bytes are handled apart, since a shift by 32 would be
            // undefined.
            const uint32_t mask = size >= 4 ? 0xFFFFFFFFU : (1UL << (8 * size)) - 1U;
            if ((want & mask) != value || size > 4) {
                (void)_configure_valset(ConfigKey(key), &want, active_config.layers);
                _unconfigured_messages |= active_config.unconfig_bit;
                // An entry confirmed earlier can be found changed, so its bit is withdrawn and the
                // list has to be completed again.
                active_config.done_mask &= ~(1UL << uint8_t(idx));
                _cfg_needs_save = true;
            } else {
                active_config_entry_confirmed(idx);
            }
            // Asks for the next key only when this answer was for the one being fetched. That way
            // a repeated or unrelated answer does not skip an entry.
            if (uint8_t(idx) == active_config.fetch_index) {
                valget_next_key();
            }
        }
        // Four bytes of key plus the value: a one-byte value whose key is at 4 puts the next key
        // at 9.
        ofs = uint16_t(ofs + 4 + size);
    }
}

bool HK_GPS_UBLOX::parse_mon()
{
    switch (_rx.msg_id) {
    case MSG_MON_VER:
        parse_mon_ver();
        return false;
    case MSG_MON_HW:
        // The message comes in two layouts that differ in where a field lies, and log_mon_hw()
        // tells them apart by length. Other sizes cannot be placed and are treated as unexpected.
        if (payload_length() == 60 || payload_length() == 68) {
            log_mon_hw();
        } else {
            unexpected_message();
        }
        return false;
    case MSG_MON_HW2:
        if (payload_length() == 28) {
            log_mon_hw2();
        } else {
            unexpected_message();
        }
        return false;
    default:
        unexpected_message();
        return false;
    }
}

void HK_GPS_UBLOX::parse_mon_ver()
{
    _version_received = true;
    // The text need not be terminated when it fills its field, so a terminator is added behind the
    // 30 bytes, and likewise behind the 10 of the hardware text.
    memcpy(_sw_version, &_buffer[0], 30);
    _sw_version[30] = '\0';
    memcpy(_hw_version, &_buffer[MONVER_HW_OFS], 10);
    _hw_version[10] = '\0';
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "u-blox %d HW: %s SW: %s",
                                 int(state.instance) + 1, _hw_version, _sw_version);
    bool key_value_receiver = false;
    if (strcmp(_hw_version, "00190000") == 0) {
        if (strncmp(_sw_version, "EXT CORE 1", 10) == 0) {
            // The time mode check is made pending only when the generation is first recognised. A
            // second version answer then does not undo a confirmation.
            if (_hardware_generation != UBLOX_F9) {
                _unconfigured_messages |= CONFIG_TMODE_MODE;
            }
            _hardware_generation = UBLOX_F9;
        } else if (strncmp(_sw_version, "EXT CORE 4", 10) == 0) {
            _hardware_generation = UBLOX_F9_CORE4;
        }
        key_value_receiver = true;
    } else if (strcmp(_hw_version, "000A0000") == 0) {
        _hardware_generation = UBLOX_M10;
        _unconfigured_messages &= ~CONFIG_GNSS;
        _unconfigured_messages |= CONFIG_M10;
        key_value_receiver = true;
    }
    if (!key_value_receiver) {
        return;
    }
    // Only the extension bytes that arrived are searched.
    uint16_t end = uint16_t(MONVER_EXT_OFS + MONVER_L5_SCAN);
    if (end > payload_length()) {
        end = payload_length();
    }
    static const char L5[] = "L1L5";
    // The search covers bytes 40 to 89 at most, and the condition keeps all four compared bytes
    // before end. The last possible start is therefore 86.
    for (uint16_t i = MONVER_EXT_OFS; i + 4U <= end; i++) {
        if (memcmp(&_buffer[i], L5, 4) == 0) {
            supports_l5 = true;
            HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                         "u-blox supports L5 Band");
            _unconfigured_messages |= CONFIG_L5;
            break;
        }
    }
}

bool HK_GPS_UBLOX::parse_rxm()
{
    // With raw data off these messages are unwanted, and treating them as unexpected gets them
    // switched off in time.
    if (gps._raw_data.get() == 0 || (_rx.msg_id != MSG_RXM_RAW && _rx.msg_id != MSG_RXM_RAWX)) {
        unexpected_message();
        return false;
    }
    if (_rx.msg_id == MSG_RXM_RAW) {
        log_rxm_raw();
    } else {
        log_rxm_rawx();
    }
    return false;
}

// The fix status carried by NAV-STATUS and NAV-SOL (fix type, flags).
static uint8_t legacy_fix(uint8_t fix_type, uint8_t flags, bool &no_fix)
{
    // no_fix separates a lost fix, which the caller puts into the state at once, from a good one.
    // A good status waits in next_fix until NAV-POSLLH brings the position it belongs to.
    no_fix = false;
    if ((flags & 0x01) == 0) {
        no_fix = true;
        return HK_GPS::NO_FIX;
    }
    if (fix_type == 3) {
        return (flags & 0x02) != 0 ? HK_GPS::GPS_OK_FIX_3D_DGPS : HK_GPS::GPS_OK_FIX_3D;
    }
    if (fix_type == 2) {
        return HK_GPS::GPS_OK_FIX_2D;
    }
    no_fix = true;
    return HK_GPS::NO_FIX;
}

bool HK_GPS_UBLOX::parse_nav()
{
    const uint8_t id = _rx.msg_id;
    // These messages carry the time of week in their first four bytes. NAV-RELPOSNED has it at
    // offset 4 and is left out. The 8 added to the length is the framing, so the full size on the
    // wire is passed.
    const bool has_itow = id == MSG_POSLLH || id == MSG_STATUS || id == MSG_DOP || id == MSG_SOL ||
                          id == MSG_PVT || id == MSG_VELNED || id == MSG_TIMEGPS ||
                          id == MSG_SVINFO;
    if (has_itow) {
        check_new_itow(u4(0), uint32_t(payload_length()) + 8U);
    }
    const uint32_t now_ms = HK_HAL::millis();
    switch (id) {
    case MSG_POSLLH:
        // Once NAV-PVT has been seen, the older messages no longer write position or speed, so two
        // sources are not mixed. Setting the bit keeps the configuration going until the receiver
        // has stopped sending them.
        if (havePvtMsg) {
            _unconfigured_messages |= CONFIG_RATE_POSLLH;
            break;
        }
        _last_pos_time = u4(0);
        state.location.lng = i4(4);
        state.location.lat = i4(8);
        // Height above sea level less height above the ellipsoid: 60000 mm and 100000 mm give -40
        // m. fill_common() subtracts the undulation to get the ellipsoid height back, so the sign
        // has to stay this way.
        state.undulation = float(i4(16) - i4(12)) * 0.001f;
        state.have_undulation = true;
        set_alt_amsl_cm(state, i4(16) / 10);
        state.status = HK_GPS::GPS_FixStatus(next_fix);
        _new_position = true;
        state.horizontal_accuracy = float(u4(20)) * 0.001f;
        state.vertical_accuracy = float(u4(24)) * 0.001f;
        state.have_horizontal_accuracy = true;
        state.have_vertical_accuracy = true;
        break;
    case MSG_STATUS: {
        if (havePvtMsg) {
            _unconfigured_messages |= CONFIG_RATE_STATUS;
            break;
        }
        bool no_fix = false;
        next_fix = legacy_fix(u1(4), u1(5), no_fix);
        if (no_fix) {
            state.status = HK_GPS::NO_FIX;
        }
        break;
    }
    case MSG_DOP:
        // From here on NAV-SOL and NAV-PVT no longer write the dilution fields. Until the first
        // NAV-DOP they fill in with their own single value.
        noReceivedHdop = false;
        state.hdop = u2(12);
        state.vdop = u2(10);
        break;
    case MSG_SOL: {
        if (havePvtMsg) {
            state.time_week = u2(8);
            break;
        }
        bool no_fix = false;
        next_fix = legacy_fix(u1(10), u1(11), no_fix);
        if (no_fix) {
            state.status = HK_GPS::NO_FIX;
        }
        if (noReceivedHdop) {
            state.hdop = u2(44);
        }
        state.num_sats = u1(47);
        // The time is taken over only with a fix of at least 2D, so a receiver still searching
        // does not put its own guess into the state.
        if (next_fix >= HK_GPS::GPS_OK_FIX_2D) {
            state.last_gps_time_ms = now_ms;
            state.time_week_ms = u4(0);
            state.time_week = u2(8);
        }
        break;
    }
    case MSG_PVT:
        parse_nav_pvt();
        break;
    case MSG_VELNED:
        if (havePvtMsg) {
            _unconfigured_messages |= CONFIG_RATE_VELNED;
            break;
        }
        _last_vel_time = u4(0);
        state.velocity =
            Vector3<float>(float(i4(4)) * 0.01f, float(i4(8)) * 0.01f, float(i4(12)) * 0.01f);
        state.have_vertical_velocity = true;
        velocity_to_speed_course(state);
        state.speed_accuracy = float(u4(28)) * 0.01f;
        state.have_speed_accuracy = true;
        _new_speed = true;
        break;
    case MSG_TIMEGPS:
        // The week is used only when the receiver flags it as valid.
        if ((u1(11) & 0x02) != 0) {
            state.time_week = u2(8);
        }
        break;
    case MSG_SVINFO: {
        const uint8_t generation = uint8_t(u1(5) & 0x07);
        _hardware_generation = generation;
        // For these two generations the GNSS settings are not required, so the bit is dropped
        // instead of staying pending.
        if (generation == 1 || generation == 2) {
            _unconfigured_messages &= ~CONFIG_GNSS;
        }
        if (generation < 1 || generation > 4) {
            char text[40];
            snprintf(text, sizeof(text), "Wrong Ublox Hardware Version%u\n", unsigned(generation));
            gps.neighbours().console_print(text);
        }
        // One answer is enough to learn the generation, so the message is switched off again right
        // away.
        _unconfigured_messages &= ~CONFIG_VERSION;
        (void)_configure_message_rate(CLASS_NAV, MSG_SVINFO, 0);
        break;
    }
    case MSG_RELPOSNED:
        if (role != HK_GPS::GPS_ROLE_MB_ROVER) {
            unexpected_message();
            return false;
        }
        parse_nav_relposned();
        break;
    default:
        unexpected_message();
        return false;
    }
    return finish_nav_message();
}

void HK_GPS_UBLOX::parse_nav_pvt()
{
    // Changes how the whole driver behaves: the four older navigation messages are ignored,
    // _verify_rate() asks for their rate to be 0, and the fast configuration pace ends.
    havePvtMsg = true;
    const uint32_t itow = u4(0);
    _last_pvt_itow = itow;
    _last_pos_time = itow;
    state.location.lng = i4(24);
    state.location.lat = i4(28);
    state.undulation = float(i4(36) - i4(32)) * 0.001f;
    state.have_undulation = true;
    set_alt_amsl_cm(state, i4(36) / 10);
    const uint8_t fix_type = u1(20);
    const uint8_t flags = u1(21);
    uint8_t status = HK_GPS::NO_FIX;
    switch (fix_type) {
    case 2:
        status = HK_GPS::GPS_OK_FIX_2D;
        break;
    case 3:
        status = HK_GPS::GPS_OK_FIX_3D;
        // Checked from the weakest to the strongest, so the last match wins. Flags of 0x83 first
        // give DGPS through bit 0x02 and then RTK fixed through bit 0x80.
        if ((flags & 0x02) != 0) {
            status = HK_GPS::GPS_OK_FIX_3D_DGPS;
        }
        if ((flags & 0x40) != 0) {
            status = HK_GPS::GPS_OK_FIX_3D_RTK_FLOAT;
        }
        if ((flags & 0x80) != 0) {
            status = HK_GPS::GPS_OK_FIX_3D_RTK_FIXED;
        }
        break;
    case 4:
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "Unexpected state %d",
                                     int(flags));
        status = HK_GPS::GPS_OK_FIX_3D;
        break;
    default:
        status = HK_GPS::NO_FIX;
        break;
    }
    state.status = HK_GPS::GPS_FixStatus(status);
    // Kept equal to the state, so that the older messages would carry on from the same fix.
    next_fix = status;
    state.horizontal_accuracy = float(u4(40)) * 0.001f;
    state.vertical_accuracy = float(u4(44)) * 0.001f;
    state.have_horizontal_accuracy = true;
    state.have_vertical_accuracy = true;
    state.num_sats = u1(23);
    // Position and speed get the same time, so finish_nav_message() finds them matched straight
    // away.
    _last_vel_time = itow;
    state.ground_speed = float(i4(60)) * 0.001f;
    state.ground_course = wrap_360(float(i4(64)) * 1.0e-5f);
    state.velocity =
        Vector3<float>(float(i4(48)) * 0.001f, float(i4(52)) * 0.001f, float(i4(56)) * 0.001f);
    state.have_vertical_velocity = true;
    state.speed_accuracy = float(u4(68)) * 0.001f;
    state.have_speed_accuracy = true;
    _new_position = true;
    _new_speed = true;
    if (noReceivedHdop) {
        state.hdop = u2(76);
        state.vdop = u2(76);
    }
    state.last_gps_time_ms = HK_HAL::millis();
    state.time_week_ms = itow;
}

void HK_GPS_UBLOX::parse_nav_relposned()
{
    // Recorded even when the heading is not usable. finish_nav_message() needs to know that this
    // epoch's message came, not that it was good.
    _last_relposned_itow = u4(4);
    _have_relposned = true;
    const uint32_t flags = u4(60);
    const float heading_deg = float(i4(24)) * 1.0e-5f;
    const float length_m = float(i4(20)) * 0.01f;
    const float down_m = float(i4(16)) * 0.01f;
    const float acc_heading_deg = float(u4(52)) * 1.0e-5f;
    // The time of the last good yaw moves on only when the flags pass and
    // calculate_moving_base_yaw() accepts the geometry. After a run of refusals the yaw already in
    // the state grows old and is dropped.
    if ((flags & RELPOSNED_REQUIRED) == RELPOSNED_REQUIRED && (flags & RELPOSNED_FORBIDDEN) == 0) {
        if (calculate_moving_base_yaw(heading_deg, length_m, down_m)) {
            state.gps_yaw_accuracy = acc_heading_deg;
            state.have_gps_yaw_accuracy = true;
            _last_relposned_ms = HK_HAL::millis();
        }
    } else {
        state.have_gps_yaw_accuracy = false;
    }
    // The relative position is stored whatever the checks above decided.
    state.relPosHeading.relPosHeading = heading_deg;
    state.relPosHeading.relPosLength = length_m;
    state.relPosHeading.relPosD = down_m;
    state.relPosHeading.accHeading = acc_heading_deg;
    state.relPosHeading.ts = HK_HAL::millis();
}

// Decides whether the message just parsed completes an epoch. On a rover with no current yaw, a
// NAV-PVT whose heading is still to come is held back; the NAV-RELPOSNED of the same epoch then
// releases it, as the position and speed flags stay set.
bool HK_GPS_UBLOX::finish_nav_message()
{
    if (role == HK_GPS::GPS_ROLE_MB_ROVER) {
        if (state.have_gps_yaw) {
            // A yaw is kept for 400 ms after the last good heading. Beyond that it is marked
            // absent, and the epoch matching below applies from the next message on.
            if (HK_HAL::millis() - _last_relposned_ms > RELPOSNED_YAW_TIMEOUT_MS) {
                state.have_gps_yaw = false;
            }
        } else if (_have_relposned && _last_relposned_itow != _last_pvt_itow) {
            // The heading of this epoch has not arrived yet. Before the
            // first NAV-RELPOSNED (its output is enabled by a late
            // configuration step) the fix is not held back: holding it
            // would drop the silent-looking receiver after 4 s, before
            // that step is reached, again and again.
            return false;
        }
    }
    // NAV-POSLLH and NAV-VELNED arrive separately, so their times have to agree: a position of
    // 1000 ms with a speed of 800 ms waits for the next speed. Clearing both flags makes each
    // epoch count once.
    if (_new_position && _new_speed && _last_pos_time == _last_vel_time) {
        _new_position = false;
        _new_speed = false;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Logging

void HK_GPS_UBLOX::log_mon_hw()
{
    if (!should_log()) {
        return;
    }
    // The longer layout has the same field 8 bytes further on, at 53 instead of 45.
    const uint16_t jam_ofs = payload_length() == 68 ? 53 : 45;
    const log_Ubx1 pkt{
        HEAD_BYTE1,  HEAD_BYTE2, LOG_GPS_UBX1_MSG, HK_HAL::micros64(),    state.instance, u2(16),
        u1(jam_ofs), u1(21),     u2(18),           _unconfigured_messages};
    gps.neighbours().write_block(&pkt, sizeof(pkt));
}

void HK_GPS_UBLOX::log_mon_hw2()
{
    if (!should_log()) {
        return;
    }
    const log_Ubx2 pkt{HEAD_BYTE1,
                       HEAD_BYTE2,
                       LOG_GPS_UBX2_MSG,
                       HK_HAL::micros64(),
                       state.instance,
                       int8_t(u1(0)),
                       u1(1),
                       int8_t(u1(2)),
                       u1(3)};
    gps.neighbours().write_block(&pkt, sizeof(pkt));
}

void HK_GPS_UBLOX::log_rxm_raw()
{
    if (!should_log()) {
        return;
    }
    // Satellites: the claimed count, bounded by the blocks that arrived.
    constexpr uint16_t HEADER = 8;
    constexpr uint16_t BLOCK = 24;
    uint16_t n = u1(6);
    // A payload of 80 bytes holds (80 - 8) / 24 = 3 satellites. The stated count is cut to that,
    // so that bytes of an earlier frame are not logged as measurements.
    const uint16_t held = uint16_t((payload_length() - HEADER) / BLOCK);
    if (n > held) {
        n = held;
    }
    const uint64_t now_us = HK_HAL::micros64();
    for (uint16_t i = 0; i < n; i++) {
        const uint16_t o = uint16_t(HEADER + BLOCK * i);
        log_GPS_RAW pkt{};
        pkt.head1 = HEAD_BYTE1;
        pkt.head2 = HEAD_BYTE2;
        pkt.msgid = LOG_GPS_RAW_MSG;
        pkt.time_us = now_us;
        pkt.iTOW = i4(0);
        pkt.week = int16_t(u2(4));
        pkt.numSV = u1(6);
        pkt.sv = u1(uint16_t(o + 20));
        // Copied byte by byte because the values need not be aligned in the buffer. The receiver
        // sends them in the chip's own byte order, so no conversion is needed.
        memcpy(&pkt.cpMes, &_buffer[o], 8);
        memcpy(&pkt.prMes, &_buffer[o + 8], 8);
        memcpy(&pkt.doMes, &_buffer[o + 16], 4);
        pkt.mesQI = int8_t(u1(uint16_t(o + 21)));
        pkt.cno = int8_t(u1(uint16_t(o + 22)));
        pkt.lli = u1(uint16_t(o + 23));
        gps.neighbours().write_block(&pkt, sizeof(pkt));
    }
}

// Writes one header record and then one record per measurement. All of them carry the same
// time_us, which lets a reader of the log put an epoch together again.
void HK_GPS_UBLOX::log_rxm_rawx()
{
    if (!should_log()) {
        return;
    }
    constexpr uint16_t HEADER = 16;
    constexpr uint16_t BLOCK = 32;
    const uint64_t now_us = HK_HAL::micros64();
    log_GPS_RAWH head{};
    head.head1 = HEAD_BYTE1;
    head.head2 = HEAD_BYTE2;
    head.msgid = LOG_GPS_RAWH_MSG;
    head.time_us = now_us;
    memcpy(&head.rcvTow, &_buffer[0], 8);
    head.week = u2(8);
    head.leapS = int8_t(u1(10));
    head.numMeas = u1(11);
    head.recStat = u1(12);
    gps.neighbours().write_block(&head, sizeof(head));
    uint16_t n = u1(11);
    // The header record keeps the count the receiver stated, while the number of measurement
    // records is limited to the blocks that arrived.
    const uint16_t held = uint16_t((payload_length() - HEADER) / BLOCK);
    if (n > held) {
        n = held;
    }
    for (uint16_t i = 0; i < n; i++) {
        const uint16_t o = uint16_t(HEADER + BLOCK * i);
        log_GPS_RAWS pkt{};
        pkt.head1 = HEAD_BYTE1;
        pkt.head2 = HEAD_BYTE2;
        pkt.msgid = LOG_GPS_RAWS_MSG;
        pkt.time_us = now_us;
        memcpy(&pkt.prMes, &_buffer[o], 8);
        memcpy(&pkt.cpMes, &_buffer[o + 8], 8);
        memcpy(&pkt.doMes, &_buffer[o + 16], 4);
        pkt.gnssId = u1(uint16_t(o + 20));
        pkt.svId = u1(uint16_t(o + 21));
        pkt.freqId = u1(uint16_t(o + 23));
        pkt.locktime = u2(uint16_t(o + 24));
        pkt.cno = u1(uint16_t(o + 26));
        pkt.prStdev = u1(uint16_t(o + 27));
        pkt.cpStdev = u1(uint16_t(o + 28));
        pkt.doStdev = u1(uint16_t(o + 29));
        pkt.trkStat = u1(uint16_t(o + 30));
        gps.neighbours().write_block(&pkt, sizeof(pkt));
    }
}

// ---------------------------------------------------------------------------
// Status

bool HK_GPS_UBLOX::is_configured()
{
    return gps._auto_config.get() == 0 || _unconfigured_messages == 0;
}

void HK_GPS_UBLOX::broadcast_configuration_failure_reason() const
{
    for (uint8_t i = 0; i < NUM_CONFIG_BITS; i++) {
        // Only the lowest pending bit is named, to keep the text to one line. The full mask
        // follows in hexadecimal, so the other pending settings can still be read from it.
        if ((_unconfigured_messages & (1UL << i)) != 0) {
            HK_HAL::StatusTextSink::send(
                HK_HAL::StatusTextSink::SEVERITY_INFO, "GPS %u: u-blox %s configuration 0x%02x",
                unsigned(state.instance) + 1U, reasons[i], unsigned(_unconfigured_messages));
            return;
        }
    }
}

// Fills lag_s in any case; the result says whether the figure can be relied on. It is false only
// while the generation is unknown and automatic configuration is on, since the generation may
// still be learned and change the value.
bool HK_GPS_UBLOX::get_lag(float &lag_s) const
{
    switch (_hardware_generation) {
    case UBLOX_UNKNOWN_HARDWARE_GENERATION:
        lag_s = 0.22f;
        return gps._auto_config.get() == 0;
    case UBLOX_F9:
    case UBLOX_F9_CORE4:
    case UBLOX_M10:
        // A moving-baseline base or rover is given 40 ms more than a receiver working alone.
        lag_s = role == HK_GPS::GPS_ROLE_NORMAL ? 0.12f : 0.16f;
        return true;
    case 3:
    case 4:
        lag_s = 0.12f;
        return true;
    default:
        lag_s = 0.22f;
        return true;
    }
}

bool HK_GPS_UBLOX::is_healthy() const
{
    // A moving-baseline receiver needs the key-value settings, so an unknown or older generation
    // counts as unhealthy in these roles. A base without a parser is accepted only when its
    // corrections go over UART2 and do not pass through the driver.
    if (role == HK_GPS::GPS_ROLE_MB_BASE || role == HK_GPS::GPS_ROLE_MB_ROVER) {
        if (!supports_F9_config()) {
            return false;
        }
        if (role == HK_GPS::GPS_ROLE_MB_BASE && rtcm3_parser == nullptr) {
            return (gps._driver_options.get() & HK_GPS::DRV_OPTION_MB_230400) != 0;
        }
    }
    return true;
}

void HK_GPS_UBLOX::Write_HK_Logger_Log_Startup_messages() const
{
    HK_GPS_Backend::Write_HK_Logger_Log_Startup_messages();
    // The version line is added only if the receiver has answered, as the two texts are filled
    // from that answer.
    if (_version_received) {
        char text[80];
        snprintf(text, sizeof(text), "u-blox %d HW: %s SW: %s", int(state.instance) + 1,
                 _hw_version, _sw_version);
        gps.neighbours().write_message(text);
    }
}

// Gives something only on a base that passes its corrections through the driver. A length of 0
// means that no complete frame is waiting, and the result is then false.
bool HK_GPS_UBLOX::get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
{
    if (rtcm3_parser == nullptr) {
        return false;
    }
    len = rtcm3_parser->get_len(bytes);
    return len > 0;
}

void HK_GPS_UBLOX::clear_RTCMV3()
{
    if (rtcm3_parser != nullptr) {
        rtcm3_parser->clear_packet();
    }
}
