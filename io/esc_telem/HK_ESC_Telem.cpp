/*
 * Keeps the latest rpm and telemetry report of each ESC and hands them to readers, the log and
 * MAVLink. Reports write the per-ESC tables under the kernel lock; readers copy an entry under the
 * same lock and then judge its age on the copy. The periodic update() logs entries whose timestamp
 * changed and marks old rpm invalid, while the MAVLink sender packs ESCs in groups of four. A
 * stored time of 0 means no report yet.
 */
#include "io/esc_telem/HK_ESC_Telem.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/logger/HK_LogFormat.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/logger/LogStructure.hpp"
#include "hal/HK_HAL_System.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"

HK_ESC_Telem *HK_ESC_Telem::_singleton = nullptr;

// The HK_PARAM_NONE entry ends the list, hence one element more than NUM_PARAMS.
const HK_Param::GroupInfo HK_ESC_Telem::var_info[HK_ESC_Telem::NUM_PARAMS + 1] = {
    {"_MAV_OFS", offsetof(Params, mavlink_offset), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

namespace {

// An update rate below this counts as zero; update_rpm() stores at least 0.1 Hz, well above it.
constexpr float RATE_EPSILON = 1.1920929e-7f;
// These bounds on the time between two rpm reports keep the derived rate within 0.1 Hz to 10 kHz.
// Without the lower one, two reports in the same microsecond would divide by zero.
constexpr uint32_t MIN_INTERVAL_US = 100;
constexpr uint32_t MAX_INTERVAL_US = 10000000;

// Message ids of the four groups of four ESCs.
constexpr uint32_t GROUP_MSG_IDS[HK_ESC_Telem::MAVLINK_GROUPS] = {11030, 11031, 11032, 11040};

// Payload of the ESC telemetry messages (all four share it), in wire order.
constexpr size_t OFS_VOLTAGE = 0;
// Four uint16_t slots put the next field 8 bytes on; only temperature, the last field, has one
// byte per slot.
constexpr size_t OFS_CURRENT = 8;
constexpr size_t OFS_TOTALCURRENT = 16;
constexpr size_t OFS_RPM = 24;
constexpr size_t OFS_COUNT = 32;
constexpr size_t OFS_TEMPERATURE = 40;

// Limits before converting, since a float outside 0..65535 has no defined uint16_t value. The
// fraction is cut: 1234.5 gives 1234.
uint16_t clamp_u16(float v)
{
    if (!(v > 0.0f)) {
        return 0; // negative or NaN
    }
    return v >= 65535.0f ? 65535 : uint16_t(v);
}

// Low byte first, as MAVLink sends integers, whatever the CPU's byte order. Slot 2 of the rpm
// field lands in bytes 24 + 2 * 2 = 28 and 29.
void put_u16(uint8_t *payload, size_t offset, uint8_t slot, uint16_t v)
{
    payload[offset + 2 * slot] = uint8_t(v & 0xFF);
    payload[offset + 2 * slot + 1] = uint8_t(v >> 8);
}

// Temperature in whole degrees for the unsigned byte of the messages:
// below 0 °C sends 0, above 255 °C sends 255.
uint8_t mavlink_temperature(int16_t temp_cdeg)
{
    // Division cuts toward zero: 2599 gives 25, and -50 gives 0.
    const int deg = temp_cdeg / 100;
    return deg < 0 ? 0 : (deg > 255 ? 255 : uint8_t(deg));
}

// Floats go to the record packer's variable arguments as doubles.
double d(float v)
{
    return static_cast<double>(v);
}

} // namespace

namespace HK {
HK_ESC_Telem *esc_telem()
{
    return HK_ESC_Telem::get_singleton();
}
} // namespace HK

HK_ESC_Telem::HK_ESC_Telem()
{
    HK_Param::setup_object_defaults(&_params, var_info);
    // A second instance would split the reports between two sets of tables.
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many HK_ESC_Telem instances");
    }
    _singleton = this;
}

HK_ESC_Telem::~HK_ESC_Telem()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// Keeps the previous rpm beside the new one and derives the report rate, which interpolated_rpm()
// needs to ramp between the two. An index out of range is dropped.
void HK_ESC_Telem::update_rpm(uint8_t esc_index, float new_rpm, float error_rate)
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return;
    }
    _have_data = true;
    uint32_t now_us = HK_HAL::micros();
    if (now_us == 0) {
        now_us = 1; // a stored 0 means never reported
    }
    // The fields change together under the lock, so rpm_copy() cannot pair a new rpm with an old
    // time.
    chSysLock();
    RpmData &r = _rpm_data[esc_index];
    r.prev_rpm = r.rpm;
    r.rpm = new_rpm;
    // Unsigned subtraction stays right when micros() wraps. On a first report the stored time is
    // 0, so the difference is the clock value itself, limited below to 10 s.
    uint32_t interval_us = now_us - r.last_update_us;
    if (interval_us < MIN_INTERVAL_US) {
        interval_us = MIN_INTERVAL_US;
    } else if (interval_us > MAX_INTERVAL_US) {
        interval_us = MAX_INTERVAL_US;
    }
    r.update_rate_hz = 1.0e6f / float(interval_us);
    r.last_update_us = now_us;
    r.error_rate = error_rate;
    r.data_valid = true;
    chSysUnlock();
}

// Merges a partial report: fields whose bit is missing from mask keep their last value, so voltage
// and temperature may come in separate calls.
void HK_ESC_Telem::update_telem_data(uint8_t esc_index, const TelemetryData &new_data,
                                     uint16_t mask)
{
    if (esc_index >= ESC_TELEM_MAX_ESCS || mask == 0) {
        return;
    }
    _have_data = true;
    uint32_t now_ms = HK_HAL::millis();
    if (now_ms == 0) {
        now_ms = 1; // a stored 0 means never updated
    }
    chSysLock();
    TelemetryData &t = _telem_data[esc_index];
    using B = HK_ESC_Telem_Backend;
    if (mask & B::TEMPERATURE)
        t.temperature_cdeg = new_data.temperature_cdeg;
    if (mask & B::MOTOR_TEMPERATURE)
        t.motor_temp_cdeg = new_data.motor_temp_cdeg;
    if (mask & B::VOLTAGE)
        t.voltage = new_data.voltage;
    if (mask & B::CURRENT)
        t.current = new_data.current;
    if (mask & B::CONSUMPTION)
        t.consumption_mah = new_data.consumption_mah;
    if (mask & B::USAGE)
        t.usage_s = new_data.usage_s;
    t.count++;
    // Bits add up over the reports, which lets the getters tell a reported 0 from a field that
    // never came.
    t.types |= mask;
    // One time serves the whole entry, so a report of voltage alone also renews the time of an
    // older temperature.
    t.last_update_ms = now_ms;
    chSysUnlock();
}

// Copies under the lock so that callers can calculate without holding it. The index is not checked
// here; callers must do so first.
HK_ESC_Telem::RpmData HK_ESC_Telem::rpm_copy(uint8_t esc_index) const
{
    chSysLock();
    const RpmData copy = _rpm_data[esc_index];
    chSysUnlock();
    return copy;
}

// The telemetry counterpart of rpm_copy(), with the same demand on the index.
HK_ESC_Telem::TelemetryData HK_ESC_Telem::telem_copy(uint8_t esc_index) const
{
    chSysLock();
    const TelemetryData copy = _telem_data[esc_index];
    chSysUnlock();
    return copy;
}

// The age alone is not enough: micros() wraps after about 71 minutes, and the age of a long silent
// ESC then looks small again. The data_valid flag, cleared by update(), keeps such an old rpm out.
bool HK_ESC_Telem::rpm_data_within_timeout(const RpmData &data, uint32_t now_us,
                                           uint32_t timeout_us)
{
    return data.last_update_us != 0 && now_us - data.last_update_us <= timeout_us &&
           data.data_valid;
}

// Ramps from the previous to the latest rpm over one report interval, then holds. With reports of
// 1000 and then 1200 at 50 Hz, 10 ms after the second the fraction is 0.5 and the result 1100;
// from 20 ms on it is 1200.
float HK_ESC_Telem::interpolated_rpm(const RpmData &r, uint32_t now_us)
{
    const float elapsed_s = float(now_us - r.last_update_us) * 1.0e-6f;
    const float fraction = std::fmin(elapsed_s * r.update_rate_hz, 1.0f);
    return r.prev_rpm + fraction * (r.rpm - r.prev_rpm);
}

// Writes rpm only on success, as do the getters that follow, so callers must test the result
// before using the value.
bool HK_ESC_Telem::get_rpm(uint8_t esc_index, float &rpm) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const uint32_t now_us = HK_HAL::micros();
    const RpmData r = rpm_copy(esc_index);
    if (std::fabs(r.update_rate_hz) < RATE_EPSILON ||
        !rpm_data_within_timeout(r, now_us, ESC_RPM_DATA_TIMEOUT_US)) {
        return false;
    }
    rpm = interpolated_rpm(r, now_us);
    return true;
}

// Gives the last reported value without the ramp, and so needs no update rate.
bool HK_ESC_Telem::get_raw_rpm(uint8_t esc_index, float &rpm) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const RpmData r = rpm_copy(esc_index);
    if (!rpm_data_within_timeout(r, HK_HAL::micros(), ESC_RPM_DATA_TIMEOUT_US)) {
        return false;
    }
    rpm = r.rpm;
    return true;
}

bool HK_ESC_Telem::get_temperature(uint8_t esc_index, int16_t &temp_cdeg) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const TelemetryData t = telem_copy(esc_index);
    if (t.stale() || !(t.types & HK_ESC_Telem_Backend::TEMPERATURE)) {
        return false;
    }
    temp_cdeg = t.temperature_cdeg;
    return true;
}

bool HK_ESC_Telem::get_voltage(uint8_t esc_index, float &volts) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const TelemetryData t = telem_copy(esc_index);
    if (t.stale() || !(t.types & HK_ESC_Telem_Backend::VOLTAGE)) {
        return false;
    }
    volts = t.voltage;
    return true;
}

bool HK_ESC_Telem::get_current(uint8_t esc_index, float &amps) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const TelemetryData t = telem_copy(esc_index);
    if (t.stale() || !(t.types & HK_ESC_Telem_Backend::CURRENT)) {
        return false;
    }
    amps = t.current;
    return true;
}

bool HK_ESC_Telem::get_consumption_mah(uint8_t esc_index, float &mah) const
{
    if (esc_index >= ESC_TELEM_MAX_ESCS) {
        return false;
    }
    const TelemetryData t = telem_copy(esc_index);
    if (t.stale() || !(t.types & HK_ESC_Telem_Backend::CONSUMPTION)) {
        return false;
    }
    mah = t.consumption_mah;
    return true;
}

// Bit i of the mask selects ESC i. Those without a current rpm are left out, not counted as 0:
// 6000, 6200 and a silent one average 6100. With none left the result is 0, the same as for
// stopped motors.
float HK_ESC_Telem::get_average_motor_rpm(uint32_t servo_channel_mask) const
{
    float sum = 0.0f;
    uint8_t count = 0;
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS; i++) {
        float rpm;
        if ((servo_channel_mask & (1UL << i)) && get_rpm(i, rpm)) {
            sum += rpm;
            count++;
        }
    }
    return count == 0 ? 0.0f : sum / float(count);
}

// Fills freqs in ESC order and returns the number filled; the caller provides room for nfreqs
// values.
uint8_t HK_ESC_Telem::get_motor_frequencies_hz(uint8_t nfreqs, float *freqs) const
{
    uint8_t filled = 0;
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS && filled < nfreqs; i++) {
        float rpm;
        if (get_rpm(i, rpm)) {
            // Revolutions per second: 6000 rpm gives 100 Hz.
            freqs[filled++] = rpm * (1.0f / 60.0f);
        } else if (rpm_copy(i).last_update_us != 0) {
            // An ESC that has reported before but fell silent keeps its place with 0, so the
            // entries after it do not move up. One that never reported takes no place.
            freqs[filled++] = 0.0f;
        }
    }
    return filled;
}

// The two rpm values are read again through the getters, so their timeouts apply and an outdated
// rpm is logged as 0; the other values come from the copies made by update().
void HK_ESC_Telem::write_log(uint8_t esc_index, const RpmData &rpm, const TelemetryData &telem,
                             uint32_t now_us)
{
    float rpm_now = 0.0f;
    float raw_rpm = 0.0f;
    if (!get_rpm(esc_index, rpm_now)) {
        rpm_now = 0.0f;
    }
    if (!get_raw_rpm(esc_index, raw_rpm)) {
        raw_rpm = 0.0f;
    }
    (void)now_us;
    uint8_t buf[LOG_ESC_LEN];
    // The arguments must follow the format letter by letter, since variable arguments carry no
    // type of their own. Both temperatures stay in hundredths of a degree.
    const uint16_t len = HK_LogFormat::pack(
        buf, sizeof(buf), LOG_ESC_MSG, "QBffffcfcf", HK_HAL::micros64(), unsigned(esc_index),
        d(rpm_now), d(raw_rpm), d(telem.voltage), d(telem.current), int(telem.temperature_cdeg),
        d(telem.consumption_mah), int(telem.motor_temp_cdeg), d(rpm.error_rate));
    // The logger is not tested for null here: update() calls this only after finding one with
    // logging enabled.
    if (len != 0) {
        (void)HK::logger()->WriteBlock(buf, len);
    }
}

void HK_ESC_Telem::update()
{
    HK_Logger *logger = HK::logger();
    const bool logging = logger != nullptr && logger->logging_enabled();
    const uint32_t now_us = HK_HAL::micros();
    for (uint8_t i = 0; i < ESC_TELEM_MAX_ESCS; i++) {
        const RpmData rpm = rpm_copy(i);
        const TelemetryData telem = telem_copy(i);
        // A new time in either table is enough for a record; an ESC without news since its last
        // record adds nothing to the log.
        if (logging && (telem.last_update_ms != _last_telem_log_ms[i] ||
                        rpm.last_update_us != _last_rpm_log_us[i])) {
            write_log(i, rpm, telem, now_us);
            _last_telem_log_ms[i] = telem.last_update_ms;
            _last_rpm_log_us[i] = rpm.last_update_us;
        }
        // Has to run far more often than micros() wraps, or an outdated entry could pass for fresh
        // before its flag is cleared.
        if (now_us - rpm.last_update_us > ESC_RPM_DATA_TIMEOUT_US) {
            chSysLock();
            if (_rpm_data[i].last_update_us == rpm.last_update_us) {
                _rpm_data[i].data_valid = false; // no newer report came meanwhile
            }
            chSysUnlock();
        }
    }
}

// One ESC with fresh telemetry or a current rpm is enough to send its whole group.
bool HK_ESC_Telem::group_has_data(uint8_t first_esc, uint32_t now_ms, uint32_t now_us) const
{
    for (uint8_t slot = 0; slot < 4; slot++) {
        const uint16_t i = uint16_t(first_esc + slot);
        if (i >= ESC_TELEM_MAX_ESCS) {
            break;
        }
        if (!telem_copy(uint8_t(i)).stale(now_ms) ||
            rpm_data_within_timeout(rpm_copy(uint8_t(i)), now_us, ESC_RPM_DATA_TIMEOUT_US)) {
            return true;
        }
    }
    return false;
}

// The payload must have room for MAVLINK_PAYLOAD_LEN bytes. An outdated rpm goes out as 0, while
// the telemetry fields carry their last values whatever their age.
void HK_ESC_Telem::pack_group(uint8_t first_esc, uint32_t now_us, uint8_t *payload) const
{
    memset(payload, 0, MAVLINK_PAYLOAD_LEN);
    for (uint8_t slot = 0; slot < 4; slot++) {
        const uint16_t i = uint16_t(first_esc + slot);
        if (i >= ESC_TELEM_MAX_ESCS) {
            break; // slots beyond the last ESC stay zero
        }
        const TelemetryData t = telem_copy(uint8_t(i));
        const RpmData r = rpm_copy(uint8_t(i));
        uint16_t rpm = 0;
        if (std::fabs(r.update_rate_hz) >= RATE_EPSILON &&
            rpm_data_within_timeout(r, now_us, ESC_RPM_DATA_TIMEOUT_US)) {
            rpm = clamp_u16(interpolated_rpm(r, now_us));
        }
        // Voltage and current go out in hundredths: 12.5 V becomes 1250, and 655.35 is the most
        // that fits.
        put_u16(payload, OFS_VOLTAGE, slot, clamp_u16(t.voltage * 100.0f));
        put_u16(payload, OFS_CURRENT, slot, clamp_u16(t.current * 100.0f));
        put_u16(payload, OFS_TOTALCURRENT, slot, clamp_u16(t.consumption_mah));
        put_u16(payload, OFS_RPM, slot, rpm);
        put_u16(payload, OFS_COUNT, slot, t.count);
        payload[OFS_TEMPERATURE + slot] = mavlink_temperature(t.temperature_cdeg);
    }
}

// Sends the groups that have fresh data until the link's buffer is full. _next_group remembers
// where to go on, so a link short of space does not keep repeating the first groups.
HK_ESC_Telem::SendResult HK_ESC_Telem::send_esc_telemetry_mavlink(uint8_t mav_chan)
{
    if (!_have_data) {
        // Counts as sent, since there is nothing to retry.
        return SendResult::SENT;
    }
    int offset = _params.mavlink_offset;
    offset = offset < 0 ? 0 : (offset > 15 ? 15 : offset);
    const uint32_t now_ms = HK_HAL::millis();
    const uint32_t now_us = HK_HAL::micros();
    const mavlink_channel_t chan = mavlink_channel_t(mav_chan);
    const mavlink_status_t *status = mavlink_get_channel_status(mav_chan);
    // A signed channel adds a signature block to each frame, so it needs that much more free
    // space.
    const uint16_t overhead = uint16_t(
        MAVLINK_NUM_NON_PAYLOAD_BYTES +
        (status != nullptr && status->signing != nullptr ? MAVLINK_SIGNATURE_BLOCK_LEN : 0));
    for (uint8_t i = 0; i < MAVLINK_GROUPS; i++) {
        // Resuming at group 2 gives the order 2, 3, 0, 1.
        const uint8_t group = uint8_t((_next_group + i) % MAVLINK_GROUPS);
        // Tested before each group, so that a frame is started only when it fits whole.
        if (comm_get_txspace(chan) < overhead + MAVLINK_PAYLOAD_LEN) {
            _next_group = group;
            return SendResult::OUT_OF_SPACE;
        }
        // With the largest offset, 15, group 3 starts at ESC 15 + 4 * 3 = 27; the helpers check
        // each index against the table's end.
        const uint8_t first_esc = uint8_t(offset + 4 * group);
        if (!group_has_data(first_esc, now_ms, now_us)) {
            continue;
        }
        uint8_t payload[MAVLINK_PAYLOAD_LEN];
        pack_group(first_esc, now_us, payload);
        const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(GROUP_MSG_IDS[group]);
        if (entry != nullptr) {
            (void)_mav_finalize_message_chan_send(chan, entry->msgid, payload, entry->min_msg_len,
                                                  entry->max_msg_len, entry->crc_extra);
        }
    }
    // A full pass is done, so the next call begins at the first group.
    _next_group = 0;
    return SendResult::SENT;
}
