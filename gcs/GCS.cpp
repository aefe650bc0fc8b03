/*
 * Runs the telemetry front end: it creates one MAVLink link per serial port, drives their receive
 * and send work, and broadcasts texts, parameter values and button changes to them. init() must
 * run before the links are used, because it makes the semaphores and installs this object as the
 * MAVLink channel I/O and as the sink for texts and parameter changes. A status text is formatted
 * into a shared buffer, cut into chunks and queued with a bit mask of channels; each link clears
 * its bit as it sends, and an entry with no bits left is removed. Outgoing bytes pass through
 * send_lock(), send_buffer() and send_unlock(), which drop a whole frame that does not fit. The
 * sensor words are shared members, rebuilt from zero on each request.
 */
#include "gcs/GCS.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "gcs/frsky/HK_Frsky_Telem.hpp"
#include "gcs/rctelem/HK_GHST_Telem.hpp"
#include "gcs/rctelem/HK_RCTelemetryVehicleState.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"

#include <cstring>
#include <new>

GCS *GCS::_singleton = nullptr;
// Shared by all long texts, so that chunks of different texts carry different ids; 0 is kept for
// texts that fit in one chunk.
uint16_t GCS::_statustext_last_id = 0;

namespace {

// Gives null when the board has no utility object, so users of these semaphores have to allow for
// a missing one, as send_lock() does.
HK_HAL::Semaphore *make_semaphore()
{
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

} // namespace

// Null until a front end has been constructed; code that may run earlier should use this form
// rather than gcs().
GCS *gcs_ptr()
{
    return GCS::get_singleton();
}
GCS &gcs()
{
    // Dereferences without a check, so a front end must already exist.
    return *GCS::get_singleton();
}

GCS::GCS()
{
    // The first instance keeps the role; a later one leaves the pointer alone, and the destructor
    // then leaves the global hooks alone too.
    if (_singleton == nullptr) {
        _singleton = this;
    }
}

GCS::~GCS()
{
    // Only tests end a front end; by then no FrSky thread runs.
    delete _frsky;
    _frsky = nullptr;
    free_missionitemprotocols();
    if (_singleton == this) {
        GCS_MAVLINK::routing.set_channels(nullptr);
    }
    // These hooks lead back to the registered front end, so they are cleared only when that one
    // goes. A second instance being destroyed leaves them in place.
    if (_singleton == this) {
        _singleton = nullptr;
        mavlink_set_channel_io(nullptr);
        HK_HAL::StatusTextSink::set(nullptr);
        HK_Param::set_value_sink(nullptr);
        if (HK_RTC *clock = HK::rtc()) {
            clock->set_signing_hook(nullptr);
        }
    }
}

void GCS::init()
{
    mavlink_system.sysid = sysid_this_mav();
    // The autopilot is component 1 of its system.
    mavlink_system.compid = 1;
    // Routes learned under an earlier front end (tests) are forgotten.
    GCS_MAVLINK::routing.reset();
    GCS_MAVLINK::routing.set_channels(&_routing_channels);
    // The null checks here and below let init() run again without replacing a semaphore that may
    // be in use.
    if (_statustext_sem == nullptr) {
        _statustext_sem = make_semaphore();
    }
    if (_passthru.sem == nullptr) {
        _passthru.sem = make_semaphore();
    }
    for (uint8_t i = 0; i < MAX_LINKS; i++) {
        if (_chan_locks[i] == nullptr) {
            _chan_locks[i] = make_semaphore();
        }
    }
    // Comes after the channel locks are made, because send_lock() goes ahead without locking when
    // a channel's semaphore is null.
    mavlink_set_channel_io(this);
    HK_HAL::StatusTextSink::set(statustext_sink);
    HK_Param::set_value_sink(param_value_sink);
    if (HK_RTC *clock = HK::rtc()) {
        clock->set_signing_hook(GCS_MAVLINK::update_signing_timestamp);
    }
}

void GCS::statustext_sink(uint8_t severity, const char *text)
{
    if (_singleton != nullptr) {
        // The text goes in as an argument to "%s", so a percent sign inside it is printed and not
        // read as a format.
        _singleton->send_text(severity, "%s", text);
    }
}

void GCS::param_value_sink(const char *name, hk_var_type type, float value)
{
    if (_singleton != nullptr) {
        _singleton->send_parameter_value(name, type, value);
    }
}

// ---- links

void GCS::create_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, HK_HAL::UARTDriver &uart)
{
    // The count is also the number of the next link, so it must stay below MAX_LINKS to be a valid
    // channel index.
    if (_num_gcs >= MAX_LINKS) {
        return;
    }
    GCS_MAVLINK *link = new_gcs_mavlink_backend(params, uart);
    if (link == nullptr) {
        return;
    }
    // The count rises only after init() succeeds. A link that fails is deleted and its number goes
    // to the next one: if the console fails, the port found for instance 1 becomes link 0 but
    // still uses chan_parameters[1].
    if (!link->init(_num_gcs)) {
        delete link;
        return;
    }
    _num_gcs++;
}

void GCS::setup_console()
{
    HK_SerialManager *serial = HK::serialmanager();
    if (serial == nullptr) {
        return;
    }
    HK_HAL::UARTDriver *uart = serial->find_serial(HK_SerialManager::SerialProtocol_MAVLink, 0);
    if (uart == nullptr) {
        return;
    }
    create_gcs_mavlink_backend(chan_parameters[0], *uart);
}

void GCS::setup_uarts()
{
    HK_SerialManager *serial = HK::serialmanager();
    if (serial == nullptr) {
        return;
    }
    // Instance 0 belongs to setup_console(), so the search starts at 1. It ends at the first
    // instance without a port, so later instances are not looked at.
    for (uint8_t i = 1; i < MAX_LINKS; i++) {
        HK_HAL::UARTDriver *uart = serial->find_serial(HK_SerialManager::SerialProtocol_MAVLink, i);
        if (uart == nullptr) {
            break;
        }
        create_gcs_mavlink_backend(chan_parameters[i], *uart);
    }
    // The RC-link telemetry reads the vehicle through the front ends; the
    // GHST object is made by the receiver's first frame while disarmed,
    // the FrSky front end here, once.
    static HK_RCTelemetryVehicleState rc_telemetry_state;
    // The state object is static because the pointer given here and the reference given to the
    // FrSky front end are used after this function returns.
    HK_GHST_Telem::install(&rc_telemetry_state);
    if (_frsky == nullptr) {
        // When memory runs out this yields null and the rest carries on without FrSky;
        // send_textv() checks the pointer before queueing a text there.
        _frsky = new (std::nothrow) HK_Frsky_Telem(frsky_parameters, rc_telemetry_state);
        if (_frsky != nullptr && !_frsky->init(false)) {
            // No FrSky port: an FPort receiver may carry the passthrough.
            _frsky->install_external();
        }
    }
}

void GCS::update_receive()
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        if (GCS_MAVLINK *c = chan(i)) {
            c->update_receive(RECEIVE_BUDGET_PER_LINK_US);
        }
    }
    update_passthru();
}

void GCS::update_send()
{
    // From now on send_textv() picks channels by their activity instead of addressing each link
    // that was created.
    _update_send_has_been_called = true;
    create_missionitemprotocols();
    update_missionitemprotocols();
    // The starting link moves on by one each call so that the same link is not always served
    // first. With three links and a start of 1 the order is 1, 2, 0, and the next call starts at
    // 2.
    for (uint8_t i = _first_backend_to_send; i < _num_gcs; i++) {
        if (GCS_MAVLINK *c = chan(i)) {
            c->update_send();
        }
    }
    for (uint8_t i = 0; i < _first_backend_to_send && i < _num_gcs; i++) {
        if (GCS_MAVLINK *c = chan(i)) {
            c->update_send();
        }
    }
    // Has to come before the start index moves, so texts go out in the same link order as the
    // messages above.
    service_statustext();
    _first_backend_to_send++;
    // Also covers having no links: the index becomes 1, which is not below 0, and returns to 0.
    if (_first_backend_to_send >= _num_gcs) {
        _first_backend_to_send = 0;
    }
}

bool GCS::out_of_time() const
{
    // Inside a delay callback the loop's remaining time is not consulted, so sending may go on.
    // The same answer is given when there is no scheduler to ask.
    if (hal.scheduler != nullptr && hal.scheduler->in_delay_callback()) {
        return false;
    }
    const HK_Scheduler *sched = HK::scheduler();
    if (sched == nullptr) {
        return false;
    }
    return sched->time_available_usec() < min_loop_time_remaining_for_message_send_us();
}

// ---- texts

void GCS::send_text(uint8_t severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    send_textv(severity, fmt, ap);
    va_end(ap);
}

void GCS::send_textv(uint8_t severity, const char *fmt, va_list arg_list)
{
    // All eight bits set means no channel is excluded by the destination mask.
    send_textv(severity, fmt, arg_list, 0xFF);
}

uint8_t GCS::statustext_send_channel_mask() const
{
    // A private channel is left out even if it is active or streaming. With active 0b0011,
    // streaming 0b0100 and private 0b0010 the result is 0b0101.
    return uint8_t((mavlink_active | GCS_MAVLINK::chan_is_streaming) & ~mavlink_private);
}

void GCS::send_textv(uint8_t severity, const char *fmt, va_list arg_list, uint8_t dest_bitmask)
{
    // A local copy of the start of the text, because _text_buffer may be overwritten by another
    // caller once the semaphore is released and the logger is called after that. The zero fill
    // terminates it.
    char first_chunk[STATUSTEXT_CHUNK_LEN + 1] = {};
    {
        // Covers both the shared text buffer and the queue, so formatting and queueing of one text
        // cannot mix with another's.
        WITH_SEMAPHORE(_statustext_sem);
        (void)HK_HAL::Util::vsnprintf(_text_buffer, sizeof(_text_buffer), fmt, arg_list);
        for (size_t i = 0; i < STATUSTEXT_CHUNK_LEN && _text_buffer[i] != '\0'; i++) {
            first_chunk[i] = _text_buffer[i];
        }
        if (_text_echo != nullptr) {
            _text_echo(severity, _text_buffer);
        }
        if (_frsky != nullptr) {
            _frsky->queue_text(severity, _text_buffer);
        }

        uint8_t mask;
        // Before the first update_send() the activity masks are not relied on, so each created
        // link is addressed: three links give (1 << 3) - 1 = 0b0111.
        if (!_update_send_has_been_called) {
            mask = uint8_t((1U << _num_gcs) - 1U);
        } else {
            mask = statustext_send_channel_mask();
        }
        mask &= dest_bitmask;
        // With no channel to send to, nothing is queued; the echo, FrSky and the log still get the
        // text.
        if (mask != 0) {
            queue_chunks(severity, _text_buffer, mask);
        }
    }
    HK_Logger *logger = HK::logger();
    if (logger != nullptr) {
        logger->Write_Message(first_chunk);
    }
    // During start-up the text is sent at once instead of waiting for update_send(). This stays
    // outside the block above because service_statustext() takes the same semaphore.
    if (!vehicle_initialised()) {
        service_statustext();
    }
}

// The caller must hold _statustext_sem. A text of up to 50 characters makes one entry with id 0;
// one of 120 makes entries of 50, 50 and 20 with a common id and sequence numbers 0, 1 and 2.
void GCS::queue_chunks(uint8_t severity, const char *text, uint8_t mask)
{
    const size_t len = strlen(text);
    uint16_t id = 0;
    if (len > STATUSTEXT_CHUNK_LEN) {
        _statustext_last_id++;
        // When the 16-bit counter wraps it skips 0, since 0 marks a text that is not split.
        if (_statustext_last_id == 0) {
            _statustext_last_id = 1;
        }
        id = _statustext_last_id;
    }
    const uint16_t now16 = HK_HAL::millis16();
    size_t pos = 0;
    for (uint8_t seq = 0; seq < STATUSTEXT_MAX_CHUNKS; seq++) {
        // The last chunk keeps a byte free, so a text is never longer than
        // six full chunks and one of 49.
        const size_t room =
            seq == STATUSTEXT_MAX_CHUNKS - 1 ? STATUSTEXT_CHUNK_LEN - 1 : STATUSTEXT_CHUNK_LEN;
        const size_t left = len > pos ? len - pos : 0;
        const size_t n = left < room ? left : room;
        // A full queue gives up its oldest entry, even if some channel has not sent it yet, so
        // that the new chunk has room.
        if (_statustext_count == STATUSTEXT_QUEUE_LEN) {
            remove_statustext(0);
        }
        statustext_t &e = _statustext[_statustext_count++];
        // The zero fill pads a short chunk. A full chunk takes all 50 characters with no
        // terminator, which is why statustext_send_entry() copies the text into a longer array.
        memset(&e, 0, sizeof(e));
        e.severity = severity;
        memcpy(e.text, text + pos, n);
        e.id = id;
        e.chunk_seq = seq;
        e.entry_created_ms = now16;
        e.bitmask = mask;
        pos += n;
        // A chunk that is not full ends a split text. One of exactly 100 characters therefore gets
        // a third, empty chunk after two full ones, while an unsplit text stops after its single
        // entry.
        if (n < STATUSTEXT_CHUNK_LEN || id == 0) {
            break;
        }
    }
}

void GCS::remove_statustext(uint8_t i)
{
    if (i >= _statustext_count) {
        return;
    }
    // Closes the gap and keeps the order, so entry 0 stays the oldest, as queue_chunks() and
    // prune_statustext() expect. Removing the last entry moves zero bytes.
    memmove(&_statustext[i], &_statustext[i + 1],
            sizeof(statustext_t) * (_statustext_count - i - 1U));
    _statustext_count--;
}

void GCS::prune_statustext()
{
    const uint32_t now_ms = HK_HAL::millis();
    // Unsigned subtraction keeps the elapsed time right when the millisecond clock wraps.
    if (now_ms - _statustext_last_prune_ms < STATUSTEXT_PRUNE_PERIOD_MS) {
        return;
    }
    _statustext_last_prune_ms = now_ms;
    const uint16_t now16 = uint16_t(now_ms);
    // Entries are in order of creation, so the loop can stop at the first one young enough. Ages
    // are taken in 16 bits to survive the wrap: created at 65500 and checked at 100 gives 136 ms.
    while (_statustext_count > 0 &&
           uint16_t(now16 - _statustext[0].entry_created_ms) > STATUSTEXT_PRUNE_AGE_MS) {
        remove_statustext(0);
    }
}

void GCS::service_statustext()
{
    WITH_SEMAPHORE(_statustext_sem);
    if (_statustext_count == 0) {
        return;
    }
    for (uint8_t n = 0; n < _num_gcs; n++) {
        // Starts with the link whose turn it is and wraps round. With no links the loop body never
        // runs, so the remainder is never taken by zero.
        const uint8_t i = uint8_t((_first_backend_to_send + n) % _num_gcs);
        if (GCS_MAVLINK *c = chan(i)) {
            c->service_statustext();
        }
    }
    // Pruning follows the send attempts, so an old entry gets one more chance before it is
    // dropped.
    prune_statustext();
}

// Returns true when entry i is still in the queue and the caller should go on to i + 1. False
// means i is past the end or the entry was removed, in which case the following entry has moved
// into position i.
bool GCS::statustext_send_entry(uint8_t chan_num, uint8_t i)
{
    // Called by a link with its channel's send lock held for this entry.
    if (i >= _statustext_count) {
        return false;
    }
    statustext_t &e = _statustext[i];
    const uint8_t bit = uint8_t(1U << chan_num);
    // A clear bit means this channel was not addressed or has already had the chunk.
    if ((e.bitmask & bit) == 0) {
        return true;
    }
    char text[STATUSTEXT_CHUNK_LEN + 1] = {};
    memcpy(text, e.text, STATUSTEXT_CHUNK_LEN);
    (void)mavlink_msg_statustext_send(mavlink_channel_t(chan_num), e.severity, text, e.id,
                                      e.chunk_seq);
    // The last channel to clear its bit frees the entry: a mask of 0b101 becomes 0b100 after
    // channel 0 and is removed after channel 2.
    e.bitmask &= uint8_t(~bit);
    if (e.bitmask == 0) {
        remove_statustext(i);
        return false;
    }
    return true;
}

// ---- sensor words

void GCS::update_sensor_words_of_front_ends()
{
    uint32_t &present = control_sensors_present;
    uint32_t &enabled = control_sensors_enabled;
    uint32_t &health = control_sensors_health;
    // Each front end only when it exists (a board under test may lack any).
    const HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    present |= MAV_SYS_STATUS_AHRS;
    if (const HK_AHRS *ahrs = HK_AHRS::get_singleton()) {
        if (ahrs->initialised()) {
            enabled |= MAV_SYS_STATUS_AHRS;
            // A board without an inertial front end or without accelerometers counts as calibrated
            // here, so the missing sensor does not hold back the attitude health bit.
            const bool calibrated =
                ins == nullptr || ins->get_accel_count() == 0 || ins->accel_calibrated_ok_all();
            if (ahrs->healthy() && calibrated) {
                health |= MAV_SYS_STATUS_AHRS;
            }
        }
    }
    const Compass *compass = Compass::get_singleton();
    if (compass != nullptr && compass->available()) {
        present |= MAV_SYS_STATUS_SENSOR_3D_MAG;
        enabled |= MAV_SYS_STATUS_SENSOR_3D_MAG;
        if (compass->healthy()) {
            health |= MAV_SYS_STATUS_SENSOR_3D_MAG;
        }
    }
    const HK_Baro *baro = HK_Baro::get_singleton();
    if (baro != nullptr && baro->num_instances() > 0) {
        present |= MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE;
        enabled |= MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE;
        if (baro->all_healthy()) {
            health |= MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE;
        }
    }
    const HK_GPS *gps = HK_GPS::get_singleton();
    if (gps != nullptr && gps->status() > HK_GPS::NO_GPS) {
        present |= MAV_SYS_STATUS_SENSOR_GPS;
        enabled |= MAV_SYS_STATUS_SENSOR_GPS;
        // Being healthy is not enough: the fix must also reach the minimum status the vehicle asks
        // for.
        if (gps->is_healthy() && uint8_t(gps->status()) >= min_status_for_gps_healthy()) {
            health |= MAV_SYS_STATUS_SENSOR_GPS;
        }
    }
    present |= MAV_SYS_STATUS_SENSOR_BATTERY;
    if (const HK_BattMonitor *battery = HK::battery()) {
        if (battery->num_instances() > 0) {
            enabled |= MAV_SYS_STATUS_SENSOR_BATTERY;
        }
        // A battery that has triggered a failsafe loses its health bit even while its monitor
        // still reads well.
        if (battery->healthy() && !battery->has_failsafed()) {
            health |= MAV_SYS_STATUS_SENSOR_BATTERY;
        }
    }
    const uint32_t inertial = MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_ACCEL;
    present |= inertial;
    // During calibration the gyro and accelerometer bits stay present but are neither enabled nor
    // healthy.
    if (ins != nullptr && !ins->calibrating()) {
        enabled |= inertial;
        if (ins->get_accel_health_all()) {
            health |= MAV_SYS_STATUS_SENSOR_3D_ACCEL;
        }
        if (ins->get_gyro_health_all() && ins->gyro_calibrated_ok_all()) {
            health |= MAV_SYS_STATUS_SENSOR_3D_GYRO;
        }
    }
    if (const HK_Airspeed *airspeed = HK::airspeed()) {
        if (airspeed->enabled()) {
            present |= MAV_SYS_STATUS_SENSOR_DIFFERENTIAL_PRESSURE;
            if (airspeed->use()) {
                enabled |= MAV_SYS_STATUS_SENSOR_DIFFERENTIAL_PRESSURE;
            }
            // A sensor that is fitted but not used for flight needs only all_healthy(); once it is
            // in use, healthy() must hold as well.
            if (airspeed->all_healthy() && (!airspeed->use() || airspeed->healthy())) {
                health |= MAV_SYS_STATUS_SENSOR_DIFFERENTIAL_PRESSURE;
            }
        }
    }
}

void GCS::get_sensor_status_flags(uint32_t &present, uint32_t &enabled, uint32_t &healthy)
{
    // The words are members that the steps below only add bits to, so they are cleared first to
    // keep the last call's bits out.
    control_sensors_present = 0;
    control_sensors_enabled = 0;
    control_sensors_health = 0;
    // Motor outputs: enabled unless the safety switch holds them safe.
    control_sensors_present |= MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS;
    // A board without a utility object has no safety switch to ask, and its outputs count as
    // enabled.
    if (hal.util == nullptr || hal.util->safety_switch_state() != HK_HAL::Util::SAFETY_DISARMED) {
        control_sensors_enabled |= MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS;
    }
    control_sensors_health |= MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS;
    update_sensor_words_of_front_ends();
    const HK_Logger *logger = HK::logger();
    if (logger != nullptr && logger->logging_present()) {
        control_sensors_present |= MAV_SYS_STATUS_LOGGING;
        if (logger->logging_enabled()) {
            control_sensors_enabled |= MAV_SYS_STATUS_LOGGING;
        }
        if (!logger->logging_failed()) {
            control_sensors_health |= MAV_SYS_STATUS_LOGGING;
        }
    }
    // The vehicle's own step runs after the common bits are set and before the words are copied
    // out, so its changes reach the caller.
    update_vehicle_sensor_status_flags();
    present = control_sensors_present;
    enabled = control_sensors_enabled;
    healthy = control_sensors_health;
}

// ---- broadcasts

void GCS::send_parameter_value(const char *param_name, hk_var_type param_type, float param_value)
{
    mavlink_param_value_t packet = {};
    hk_mav_copy_text(packet.param_id, param_name, sizeof(packet.param_id));
    packet.param_value = param_value;
    packet.param_type = GCS_MAVLINK::mav_param_type(param_type);
    packet.param_count = HK_Param::count_parameters();
    packet.param_index = 0xFFFF;
    uint8_t payload[MAVLINK_MSG_ID_PARAM_VALUE_LEN];
    mavlink_msg_param_value_pack_payload(payload, &packet);
    // The payload is packed once and reused for each link. The log record below is written even
    // when no link is active.
    send_to_active_channels(MAVLINK_MSG_ID_PARAM_VALUE, payload);
    HK_Logger *logger = HK::logger();
    if (logger != nullptr) {
        logger->Write_Parameter(param_name, param_value, param_value);
    }
}

void GCS::send_button_change(uint32_t boot_ms, uint32_t last_change_ms, uint8_t state)
{
    // Works on the registered front end and does nothing when there is none.
    GCS *front = get_singleton();
    if (front == nullptr) {
        return;
    }
    mavlink_button_change_t packet = {};
    packet.time_boot_ms = boot_ms;
    packet.last_change_ms = last_change_ms;
    packet.state = state;
    uint8_t payload[MAVLINK_MSG_ID_BUTTON_CHANGE_LEN];
    mavlink_msg_button_change_pack_payload(payload, &packet);
    front->send_to_active_channels(MAVLINK_MSG_ID_BUTTON_CHANGE, payload);
}

void GCS::send_to_active_channels(uint32_t msgid, const uint8_t *pkt)
{
    // The table entry supplies the lengths and the extra checksum byte that framing needs, so an
    // id missing from it cannot be sent.
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    if (entry == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < _num_gcs; i++) {
        GCS_MAVLINK *c = chan(i);
        if (c == nullptr) {
            continue;
        }
        const uint8_t bit = uint8_t(1U << c->get_chan());
        // Only active, non-private channels count here; unlike for status texts, a channel that is
        // merely streaming is passed over.
        if ((mavlink_active & bit) == 0 || (mavlink_private & bit) != 0) {
            continue;
        }
        // A link that cannot take the largest form of the message misses it, and the others still
        // get theirs.
        if (!c->check_payload_size(entry->max_msg_len)) {
            continue;
        }
        (void)_mav_finalize_message_chan_send(c->get_chan(), msgid, pkt, entry->min_msg_len,
                                              entry->max_msg_len, entry->crc_extra);
    }
}

void GCS::send_message(uint8_t id)
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        if (GCS_MAVLINK *c = chan(i)) {
            c->send_message(hk_message(id));
        }
    }
}

// ---- channel glue

void GCS::register_port(uint8_t chan_num, HK_HAL::UARTDriver *port)
{
    if (chan_num < MAX_LINKS) {
        _ports[chan_num] = port;
    }
}

bool GCS::install_alternative_protocol(uint8_t chan_num, GCS_MAVLINK::AlternativeHandler handler,
                                       GCS_MAVLINK::FrameSeenHook frame_seen)
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        GCS_MAVLINK *c = chan(i);
        // Compares the link's own channel number, not its index. False tells the caller that no
        // link has this channel or that the link refused the handler.
        if (c != nullptr && uint8_t(c->get_chan()) == chan_num) {
            return c->set_alternative_protocol(handler, frame_seen);
        }
    }
    return false;
}

bool GCS::install_alternative_protocol_on(HK_HAL::UARTDriver *port,
                                          GCS_MAVLINK::AlternativeHandler handler,
                                          GCS_MAVLINK::FrameSeenHook frame_seen)
{
    // A null port matches no link, so the loop is skipped and the result is false.
    for (uint8_t i = 0; i < _num_gcs && port != nullptr; i++) {
        GCS_MAVLINK *c = chan(i);
        if (c != nullptr && &c->port() == port) {
            return c->set_alternative_protocol(handler, frame_seen);
        }
    }
    return false;
}

void GCS::set_alternative_active(uint8_t chan_num, bool active)
{
    if (chan_num < MAX_LINKS) {
        // While this is set, send_buffer() drops MAVLink bytes for the channel, leaving the port
        // to the other protocol.
        _alternative_active[chan_num] = active;
    }
}

uint16_t GCS::txspace(uint8_t chan_num)
{
    if (chan_num >= MAX_LINKS || _ports[chan_num] == nullptr) {
        return 0;
    }
    for (uint8_t i = 0; i < _num_gcs; i++) {
        const GCS_MAVLINK *c = chan(i);
        // A locked link reports no room, so senders that check the space first hold back.
        if (c != nullptr && c->get_chan() == chan_num && c->locked()) {
            return 0;
        }
    }
    const uint32_t space = _ports[chan_num]->txspace();
    // The cap comes before the narrowing to 16 bits; a bare cast would turn 70000 free bytes into
    // 4464.
    return uint16_t(space < TXSPACE_CAP ? space : TXSPACE_CAP);
}

// Begins a frame and must be matched by send_unlock() on the same channel, since the semaphore
// stays taken in between.
void GCS::send_lock(uint8_t chan_num, uint16_t length)
{
    if (chan_num >= MAX_LINKS) {
        return;
    }
    if (_chan_locks[chan_num] != nullptr) {
        _chan_locks[chan_num]->take_blocking();
    }
    // Checked with the lock held, so another sender using it cannot take the space in between. If
    // the frame does not fit, the flag makes send_buffer() drop all its pieces, so no partial
    // frame goes out. A length of 0 skips the check.
    if (length != 0 && txspace(chan_num) < length) {
        _chan_discard[chan_num] = true;
        for (uint8_t i = 0; i < _num_gcs; i++) {
            GCS_MAVLINK *c = chan(i);
            if (c != nullptr && c->get_chan() == chan_num) {
                c->out_of_space_to_send();
            }
        }
    }
}

void GCS::send_buffer(uint8_t chan_num, const uint8_t *bytes, uint16_t length)
{
    // A frame may arrive in several calls; the discard flag holds for all of them until
    // send_unlock().
    if (chan_num >= MAX_LINKS || _ports[chan_num] == nullptr || _chan_discard[chan_num] ||
        _alternative_active[chan_num]) {
        return;
    }
    (void)_ports[chan_num]->write(bytes, length);
}

void GCS::send_unlock(uint8_t chan_num)
{
    if (chan_num >= MAX_LINKS) {
        return;
    }
    // Cleared before the lock is given back, so the next sender neither inherits this frame's flag
    // nor has its own wiped.
    _chan_discard[chan_num] = false;
    if (_chan_locks[chan_num] != nullptr) {
        _chan_locks[chan_num]->give();
    }
}
