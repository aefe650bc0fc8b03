// GCS_MAVLINK: the telemetry senders whose data the link's neighbours
// below it hold: the board's power, outputs and RC input, the inertial
// sensors, barometers, batteries and RPM sensors. Each sender runs once
// the scheduler found room for its payload; a sender with nothing to
// report sends nothing and counts as done.

#include "gcs/GCS_MAVLINK.hpp"

#include "core/math/HK_Math.hpp"
#include "gcs/GCS.hpp"
#include "hal/AnalogIn.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCOutput.hpp"
#include "io/rc/RC_Channels.hpp"
#include "io/rssi/HK_RSSI.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/rpm/HK_RPM.hpp"

#include <cmath>
#include <cstring>

namespace {

// RSSI field value for "no RSSI source".
constexpr uint8_t RSSI_UNKNOWN = 255;
// Cell-voltage field values: largest real value and "no cell".
constexpr uint16_t CELL_MAX_MV = 65534;
constexpr uint16_t CELL_ABSENT = 65535;
// Accelerometer in milli-g: m/s^2 x 1000 / g.
constexpr float MSS_TO_MILLI_G = 1000.0f / HK_GRAVITY_MSS;
// Instances SCALED_IMU reports at most per sensor kind.
constexpr uint8_t SCALED_IMU_MAX_SENSORS = 2;

// Compass i's field in mGauss, zeros when there is no such compass.
Vector3<float> compass_field(uint8_t i)
{
    const Compass *compass = Compass::get_singleton();
    if (compass == nullptr || i >= compass->get_count()) {
        return Vector3<float>();
    }
    return compass->get_field(i);
}

// Truncates toward zero and saturates at both ends, so 12.9 gives 12 and 40000 gives 32767. The
// lowest result is -32767, not -32768.
int16_t clamp_int16(float v)
{
    // The test is negated because each comparison with NaN is false: written this way, NaN is
    // caught here and never reaches the integer conversion below, which would be undefined for it.
    if (!(v > -32767.0f)) {
        return v > 0.0f ? 32767 : -32767; // NaN reads as the low end
    }
    return v >= 32767.0f ? 32767 : int16_t(v);
}

// Current in hundredths of an ampere: 12.5 A gives 1250, and anything above 327.67 A saturates at
// 32767. An unhealthy monitor or one without a current reading gives -1.
int16_t battery_current_ca(const HK_BattMonitor &battery, uint8_t i)
{
    float current_a;
    // The order matters: current_a has no initial value and is read only once current_amps has
    // returned true.
    if (!battery.healthy(i) || !battery.current_amps(current_a, i)) {
        return -1;
    }
    return clamp_int16(current_a * 100.0f);
}

} // namespace

// Scales a level of 0..1 to 0..254, which keeps 255 free for RSSI_UNKNOWN. A level of 0.5 gives
// 127.
uint8_t GCS_MAVLINK::receiver_rssi()
{
    HK_RSSI *rssi = HK_RSSI::get_singleton();
    if (rssi == nullptr || !rssi->enabled()) {
        return RSSI_UNKNOWN;
    }
    float level = rssi->read_receiver_rssi();
    // Limited before the conversion below, since a float outside the range of uint8_t has no
    // defined result there.
    level = level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level);
    return uint8_t(level * 254.0f);
}

// A single output that is not a GPIO decides the answer. Without a servo object the answer is
// false, so send_servo_output_raw still reports the outputs.
bool GCS_MAVLINK::all_outputs_gpio()
{
    const SRV_Channels *srv = SRV_Channels::get_singleton();
    if (srv == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
        if (!srv->is_GPIO(i)) {
            return false;
        }
    }
    return true;
}

// Gives -1 when there is no monitor or no estimate. Both battery messages use it:
// send_battery_status lowers the result further to 100, while fill_sys_status_battery passes it on
// unchanged.
int8_t GCS_MAVLINK::battery_remaining_pct(uint8_t i)
{
    const HK_BattMonitor *battery = HK_BattMonitor::get_singleton();
    uint8_t pct;
    if (battery == nullptr || !battery->capacity_remaining_pct(pct, i)) {
        return -1;
    }
    // Values above 127 do not fit int8_t and could turn negative, which would read as "unknown";
    // 200 becomes 127.
    return int8_t(pct > 127 ? 127 : pct);
}

// Works in one of two ways. Without cell readings the pack voltage is spread over the ten main
// fields; with them, cells 1 to 10 go to voltages, cells 11 and 12 to voltages_ext, and all are
// then raised if the pack measures more than their sum. Everything is in mV except pack_v, which
// is in volts.
void GCS_MAVLINK::fill_battery_cells(float pack_v, const uint16_t *cells, uint8_t num_cells,
                                     uint16_t voltages[10], uint16_t voltages_ext[4])
{
    // In the extension fields "no cell" is 0, not CELL_ABSENT. Clearing all four here covers the
    // early return below and the last two fields, which no later step fills.
    memset(voltages_ext, 0, 4 * sizeof(uint16_t));
    if (cells == nullptr) {
        // The pack alone: in pieces of at most CELL_MAX_MV, then "absent".
        float left_mv = pack_v * 1000.0f;
        // A 70 V pack gives 65534, then 4466, then CELL_ABSENT in the remaining eight fields. A
        // pack voltage of zero or below marks all ten absent.
        for (uint8_t i = 0; i < 10; i++) {
            if (left_mv > 0.0f) {
                const float piece = left_mv > float(CELL_MAX_MV) ? float(CELL_MAX_MV) : left_mv;
                voltages[i] = uint16_t(lroundf(piece));
                left_mv -= piece;
            } else {
                voltages[i] = CELL_ABSENT;
            }
        }
        return;
    }
    for (uint8_t i = 0; i < 10; i++) {
        voltages[i] = i < num_cells ? cells[i] : CELL_ABSENT;
    }
    for (uint8_t i = 10; i < 12; i++) {
        voltages_ext[i - 10] = i < num_cells ? cells[i] : 0;
    }
    // A pack above the cells' sum (cells the monitor cannot read) shares
    // the difference evenly over the cells it reports.
    uint32_t sum_mv = 0;
    uint8_t valid = 0;
    // Counts cells by the same range test that raise applies, so the difference is divided by
    // exactly the number of cells that will receive a share. The markers 0 and CELL_ABSENT are
    // left out of both.
    for (uint8_t i = 0; i < num_cells && i < 12; i++) {
        if (cells[i] >= 1 && cells[i] <= CELL_MAX_MV) {
            sum_mv += cells[i];
            valid++;
        }
    }
    const float pack_mv = pack_v * 1000.0f;
    // The first test guards the division below. The second is negated so that a NaN pack voltage
    // also leaves the cells as read.
    if (valid == 0 || !(pack_mv > float(sum_mv))) {
        return;
    }
    // With a 16 V pack and three cells of 4000 mV, the sum is 12000, the difference 4000 and the
    // share 1333.3, so each cell is reported as 5333.
    const float share_mv = (pack_mv - float(sum_mv)) / float(valid);
    auto raise = [share_mv](uint16_t &cell) {
        if (cell >= 1 && cell <= CELL_MAX_MV) {
            const float v = float(cell) + share_mv;
            // The cap keeps a raised cell from reaching 65535, which would turn a real reading
            // into "no cell".
            cell = v >= float(CELL_MAX_MV) ? CELL_MAX_MV : uint16_t(v);
        }
    };
    // Fields still at 0 fall outside raise's range and stay "no cell".
    for (uint8_t i = 0; i < 4; i++) {
        raise(voltages_ext[i]);
    }
    for (uint8_t i = 0; i < 10; i++) {
        raise(voltages[i]);
    }
}

// Sends at most one battery per call and takes turns through _last_battery_status_idx. False means
// only that there was no room for the message; having no battery at all counts as done.
bool GCS_MAVLINK::send_battery_status()
{
    const HK_BattMonitor *battery = HK_BattMonitor::get_singleton();
    if (battery == nullptr) {
        return true;
    }
    // Starts after the battery sent last and ends on that battery itself, so a lone battery is
    // sent on each call. If MAX_INSTANCES were 4 and the last index 2, the order would be 3, 0, 1,
    // 2.
    for (uint8_t n = 1; n <= HK_BattMonitor::MAX_INSTANCES; n++) {
        const uint8_t i = uint8_t((_last_battery_status_idx + n) % HK_BattMonitor::MAX_INSTANCES);
        if (battery->backend(i) == nullptr) {
            continue;
        }
        // Returning before the index moves means the next call tries the same battery again
        // instead of skipping it.
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_BATTERY_STATUS_LEN) {
            return false;
        }
        send_battery_status(*battery, i);
        _last_battery_status_idx = i;
        return true;
    }
    return true;
}

void GCS_MAVLINK::send_battery_status(const HK_BattMonitor &battery, uint8_t i) const
{
    mavlink_battery_status_t m = {};
    m.id = i;
    float temp_c;
    // INT16_MAX stands for "no temperature"; a reading of 25.5 degrees is sent as 2550.
    m.temperature = battery.get_temperature(temp_c, i) ? clamp_int16(temp_c * 100.0f) : INT16_MAX;
    fill_battery_cells(battery.voltage(i),
                       battery.has_cell_voltages(i) ? battery.get_cell_voltages(i) : nullptr,
                       HK_BattMonitor::MAX_CELLS, m.voltages, m.voltages_ext);
    m.current_battery = battery_current_ca(battery, i);
    float mah, wh;
    m.current_consumed = battery.consumed_mah(mah, i) ? int32_t(mah) : -1;
    // One Wh is 3600 J, or 36 hJ, so 10 Wh is sent as 360.
    m.energy_consumed = battery.consumed_wh(wh, i) ? int32_t(wh * 36.0f) : -1; // Wh -> hJ
    const int8_t pct = battery_remaining_pct(i);
    // Only the upper end is limited here, so the -1 for "unknown" passes through.
    m.battery_remaining = pct > 100 ? 100 : pct;
    uint32_t remaining_s = 0;
    // Zero stands for "no estimate", unlike the consumed fields above, which use -1.
    m.time_remaining = battery.time_remaining(remaining_s, i) ? int32_t(remaining_s) : 0;
    m.charge_state = battery.get_mavlink_charge_state(i);
    m.fault_bitmask = battery.get_mavlink_fault_bitmask(i);
    (void)mavlink_msg_battery_status_send_struct(_chan, &m);
}

// Reports battery 0 only. The "no battery" values are written first, so the early return leaves
// the three fields filled whatever the caller had in them.
void GCS_MAVLINK::fill_sys_status_battery(mavlink_sys_status_t &m)
{
    m.voltage_battery = 0;
    m.current_battery = -1;
    m.battery_remaining = -1;
    const HK_BattMonitor *battery = HK_BattMonitor::get_singleton();
    if (battery == nullptr || battery->num_instances() == 0) {
        return;
    }
    // Volts to mV, rounded to the nearest: 12.6 V is sent as 12600.
    m.voltage_battery = uint16_t(lroundf(battery->gcs_voltage(0) * 1000.0f));
    m.current_battery = battery_current_ca(*battery, 0);
    m.battery_remaining = battery_remaining_pct(0);
}

// Both voltages go out in mV, rounded. Without an analog input driver nothing is sent.
void GCS_MAVLINK::send_power_status() const
{
    if (hal.analogin == nullptr) {
        return;
    }
    (void)mavlink_msg_power_status_send(
        _chan, uint16_t(lroundf(hal.analogin->board_voltage() * 1000.0f)),
        uint16_t(lroundf(hal.analogin->servorail_voltage() * 1000.0f)),
        hal.analogin->power_status_flags());
}

void GCS_MAVLINK::send_servo_output_raw() const
{
    if (hal.rcout == nullptr || all_outputs_gpio()) {
        return; // pins, not outputs: nothing a servo display could show
    }
    uint16_t values[16];
    hal.rcout->read_last_sent(values, 16);
    // The loop takes references, so each 65535 is replaced by 0 in the array itself before the
    // values are copied into the message.
    for (uint16_t &v : values) {
        if (v == UINT16_MAX) {
            v = 0;
        }
    }
    mavlink_servo_output_raw_t m = {};
    // The field holds 32 bits, so this time wraps about every 71.6 minutes.
    m.time_usec = uint32_t(HK_HAL::micros64());
    m.port = 0;
    // The message has a separate member per output; this table lets a loop fill them. Its order is
    // the output order, so an entry out of place would report one output as another.
    uint16_t *fields[16] = {&m.servo1_raw,  &m.servo2_raw,  &m.servo3_raw,  &m.servo4_raw,
                            &m.servo5_raw,  &m.servo6_raw,  &m.servo7_raw,  &m.servo8_raw,
                            &m.servo9_raw,  &m.servo10_raw, &m.servo11_raw, &m.servo12_raw,
                            &m.servo13_raw, &m.servo14_raw, &m.servo15_raw, &m.servo16_raw};
    for (uint8_t i = 0; i < 16; i++) {
        *fields[i] = values[i];
    }
    (void)mavlink_msg_servo_output_raw_send_struct(_chan, &m);
}

void GCS_MAVLINK::send_rc_channels() const
{
    RC_Channels *rc = RC_Channels::get_singleton();
    if (rc == nullptr) {
        return;
    }
    // Starts at zero so that a channel get_radio_in does not fill is sent as 0; the call's result
    // is not needed for that.
    uint16_t values[18] = {};
    (void)rc->get_radio_in(values, 18);
    mavlink_rc_channels_t m = {};
    m.time_boot_ms = HK_HAL::millis();
    m.chancount = rc->get_valid_channel_count();
    uint16_t *fields[18] = {
        &m.chan1_raw,  &m.chan2_raw,  &m.chan3_raw,  &m.chan4_raw,  &m.chan5_raw,  &m.chan6_raw,
        &m.chan7_raw,  &m.chan8_raw,  &m.chan9_raw,  &m.chan10_raw, &m.chan11_raw, &m.chan12_raw,
        &m.chan13_raw, &m.chan14_raw, &m.chan15_raw, &m.chan16_raw, &m.chan17_raw, &m.chan18_raw};
    for (uint8_t i = 0; i < 18; i++) {
        *fields[i] = values[i];
    }
    m.rssi = receiver_rssi();
    (void)mavlink_msg_rc_channels_send_struct(_chan, &m);
}

// Sends the first eight channels, and only while the link is sending MAVLink 1. On other links it
// returns without sending.
void GCS_MAVLINK::send_rc_channels_raw() const
{
    RC_Channels *rc = RC_Channels::get_singleton();
    if (rc == nullptr || !sending_mavlink1()) {
        return;
    }
    uint16_t v[8] = {};
    (void)rc->get_radio_in(v, 8);
    (void)mavlink_msg_rc_channels_raw_send(_chan, HK_HAL::millis(), 0, v[0], v[1], v[2], v[3], v[4],
                                           v[5], v[6], v[7], receiver_rssi());
}

void GCS_MAVLINK::send_raw_imu() const
{
    const HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    // Gives up only when both kinds of sensor are missing; one accelerometer or one gyro is enough
    // to send.
    if (ins == nullptr || (ins->get_accel_count() == 0 && ins->get_gyro_count() == 0)) {
        return;
    }
    const Vector3f &accel = ins->get_accel();
    const Vector3f &gyro = ins->get_gyro();
    mavlink_raw_imu_t m = {};
    m.time_usec = HK_HAL::micros64();
    // Acceleration is sent in milli-g, so one g reads about 1000. The rates below are multiplied
    // by 1000, so 0.5 is sent as 500, and clamp_int16 saturates whatever does not fit.
    m.xacc = clamp_int16(accel.x * MSS_TO_MILLI_G);
    m.yacc = clamp_int16(accel.y * MSS_TO_MILLI_G);
    m.zacc = clamp_int16(accel.z * MSS_TO_MILLI_G);
    m.xgyro = clamp_int16(gyro.x * 1000.0f);
    m.ygyro = clamp_int16(gyro.y * 1000.0f);
    m.zgyro = clamp_int16(gyro.z * 1000.0f);
    // The first compass's field (mGauss); zeros without a compass.
    const Vector3<float> field = compass_field(0);
    m.xmag = clamp_int16(field.x);
    m.ymag = clamp_int16(field.y);
    m.zmag = clamp_int16(field.z);
    m.id = 0;
    // Comes from the primary accelerometer, in hundredths of a degree.
    m.temperature = clamp_int16(ins->get_temperature(ins->get_primary_accel()) * 100.0f);
    (void)mavlink_msg_raw_imu_send_struct(_chan, &m);
}

// The instance selects both the sensors to read and the message to send. Accelerometers and gyros
// are limited to the first two, so instance 2 is sent only when there is a third compass, and then
// with compass data alone.
void GCS_MAVLINK::send_scaled_imu(uint8_t instance) const
{
    const HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    if (ins == nullptr) {
        return;
    }
    const uint8_t accels = ins->get_accel_count() < SCALED_IMU_MAX_SENSORS ? ins->get_accel_count()
                                                                           : SCALED_IMU_MAX_SENSORS;
    const uint8_t gyros = ins->get_gyro_count() < SCALED_IMU_MAX_SENSORS ? ins->get_gyro_count()
                                                                         : SCALED_IMU_MAX_SENSORS;
    const bool have_accel = instance < accels;
    const bool have_gyro = instance < gyros;
    const Compass *compass = Compass::get_singleton();
    const bool have_mag = compass != nullptr && instance < compass->get_count();
    // One sensor of any kind is enough to send; the fields of the missing kinds stay at the zeros
    // set below.
    if (!have_accel && !have_gyro && !have_mag) {
        return;
    }
    mavlink_scaled_imu_t m = {};
    m.time_boot_ms = HK_HAL::millis();
    if (have_accel) {
        const Vector3f &a = ins->get_accel(instance);
        m.xacc = clamp_int16(a.x * MSS_TO_MILLI_G);
        m.yacc = clamp_int16(a.y * MSS_TO_MILLI_G);
        m.zacc = clamp_int16(a.z * MSS_TO_MILLI_G);
        // Belongs to the accelerometer, so an instance without one reports 0 here.
        m.temperature = clamp_int16(ins->get_temperature(instance) * 100.0f);
    }
    if (have_gyro) {
        const Vector3f &g = ins->get_gyro(instance);
        m.xgyro = clamp_int16(g.x * 1000.0f);
        m.ygyro = clamp_int16(g.y * 1000.0f);
        m.zgyro = clamp_int16(g.z * 1000.0f);
    }
    if (have_mag) {
        const Vector3<float> field = compass_field(instance);
        m.xmag = clamp_int16(field.x);
        m.ymag = clamp_int16(field.y);
        m.zmag = clamp_int16(field.z);
    }
    // The three messages share one layout.
    switch (instance) {
    case 0:
        (void)mavlink_msg_scaled_imu_send_struct(_chan, &m);
        break;
    case 1: {
        mavlink_scaled_imu2_t m2;
        // The copy below is bytewise, so the build must stop if the sizes ever differ. Only the
        // size is compared; the order of the fields is not.
        static_assert(sizeof(m2) == sizeof(m), "SCALED_IMU2 has SCALED_IMU's layout");
        memcpy(&m2, &m, sizeof(m2));
        (void)mavlink_msg_scaled_imu2_send_struct(_chan, &m2);
        break;
    }
    // Takes every instance from 2 up.
    default: {
        mavlink_scaled_imu3_t m3;
        static_assert(sizeof(m3) == sizeof(m), "SCALED_IMU3 has SCALED_IMU's layout");
        memcpy(&m3, &m, sizeof(m3));
        (void)mavlink_msg_scaled_imu3_send_struct(_chan, &m3);
        break;
    }
    }
}

// Sends barometer 0, 1 or 2 in the message of its own number, with both differential pressure
// fields at 0.
void GCS_MAVLINK::send_scaled_pressure(uint8_t instance) const
{
    const HK_Baro *baro = HK_Baro::get_singleton();
    // No airspeed front end: only the barometer's half.
    if (baro == nullptr || instance >= baro->num_instances()) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    // Pascal to hPa: 101325 Pa is sent as 1013.25.
    const float press_hpa = baro->get_pressure(instance) * 0.01f;
    const int16_t temp_cdeg = clamp_int16(baro->get_temperature(instance) * 100.0f);
    switch (instance) {
    case 0:
        (void)mavlink_msg_scaled_pressure_send(_chan, now_ms, press_hpa, 0.0f, temp_cdeg, 0);
        break;
    case 1:
        (void)mavlink_msg_scaled_pressure2_send(_chan, now_ms, press_hpa, 0.0f, temp_cdeg, 0);
        break;
    default:
        (void)mavlink_msg_scaled_pressure3_send(_chan, now_ms, press_hpa, 0.0f, temp_cdeg, 0);
        break;
    }
}

void GCS_MAVLINK::send_vibration() const
{
    const HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    if (ins == nullptr || ins->get_accel_count() == 0) {
        return;
    }
    // The vibration levels come from the primary accelerometer alone, while the clip counts below
    // are for accelerometers 0, 1 and 2, whichever is primary.
    const Vector3f v = ins->get_vibration_levels(ins->get_primary_accel());
    (void)mavlink_msg_vibration_send(_chan, HK_HAL::micros64(), v.x, v.y, v.z,
                                     ins->get_accel_clip_count(0), ins->get_accel_clip_count(1),
                                     ins->get_accel_clip_count(2));
}

// Sends both values as soon as one of the two sensors is enabled; a sensor without a reading is
// sent as -1.
void GCS_MAVLINK::send_rpm() const
{
    const HK_RPM *rpm = HK_RPM::get_singleton();
    if (rpm == nullptr || (!rpm->enabled(0) && !rpm->enabled(1))) {
        return;
    }
    float rpm0 = -1.0f;
    float rpm1 = -1.0f;
    // On failure the value is set to -1 again, so the result does not depend on what get_rpm left
    // in the variable.
    if (!rpm->get_rpm(0, rpm0)) {
        rpm0 = -1.0f;
    }
    if (!rpm->get_rpm(1, rpm1)) {
        rpm1 = -1.0f;
    }
    (void)mavlink_msg_rpm_send(_chan, rpm0, rpm1);
}
