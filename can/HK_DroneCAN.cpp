/*
 * Runs the vehicle's DroneCAN node: it sends outputs, status and notification states on the bus
 * and hands received messages to the drivers that use them. init() sets up the memory pool, the
 * DNA server and the subscriptions, announces the node from the caller's thread and then starts
 * the thread that runs loop(). Output pulses enter through SRV_push_servos(), which sends the ESC
 * command itself and leaves the servo values, guarded by _output_sem, for loop_once() to send at
 * its own rate. Remote parameter requests are likewise stored under a lock, sent by the node
 * thread and finished by a response handler.
 */
#include "can/HK_DroneCAN.hpp"

#include "can/HK_CANManager.hpp"
#include "can/HK_DroneCANNotifyLink.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_BoardConfig.hpp"
#include "core/notify/HK_NotifyState.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "io/rc/HK_RCInputServices.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocol_DroneCAN.hpp"
#include "io/relay/HK_Relay.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "sensors/airspeed/HK_Airspeed_DroneCAN.hpp"
#include "sensors/baro/HK_Baro_DroneCAN.hpp"
#include "sensors/battery/HK_BattMonitor_DroneCAN.hpp"
#include "sensors/compass/HK_Compass_DroneCAN.hpp"
#include "sensors/gps/HK_GPS_DroneCAN.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_HereFlow.hpp"
#include "sensors/rangefinder/HK_RangeFinder_DroneCAN.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace ds = HK_DSDL;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define DC_OFS(m) offsetof(HK_DroneCAN, m)
// The third column is the default that the constructor applies. With SRV_RT at 50, loop_once()
// sends servo commands every 1000000 / 50 = 20000 us; with NTF_RT at 20 it sends the notify state
// every 1000 / 20 = 50 ms; RLY_RT at 0 keeps the relay commands off. SRV_BM and ESC_BM are channel
// masks with bit 0 for channel index 0, so at their default of 0 no servo or ESC command is sent.
// The row of type HK_PARAM_NONE ends the table.
const HK_Param::GroupInfo HK_DroneCAN::var_info[] = {
    {"NODE", DC_OFS(_node), {10.0f}, 0, 1, HK_PARAM_INT8},
    {"SRV_BM", DC_OFS(_servo_bm), {0.0f}, 0, 2, HK_PARAM_INT32},
    {"ESC_BM", DC_OFS(_esc_bm), {0.0f}, 0, 3, HK_PARAM_INT32},
    {"SRV_RT", DC_OFS(_servo_rate_hz), {50.0f}, 0, 4, HK_PARAM_INT16},
    {"OPTION", DC_OFS(_options), {0.0f}, 0, 5, HK_PARAM_INT16},
    {"NTF_RT", DC_OFS(_notify_rate_hz), {20.0f}, 0, 6, HK_PARAM_INT16},
    {"ESC_OF", DC_OFS(_esc_offset), {0.0f}, 0, 7, HK_PARAM_INT8},
    {"POOL", DC_OFS(_pool_size), {8192.0f}, 0, 8, HK_PARAM_INT16},
    {"ESC_RV", DC_OFS(_esc_rv), {0.0f}, 0, 9, HK_PARAM_INT32},
    {"RLY_RT", DC_OFS(_relay_rate_hz), {0.0f}, 0, 10, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef DC_OFS
#pragma GCC diagnostic pop

namespace {

const char TAG[] = "DroneCAN";
const char NODE_NAME_PREFIX[] = "org.halvark.rover";
// On the bus the lower number wins, so ESC commands (7) go ahead of servo arrays (8), and both go
// ahead of status traffic (31). Output commands have timeouts of a few milliseconds, against a
// second or more for status, because a late command is worth less than the next one.
constexpr uint8_t PRIORITY_RAW_COMMAND = 7;
constexpr uint32_t TIMEOUT_RAW_COMMAND_MS = 2;
constexpr uint8_t PRIORITY_ARRAY_COMMAND = 8;
constexpr uint32_t TIMEOUT_ARRAY_COMMAND_MS = 5;
constexpr uint8_t PRIORITY_STATUS = 31;
constexpr uint32_t TIMEOUT_STATUS_MS = 1000;
constexpr uint32_t TIMEOUT_STATS_MS = 3000;
constexpr uint8_t PRIORITY_RESTART = 16;
constexpr uint32_t TIMEOUT_RESTART_MS = 1000;
// Until init sets the table's values, every publisher sends at this.
constexpr uint8_t PRIORITY_START = 16;
constexpr uint32_t TIMEOUT_START_MS = 1000;
// Full scale of an ESC raw command: the largest signed 14-bit value, 2^13 - 1.
constexpr int16_t ESC_MAX = 8191;
constexpr uint8_t SEVERITY_INFO = 6;
// Value tags of uavcan.protocol.param.Value.
constexpr uint8_t VALUE_EMPTY = 0;
constexpr uint8_t VALUE_INTEGER = 1;

// The attribute makes GCC check the values against fmt, which is argument 2; the values start at
// argument 3. Without a manager the line is dropped.
void can_log(HK_CANManager::LogLevel level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void can_log(HK_CANManager::LogLevel level, const char *fmt, ...)
{
    HK_CANManager *m = HK_CANManager::get_singleton();
    if (m == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    m->log_textv(level, TAG, fmt, ap);
    va_end(ap);
}

// The GPS driver's lines in the CAN text log, under its own tag.
void gps_can_log(uint8_t level, const char *tag, const char *fmt, ...)
{
    HK_CANManager *m = HK_CANManager::get_singleton();
    if (m == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    m->log_textv(HK_CANManager::LogLevel(level), tag, fmt, ap);
    va_end(ap);
}

// Length of text, at most max (newlib on the chip has no strnlen).
size_t bounded_strlen(const char *text, size_t max)
{
    // The limit is tested before the character is read, so text[max] is never touched. A result
    // equal to max means that no terminator was found within the limit.
    size_t n = 0;
    while (n < max && text[n] != '\0') {
        n++;
    }
    return n;
}

// Each successful call makes a new semaphore, which the node owns and deletes in its destructor.
// The result is null when the HAL has no utility object.
HK_HAL::Semaphore *make_lock()
{
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

} // namespace

// The callbacks are static functions that receive this as their ctx argument, and those that need
// the node cast it back. The object must therefore stay at one address for as long as its
// subscribers and clients exist.
HK_DroneCAN::HK_DroneCAN(uint8_t driver_index)
    : rgb_led(_canard, PRIORITY_START, TIMEOUT_START_MS),
      buzzer(_canard, PRIORITY_START, TIMEOUT_START_MS),
      rtcm_stream(_canard, PRIORITY_START, TIMEOUT_START_MS),
      relay_hardpoint(_canard, PRIORITY_START, TIMEOUT_START_MS), _driver_index(driver_index),
      _canard(driver_index), _dna_server(*this, _canard, driver_index),
      _node_status_pub(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _stats_pub(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _can_stats_pub(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _act_out_array(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _esc_raw(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _safety_state_pub(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _arming_status_pub(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _notify_state_pub(_canard, PRIORITY_START, TIMEOUT_START_MS),
      _node_info_server(_canard, &HK_DroneCAN::handle_node_info_request, this, driver_index),
      _param_get_set_client(_canard, &HK_DroneCAN::handle_param_get_set_response, this,
                            driver_index),
      _param_save_client(_canard, &HK_DroneCAN::handle_param_save_response, this, driver_index),
      _restart_node_client(_canard, &HK_DroneCAN::handle_restart_response, this, driver_index),
      _button_sub(&HK_DroneCAN::handle_button, this, driver_index),
      _traffic_sub(&HK_DroneCAN::handle_traffic, this, driver_index),
      _actuator_status_sub(&HK_DroneCAN::handle_actuator_status, this, driver_index),
      _esc_status_sub(&HK_DroneCAN::handle_esc_status, this, driver_index),
      _log_message_sub(&HK_DroneCAN::handle_log_message, this, driver_index),
      _rc_input_sub(&HK_DroneCAN::handle_rc_input, this, driver_index),
      _battery_info_sub(&HK_DroneCAN::handle_battery_info, this, driver_index),
      _battery_info_aux_sub(&HK_DroneCAN::handle_battery_info_aux, this, driver_index),
      _mppt_stream_sub(&HK_DroneCAN::handle_mppt_stream, this, driver_index),
      _mppt_output_client(_canard, &HK_DroneCAN::handle_output_enable_response, this, driver_index)
{
    // Only the table defaults are in place here. The manager's create_driver() loads the stored
    // values after the constructor has returned, so nothing in this body may depend on a
    // configured value such as the node id or the pool size; that work waits for init().
    HK_Param::setup_object_defaults(this, var_info);
    _param_get_set_client.set_priority(Canard::PRIORITY_DEFAULT);
    _param_save_client.set_priority(Canard::PRIORITY_DEFAULT);
    _restart_node_client.set_priority(PRIORITY_RESTART);
    _restart_node_client.set_timeout_ms(TIMEOUT_RESTART_MS);
    can_log(HK_CANManager::LOG_INFO, "HK_DroneCAN constructed\n\r");
}

HK_DroneCAN::~HK_DroneCAN()
{
    // Only tests destroy the node, after its thread and the kernel have
    // stopped: the handlers leave the list without its lock.
    HK_DroneCANNotifyLink::remove(*this);
    // The subscribers are members, so they are destroyed after this body has run. The list must
    // let go of its lock before then.
    Canard::HandlerList *handlers = Canard::HandlerList::of(_driver_index);
    if (handlers != nullptr) {
        handlers->set_lock(nullptr);
    }
    delete _output_sem;
    delete _param_sem;
    delete _save_sem;
    delete[] _pool;
}

HK_DroneCAN *HK_DroneCAN::get_dronecan(uint8_t driver_index)
{
    HK_CANManager *m = HK_CANManager::get_singleton();
    // The protocol test has to come before the cast: slot 0 can also hold another kind of driver,
    // and static_cast would not notice. Only index 0 exists, so another index gives null.
    if (driver_index != 0 || m == nullptr || m->get_driver_type(0) != HK_CAN::DroneCAN) {
        return nullptr;
    }
    return static_cast<HK_DroneCAN *>(m->get_driver(0));
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

bool HK_DroneCAN::create_pool()
{
    // Clearing the two low bits rounds the size down to a multiple of 4, so 8190 becomes 8188 and
    // 8192 stays as it is. A setting of 3 or less, negative ones included, ends up at 0 or below
    // and is refused before the allocation.
    const int32_t size = int32_t(_pool_size.get()) & ~int32_t(3);
    if (size <= 0) {
        return false;
    }
    _pool = new (std::nothrow) uint8_t[size]();
    if (_pool == nullptr) {
        return false;
    }
    // The node id goes to the Canard interface here, once. A later change of the NODE parameter
    // does not reach it through this code.
    _canard.init(_pool, size_t(size), uint8_t(_node.get()));
    return true;
}

void HK_DroneCAN::make_unique_id(const uint8_t *id, uint8_t len)
{
    // len must be from 1 to UNIQUE_ID_LEN: the last index is len - 1, and the copy is not bounded
    // here. Bytes beyond len stay zero. The node id is added to the last copied byte, modulo 256,
    // so the same board shows a different id under another node number; a last byte of 250 with
    // node 10 becomes 260 - 256 = 4.
    memset(_unique_id, 0, sizeof(_unique_id));
    memcpy(_unique_id, id, len);
    _unique_id[len - 1] = uint8_t(_unique_id[len - 1] + uint8_t(_node.get()));
}

void HK_DroneCAN::init(uint8_t driver_index, bool enable_filters)
{
    (void)enable_filters;
    if (driver_index != _driver_index) {
        can_log(HK_CANManager::LOG_ERROR, "DroneCAN: init called with wrong driver_index");
        return;
    }
    if (_init_called) {
        can_log(HK_CANManager::LOG_ERROR, "DroneCAN: init called more than once\n\r");
        return;
    }
    // Set before the first step that can fail, so a failed start is not tried again: a second call
    // would otherwise replace the locks and the pool while they may be in use.
    _init_called = true;
    snprintf(_node_name, sizeof(_node_name), "%s:%u", NODE_NAME_PREFIX, unsigned(driver_index));
    // The locks are made before the subscriptions and the thread, because the response handlers
    // and loop_once() take them.
    _output_sem = make_lock();
    _param_sem = make_lock();
    _save_sem = make_lock();

    if (!create_pool()) {
        can_log(HK_CANManager::LOG_ERROR, "DroneCAN: Failed to allocate memory pool\n\r");
        return;
    }
    uint8_t id[UNIQUE_ID_LEN] = {};
    uint8_t len = UNIQUE_ID_LEN;
    // len goes in as the room in id and comes back as the number of bytes used. A length of 0 must
    // stop here, since make_unique_id() writes at len - 1.
    if (!board_unique_id(id, len) || len == 0) {
        return;
    }
    make_unique_id(id, len);
    // Needs the pool and node id that create_pool() gave to the Canard interface, and the id made
    // just above, so it cannot move up.
    if (!_dna_server.init(_unique_id, UNIQUE_ID_LEN, uint8_t(_node.get()))) {
        can_log(HK_CANManager::LOG_ERROR, "DroneCAN: Failed to start DNA Server\n\r");
        return;
    }

    // The handlers are attached before the announcements below run the transport, so messages that
    // arrive during those periods already find them.
    subscribe_sensors();
    set_priorities();
    _node_status.health = ds::uavcan::protocol::NodeStatus::HEALTH_OK;
    _node_status.mode = ds::uavcan::protocol::NodeStatus::MODE_OPERATIONAL;
    _node_status.sub_mode = 0;

    // The first pass sends a status at once, whatever _last_status_ms holds; a later pass sends
    // one only when a full period has gone by. In between, the transport runs on the caller's
    // thread, which is possible because the node thread does not exist yet.
    for (uint8_t i = 0; i < STARTUP_ANNOUNCEMENTS; i++) {
        if (HK_HAL::millis() - _last_status_ms >= STATUS_PERIOD_MS || i == 0) {
            send_node_status();
        }
        run_transport(STATUS_PERIOD_MS);
    }

    snprintf(_thread_name, sizeof(_thread_name), "dronecan_%u", unsigned(driver_index));
    if (!start_thread(_thread_name)) {
        can_log(HK_CANManager::LOG_ERROR, "DroneCAN: couldn't create thread\n\r");
        return;
    }
    // loop() idles until this is set, so the new thread does not touch the transport before init()
    // has got this far. On each earlier return the flag stays as it was and no node thread runs.
    _initialized = true;
    // The notification's LED and beeps go out through the first node.
    if (_driver_index == 0) {
        HK_DroneCANNotifyLink::install(*this);
    }
    can_log(HK_CANManager::LOG_INFO, "DroneCAN: init done\n\r");
}

void HK_DroneCAN::subscribe_sensors()
{
    // In the order GPS, compass, barometer, battery, airspeed, optical
    // flow, rangefinder, RC input; those not yet on the node are absent
    // (RC input and the battery messages are the node's own subscribers).
    HK_GPS_DroneCAN::set_text_log(&gps_can_log);
    // The result is null on success and otherwise a text that says what failed. The text is passed
    // on through "%s", so a percent sign in it is not taken as a format.
    const char *failed = HK_GPS_DroneCAN::subscribe_msgs(this);
    if (failed != nullptr) {
        HK_BoardConfig *board = HK::boardConfig();
        if (board == nullptr) {
            HK_HAL::panic("%s", failed);
        }
        board->allocation_error("%s", failed);
    }
    (void)HK_Compass_DroneCAN::subscribe_msgs(this);
    (void)HK_Baro_DroneCAN::subscribe_msgs(this);
    // The battery messages are the node's own subscribers; the monitor's
    // output requests go through the node.
    HK_BattMonitor_DroneCAN::set_service_client(this);
    HK_Airspeed_DroneCAN::subscribe_msgs(this);
    HK_OpticalFlow_HereFlow::subscribe_msgs(this);
    (void)HK_RangeFinder_DroneCAN::subscribe_msgs(this);
}

void HK_DroneCAN::set_priorities()
{
    // Replaces the common start values that the constructor gave to the publishers. init() calls
    // this before the first status goes out, so the announcements already carry the low status
    // priority.
    rgb_led.set_priority(Canard::PRIORITY_DEFAULT);
    rgb_led.set_timeout_ms(Canard::TIMEOUT_DEFAULT_MS);
    buzzer.set_priority(Canard::PRIORITY_DEFAULT);
    buzzer.set_timeout_ms(Canard::TIMEOUT_DEFAULT_MS);
    rtcm_stream.set_priority(Canard::PRIORITY_DEFAULT);
    rtcm_stream.set_timeout_ms(Canard::TIMEOUT_DEFAULT_MS);
    relay_hardpoint.set_priority(Canard::PRIORITY_DEFAULT);
    relay_hardpoint.set_timeout_ms(Canard::TIMEOUT_DEFAULT_MS);
    _node_status_pub.set_priority(PRIORITY_STATUS);
    _node_status_pub.set_timeout_ms(TIMEOUT_STATUS_MS);
    _stats_pub.set_priority(PRIORITY_STATUS);
    _stats_pub.set_timeout_ms(TIMEOUT_STATS_MS);
    _can_stats_pub.set_priority(PRIORITY_STATUS);
    _can_stats_pub.set_timeout_ms(TIMEOUT_STATS_MS);
    _act_out_array.set_priority(PRIORITY_ARRAY_COMMAND);
    _act_out_array.set_timeout_ms(TIMEOUT_ARRAY_COMMAND_MS);
    _esc_raw.set_priority(PRIORITY_RAW_COMMAND);
    _esc_raw.set_timeout_ms(TIMEOUT_RAW_COMMAND_MS);
    _safety_state_pub.set_priority(Canard::PRIORITY_DEFAULT);
    _safety_state_pub.set_timeout_ms(Canard::TIMEOUT_DEFAULT_MS);
    _arming_status_pub.set_priority(Canard::PRIORITY_DEFAULT);
    _arming_status_pub.set_timeout_ms(Canard::TIMEOUT_DEFAULT_MS);
    _notify_state_pub.set_priority(Canard::PRIORITY_DEFAULT);
    _notify_state_pub.set_timeout_ms(Canard::TIMEOUT_DEFAULT_MS);
}

bool HK_DroneCAN::add_interface(HK_HAL::CANIface *can_iface)
{
    if (!_canard.add_interface(can_iface)) {
        can_log(HK_CANManager::LOG_ERROR, "DroneCAN: can't add DroneCAN interface\n\r");
        return false;
    }
    return true;
}

bool HK_DroneCAN::add_11bit_driver(CANSensor *sensor)
{
    return _canard.add_11bit_driver(sensor);
}

bool HK_DroneCAN::write_aux_frame(HK_HAL::CANFrame &out_frame, uint64_t timeout_us)
{
    // Extended 29-bit ids are what DroneCAN itself uses on this bus. A driver that shares the bus
    // may send only 11-bit frames, so the two kinds cannot be mistaken for each other.
    if (out_frame.isExtended()) {
        return false;
    }
    return _canard.write_aux_frame(out_frame, timeout_us);
}

// ---------------------------------------------------------------------------
// The node thread
// ---------------------------------------------------------------------------

void HK_DroneCAN::loop()
{
    while (true) {
        // The thread can be running before init() has finished, so it polls the flag every 1000
        // us. After that, each cycle sleeps for 100 us first, which gives lower-priority threads a
        // chance to run.
        if (!_initialized) {
            hal.scheduler->delay_microseconds(1000);
            continue;
        }
        hal.scheduler->delay_microseconds(100);
        run_transport(1);
        loop_once();
    }
}

// One pass of the periodic work, on the node thread. Each job keeps its own time of last run and
// compares by unsigned subtraction, which stays right when the millisecond counter wraps. Requests
// that other threads have stored for remote nodes are sent from here too.
void HK_DroneCAN::loop_once()
{
    const uint32_t now_ms = HK_HAL::millis();
    if (now_ms - _last_safety_ms >= SAFETY_PERIOD_MS) {
        _last_safety_ms = now_ms;
        send_safety_and_arming();
    }
    // The test for a positive rate comes first and keeps the division from a zero divisor. The
    // period is a whole number of milliseconds: 20 gives 50 ms, 30 gives 33 ms, and a rate above
    // 1000 gives 0, which means a send on every pass.
    if (_notify_rate_hz.get() > 0 &&
        now_ms - _last_notify_ms >= 1000U / uint32_t(_notify_rate_hz.get())) {
        _last_notify_ms = now_ms;
        send_notify_state();
    }
    {
        WITH_SEMAPHORE(_param_sem);
        if (_param_request_ms != 0 && now_ms - _param_request_ms > PARAM_TIMEOUT_MS) {
            _param_int_cb = nullptr;
            _param_request_ms = 0;
        }
    }
    send_parameter_request();
    send_save_request();
    if (now_ms - _last_status_ms >= STATUS_PERIOD_MS) {
        send_node_status();
        if (option_is_set(SEND_STATS)) {
            send_stats();
        }
    }
    _dna_server.verify_nodes();
    if (now_ms - _last_stats_log_ms >= 1000U) {
        _last_stats_log_ms = now_ms;
        log_can_stats();
    }
    const int16_t rate = _servo_rate_hz.get();
    const uint64_t now_us = HK_HAL::micros64();
    uint32_t servo_bm;
    {
        // Copied under the lock, which is then released; send_actuators() takes it again for
        // itself. The mask in force is used, not the parameter, so the safety switch has already
        // been taken into account.
        WITH_SEMAPHORE(_output_sem);
        servo_bm = _servo_bm_in_force;
    }
    const uint64_t servo_period_us = rate > 0 ? 1000000U / uint32_t(rate) : 0;
    // With a period of 20000 us and a last send at 100000, a pass at 125000 sends and records
    // 120000, so the next send is due at 140000. A pass at 150000 is 50000 late, more than two
    // periods, and records 150000 instead.
    if (servo_bm != 0 && rate > 0 && now_us - _last_servo_send_us >= servo_period_us) {
        // The next send is one period after this one was due, so a cycle
        // that runs late does not stretch every period after it (the
        // commands would come slower than CAN_D1_UC_SRV_RT); after a stall
        // of more than a period the schedule restarts from now.
        _last_servo_send_us = now_us - _last_servo_send_us < 2 * servo_period_us
                                  ? _last_servo_send_us + servo_period_us
                                  : now_us;
        send_actuators();
    }
    const int16_t relay_rate = _relay_rate_hz.get();
    if (relay_rate > 0 && now_ms - _last_relay_ms >= 1000U / uint32_t(relay_rate)) {
        _last_relay_ms = now_ms;
        send_hardpoint();
    }
}

void HK_DroneCAN::send_hardpoint()
{
    // _relay_index is passed by reference and kept between calls, so each call carries on from
    // where the previous one left it. At most one command goes out per relay period.
    ds::uavcan::equipment::hardpoint::Command cmd{};
    if (next_hardpoint(_relay_index, cmd.hardpoint_id, cmd.command)) {
        (void)relay_hardpoint.broadcast(cmd);
    }
}

void HK_DroneCAN::send_node_status()
{
    // The time is recorded here and not by the callers, so init() and loop_once() share one
    // schedule. It is recorded whether or not the broadcast succeeds.
    _last_status_ms = HK_HAL::millis();
    _node_status.uptime_sec = _last_status_ms / 1000U;
    (void)_node_status_pub.broadcast(_node_status);
}

void HK_DroneCAN::send_stats()
{
    const CanardInterface::Statistics &s = _canard.get_statistics();
    ds::dronecan::protocol::Stats msg{};
    msg.tx_frames = s.tx_frames;
    msg.tx_errors = s.tx_errors;
    msg.rx_frames = s.rx_frames;
    msg.rx_error_oom = s.rx_error_oom;
    msg.rx_error_internal = s.rx_error_internal;
    msg.rx_error_missed_start = s.rx_error_missed_start;
    msg.rx_error_wrong_toggle = s.rx_error_wrong_toggle;
    msg.rx_error_short_frame = s.rx_error_short_frame;
    msg.rx_error_bad_crc = s.rx_error_bad_crc;
    // The library counts a transfer for another node as an error, while the message has it among
    // the ignored ones.
    msg.rx_ignored_wrong_address = s.rx_error_wrong_address;
    msg.rx_ignored_not_wanted = s.rx_ignored_not_wanted;
    msg.rx_ignored_unexpected_tid = s.rx_ignored_unexpected_tid;
    (void)_stats_pub.broadcast(msg);

    for (uint8_t i = 0; i < HK_HAL::HAL::NUM_CAN_IFACES; i++) {
        HK_HAL::CANIface *iface = hal.can[i];
        const HK_HAL::CANIface::bus_stats_t *b =
            iface != nullptr ? iface->get_statistics() : nullptr;
        // An index without an interface, or whose interface keeps no statistics, is left out and
        // the others are still reported under their own index.
        if (b == nullptr) {
            continue;
        }
        ds::dronecan::protocol::CanStats c{};
        c.interface = i;
        c.tx_requests = b->tx_requests;
        // These message fields are narrower than the counters, so the cast keeps the low 16 bits:
        // 65537 goes out as 1. A receiver should look at differences and not at totals.
        c.tx_rejected = uint16_t(b->tx_rejected);
        c.tx_overflow = uint16_t(b->tx_overflow);
        c.tx_success = uint16_t(b->tx_success);
        c.tx_timedout = uint16_t(b->tx_timedout);
        c.tx_abort = uint16_t(b->tx_abort);
        c.rx_received = b->rx_received;
        c.rx_overflow = uint16_t(b->rx_overflow);
        c.rx_errors = uint16_t(b->rx_errors);
        c.busoff_errors = uint16_t(b->num_busoff_err);
        (void)_can_stats_pub.broadcast(c);
    }
}

void HK_DroneCAN::log_can_stats()
{
    HK_Logger *logger = HK_Logger::get_singleton();
    HK_HAL::CANIface *iface = hal.can[0];
    if (_driver_index != 0 || logger == nullptr || iface == nullptr) {
        return;
    }
    const HK_HAL::CANIface::bus_stats_t *b = iface->get_statistics();
    if (b == nullptr) {
        return;
    }
    logger->WriteStreaming("CANS", "TimeUS,I,T,Trq,Trej,Tov,Tto,Tab,R,Rov,Rer,Bo,Etx,Stx,Ftx",
                           "s#-------------", "F--------------", "QBIIIIIIIIIIIII",
                           HK_HAL::micros64(), _driver_index, b->tx_success, b->tx_requests,
                           b->tx_rejected, b->tx_overflow, b->tx_timedout, b->tx_abort,
                           b->rx_received, b->rx_overflow, b->rx_errors, b->num_busoff_err,
                           _srv_send_count, _actuator_send_count, _fail_send_count);
}

void HK_DroneCAN::send_safety_and_arming()
{
    uint32_t masks;
    {
        // Only the masks are read under the lock; the broadcasts below run without it, so they do
        // not hold up SRV_push_servos().
        WITH_SEMAPHORE(_output_sem);
        masks = _servo_bm_in_force | _esc_bm_in_force;
    }
    const uint8_t h = safety_state();
    ds::halvark::indication::SafetyState safety{};
    bool send_safety = true;
    // Outputs in force decide first. With the switch at 1, SRV_push_servos() may still leave the
    // channels that the board mask allows, and the message then says that safety is off. Without
    // such outputs the switch state decides, 1 for on and 2 for off, and for another value nothing
    // is sent.
    if (masks != 0) {
        safety.status = ds::halvark::indication::SafetyState::STATUS_SAFETY_OFF;
    } else if (h == 1) {
        safety.status = ds::halvark::indication::SafetyState::STATUS_SAFETY_ON;
    } else if (h == 2) {
        safety.status = ds::halvark::indication::SafetyState::STATUS_SAFETY_OFF;
    } else {
        send_safety = false;
    }
    if (send_safety) {
        (void)_safety_state_pub.broadcast(safety);
    }
    ds::uavcan::equipment::safety::ArmingStatus arming{};
    arming.status = system_armed() ? ds::uavcan::equipment::safety::ArmingStatus::STATUS_FULLY_ARMED
                                   : ds::uavcan::equipment::safety::ArmingStatus::STATUS_DISARMED;
    (void)_arming_status_pub.broadcast(arming);
}

void HK_DroneCAN::send_notify_state()
{
    typedef ds::halvark::indication::NotifyState NS;
    const HK_NotifyFlags &f = HK_NotifyState::flags;
    // Bit of the state word, and the flag that sets it.
    const struct {
        uint8_t bit;
        uint8_t flag;
    } bits[] = {
        {NS::VEHICLE_STATE_INITIALISING, f.initialising},
        {NS::VEHICLE_STATE_ARMED, f.armed},
        {NS::VEHICLE_STATE_PREARM, f.pre_arm_check},
        {NS::VEHICLE_STATE_PREARM_GPS, f.pre_arm_gps_check},
        {NS::VEHICLE_STATE_SAVE_TRIM, f.save_trim},
        {NS::VEHICLE_STATE_ESC_CALIBRATION, f.esc_calibration},
        {NS::VEHICLE_STATE_FAILSAFE_RADIO, f.failsafe_radio},
        {NS::VEHICLE_STATE_FAILSAFE_BATT, f.failsafe_battery},
        {NS::VEHICLE_STATE_FAILSAFE_GCS, f.failsafe_gcs},
        {NS::VEHICLE_STATE_CHUTE_RELEASED, f.parachute_release},
        {NS::VEHICLE_STATE_EKF_BAD, f.ekf_bad},
        {NS::VEHICLE_STATE_FW_UPDATE, f.firmware_update},
        {NS::VEHICLE_STATE_MAGCAL_RUN, f.compass_cal_running},
        {NS::VEHICLE_STATE_LEAK_DET, f.leak_detected},
        {NS::VEHICLE_STATE_GPS_FUSION, f.gps_fusion},
        {NS::VEHICLE_STATE_GPS_GLITCH, f.gps_glitching},
        {NS::VEHICLE_STATE_POS_ABS_AVAIL, f.have_pos_abs},
        {NS::VEHICLE_STATE_LOST, f.vehicle_lost},
        {NS::VEHICLE_STATE_THROW_READY, f.waiting_for_throw},
        {NS::VEHICLE_STATE_POWERING_OFF, f.powering_off},
        {NS::VEHICLE_STATE_VIDEO_RECORDING, f.video_recording},
    };
    NS msg{};
    // A flag counts as set when it is not zero. The shift is done on a 64-bit one, because the
    // state word is 64 bits wide and shifting a plain int would go wrong from bit 31 upwards.
    for (const auto &b : bits) {
        if (b.flag != 0) {
            msg.vehicle_state |= uint64_t(1) << b.bit;
        }
    }
    // A ground vehicle neither flies, lands nor takes off: bits 2, 22 and
    // 23 stay clear. Yaw as whole degrees counted the other way, in
    // hundredths, little-endian.
    const uint16_t yaw = uint16_t(uint16_t(360.0f - vehicle_yaw_deg()) * 100U);
    // A yaw of 90.5 degrees gives 360 - 90.5 = 269.5, cut to 269 and multiplied to 26900, which is
    // 0x6914 and goes out as 0x14, 0x69. A yaw of 0 gives 36000, not 0, and still fits 16 bits.
    msg.aux_data_type = NS::VEHICLE_YAW_EARTH_CENTIDEGREES;
    msg.aux_data.len = 2;
    msg.aux_data.data[0] = uint8_t(yaw & 0xFFU);
    msg.aux_data.data[1] = uint8_t(yaw >> 8);
    (void)_notify_state_pub.broadcast(msg);
}

// ---------------------------------------------------------------------------
// Outputs
// ---------------------------------------------------------------------------

int16_t HK_DroneCAN::scale_esc_output(uint16_t pulse_us, bool reversible)
{
    const float u = HK_HAL::RCOutput::scale_esc_to_unity(pulse_us);
    // A reversible ESC keeps the sign, so -0.5 becomes -4095 (the cast cuts towards zero) and 0
    // means stopped.
    if (reversible) {
        return int16_t(u * float(ESC_MAX));
    }
    // A one-way ESC has its stop at the low end: -1 maps to 0, 0 to 4095 and 1 to 8191. The limits
    // keep a value slightly out of range from turning negative, which an ESC could read as
    // reverse.
    float v = (u + 1.0f) * float(ESC_MAX) * 0.5f;
    if (v < 0.0f) {
        v = 0.0f;
    } else if (v > float(ESC_MAX)) {
        v = float(ESC_MAX);
    }
    return int16_t(v);
}

float HK_DroneCAN::scale_actuator_output(uint16_t pulse_us)
{
    // 1000 us gives -1, 1500 gives 0, 1750 gives 0.5 and 2000 gives 1. Pulses outside 1000 to 2000
    // are held at the ends, so 900 (-1.2) also gives -1.
    const float v = (float(pulse_us) - 1000.0f) / 500.0f - 1.0f;
    return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

void HK_DroneCAN::SRV_push_servos()
{
    // Held to the end of the method, send_esc() included, so the pulses, the pending flags and the
    // masks always change together as the node thread sees them.
    WITH_SEMAPHORE(_output_sem);
    for (uint8_t ch = 0; ch < NUM_CHANNELS; ch++) {
        uint16_t pulse;
        // pulse has no start value and is read only when the call returns true. A channel that
        // gives no pulse keeps its last value and its flags.
        if (channel_pulse(ch, pulse)) {
            _channels[ch].pulse = pulse;
            _channels[ch].esc_pending = true;
            _channels[ch].servo_pending = true;
        }
    }
    uint32_t servo_bm = uint32_t(_servo_bm.get());
    uint32_t esc_bm = uint32_t(_esc_bm.get());
    // While the switch is on, only the channels in the board's mask remain. Without a board
    // configuration the mask is 0 and nothing is sent. For example, servo mask 0x0F with board
    // mask 0x03 leaves 0x03, the first two channels.
    if (safety_state() == 1) {
        uint32_t mask = 0;
        if (!board_safety_mask(mask)) {
            mask = 0;
        }
        servo_bm &= mask;
        esc_bm &= mask;
    }
    _servo_bm_in_force = servo_bm;
    _esc_bm_in_force = esc_bm;
    if (esc_bm != 0) {
        send_esc();
    }
}

void HK_DroneCAN::send_esc()
{
    int8_t of = _esc_offset.get();
    // The offset is the channel that becomes ESC 0. A negative value counts as 0, and one beyond
    // the last channel as NUM_CHANNELS, in which case the loops below do nothing and no command
    // goes out.
    const uint8_t first = of < 0 ? 0 : (of > int8_t(NUM_CHANNELS) ? NUM_CHANNELS : uint8_t(of));
    uint8_t pending = 0;
    uint8_t end = first;
    // Finds the end of the list, one past the last enabled channel, and counts the new values.
    // With none pending there is nothing to send; with one pending, the whole list goes out with
    // the last known pulses of the others.
    for (uint8_t ch = first; ch < NUM_CHANNELS; ch++) {
        if ((_esc_bm_in_force & (1U << ch)) == 0) {
            continue;
        }
        end = uint8_t(ch + 1);
        if (_channels[ch].esc_pending) {
            pending++;
        }
    }
    if (pending == 0) {
        return;
    }
    ds::uavcan::equipment::esc::RawCommand cmd{};
    const uint32_t reversible = uint32_t(_esc_rv.get());
    // An ESC finds its value by its position in the list, so a disabled channel in between must
    // still take up a place, with 0. With offset 4 and mask 0x50 (channels 4 and 6) the list is
    // the value of 4, then 0, then the value of 6.
    for (uint8_t ch = first; ch < end; ch++) {
        int16_t v = 0;
        if ((_esc_bm_in_force & (1U << ch)) != 0) {
            v = scale_esc_output(_channels[ch].pulse, (reversible & (1U << ch)) != 0);
        }
        cmd.cmd.data[cmd.cmd.len++] = v;
    }
    if (_esc_raw.broadcast(cmd)) {
        _srv_send_count++;
    } else {
        _fail_send_count++;
    }
    // Sends the queued frames from the calling thread now, without waiting for the node thread's
    // next cycle.
    _canard.processTx(true);
    for (auto &c : _channels) {
        c.esc_pending = false;
    }
}

void HK_DroneCAN::send_actuators()
{
    typedef ds::uavcan::equipment::actuator::Command Cmd;
    // Keeps SRV_push_servos() from changing pulses or masks halfway through, so all messages of
    // one round come from the same push.
    WITH_SEMAPHORE(_output_sem);
    const bool pwm = option_is_set(USE_ACTUATOR_PWM);
    uint8_t ch = 0;
    bool full;
    // Each round fills one message, and ch carries on where the last round stopped. If a message
    // is filled by the last pending channel, one more round can follow; it finds nothing, and its
    // empty message is not sent.
    do {
        ds::uavcan::equipment::actuator::ArrayCommand msg{};
        for (; ch < NUM_CHANNELS && msg.commands.len < MAX_ARRAY_COMMANDS; ch++) {
            if (!_channels[ch].servo_pending || (_servo_bm_in_force & (1U << ch)) == 0) {
                continue;
            }
            Cmd &c = msg.commands.data[msg.commands.len++];
            // Actuator ids on the bus count from 1, channels here from 0.
            c.actuator_id = uint8_t(ch + 1);
            if (pwm) {
                c.command_type = Cmd::COMMAND_TYPE_PWM;
                c.command_value = float(_channels[ch].pulse);
            } else {
                c.command_type = Cmd::COMMAND_TYPE_UNITLESS;
                c.command_value = scale_actuator_output(_channels[ch].pulse);
            }
        }
        full = msg.commands.len == MAX_ARRAY_COMMANDS;
        if (msg.commands.len > 0) {
            if (_act_out_array.broadcast(msg)) {
                _actuator_send_count++;
            } else {
                _fail_send_count++;
            }
        }
    } while (full && ch < NUM_CHANNELS);
    // The flags are cleared for all channels, whether or not they were enabled or their broadcast
    // succeeded. A channel is sent again only after SRV_push_servos() has given it a pulse.
    for (auto &c : _channels) {
        c.servo_pending = false;
    }
}

// ---------------------------------------------------------------------------
// Remote parameters
// ---------------------------------------------------------------------------

bool HK_DroneCAN::get_parameter_on_node(uint8_t node_id, const char *name, ParamGetSetIntCb *cb)
{
    WITH_SEMAPHORE(_param_sem);
    // One request at a time: a callback that is set marks the slot as taken. cb is kept as a
    // pointer, so it must stay valid until the request has ended by a response or by the timeout.
    if (_param_int_cb != nullptr || cb == nullptr || name == nullptr) {
        return false;
    }
    _param_req = ds::uavcan::protocol::param::GetSet::Request{};
    _param_req.index = 0;
    // A name longer than MAX_PARAM_NAME is cut to it. The name is sent with its length and without
    // a terminator.
    const size_t n = bounded_strlen(name, MAX_PARAM_NAME);
    memcpy(_param_req.name.data, name, n);
    _param_req.name.len = uint8_t(n);
    // An empty value makes the request a read; a value of any other kind would set the parameter.
    _param_req.value.union_tag = VALUE_EMPTY;
    _param_int_cb = cb;
    _param_node = node_id;
    _param_sent = false;
    _param_request_ms = HK_HAL::millis();
    if (_param_request_ms == 0) {
        _param_request_ms = 1; // 0 marks no request
    }
    return true;
}

void HK_DroneCAN::send_parameter_request()
{
    WITH_SEMAPHORE(_param_sem);
    // A request goes out once and is not repeated. It is marked as sent even when request() fails,
    // and then the timeout in loop_once() frees the slot.
    if (_param_sent) {
        return;
    }
    (void)_param_get_set_client.request(_param_node, _param_req);
    _param_sent = true;
}

void HK_DroneCAN::handle_param_get_set_response(
    void *ctx, const Canard::RxTransfer &t,
    const ds::uavcan::protocol::param::GetSet::Response &rsp)
{
    HK_DroneCAN *self = static_cast<HK_DroneCAN *>(ctx);
    WITH_SEMAPHORE(self->_param_sem);
    // A response that comes after the timeout finds no callback and is dropped.
    if (self->_param_int_cb == nullptr) {
        return;
    }
    if (rsp.value.union_tag == VALUE_INTEGER) {
        char name[MAX_PARAM_NAME + 1] = {};
        memcpy(name, rsp.name.data, rsp.name.len);
        int32_t value = int32_t(rsp.value.integer_value);
        // The callback gets the value by reference and may change it. Returning true turns the
        // exchange into a write: the request is rebuilt with the same name and the new value, and
        // the node thread sends it with a fresh timeout. The callback stays set, so the answer to
        // the write comes to it as well, and it must return false at some point to end the
        // exchange.
        if ((*self->_param_int_cb)(self, t.source_node_id, name, value)) {
            self->_param_req = ds::uavcan::protocol::param::GetSet::Request{};
            self->_param_req.value.union_tag = VALUE_INTEGER;
            self->_param_req.value.integer_value = value;
            memcpy(self->_param_req.name.data, rsp.name.data, rsp.name.len);
            self->_param_req.name.len = rsp.name.len;
            self->_param_sent = false;
            self->_param_request_ms = HK_HAL::millis();
            if (self->_param_request_ms == 0) {
                self->_param_request_ms = 1;
            }
            return;
        }
    }
    // Reached when the callback is done or the value was not an integer; in the second case the
    // callback is not called. The slot is freed only after the callback has returned, so a new
    // request made from inside it is refused.
    self->_param_int_cb = nullptr;
    self->_param_request_ms = 0;
}

bool HK_DroneCAN::save_parameters_on_node(uint8_t node_id, ParamSaveCb *cb)
{
    WITH_SEMAPHORE(_save_sem);
    // A callback that is set marks a save in progress, and a second one is refused. cb is kept as
    // a pointer and must outlive the exchange.
    if (_save_cb != nullptr || cb == nullptr) {
        return false;
    }
    _save_req = ds::uavcan::protocol::param::ExecuteOpcode::Request{};
    _save_req.opcode = ds::uavcan::protocol::param::ExecuteOpcode::Request::OPCODE_SAVE;
    _save_cb = cb;
    _save_node = node_id;
    _save_sent = false;
    return true;
}

void HK_DroneCAN::send_save_request()
{
    WITH_SEMAPHORE(_save_sem);
    // Callers only store the request; it leaves from the node thread, once.
    if (_save_sent) {
        return;
    }
    (void)_param_save_client.request(_save_node, _save_req);
    _save_sent = true;
}

void HK_DroneCAN::handle_param_save_response(
    void *ctx, const Canard::RxTransfer &t,
    const ds::uavcan::protocol::param::ExecuteOpcode::Response &rsp)
{
    HK_DroneCAN *self = static_cast<HK_DroneCAN *>(ctx);
    WITH_SEMAPHORE(self->_save_sem);
    if (self->_save_cb == nullptr) {
        return;
    }
    // Unlike the parameter exchange, the slot is freed before the call, so the callback may start
    // the next save. It runs with _save_sem held, so such a call takes the semaphore a second time
    // on the same thread.
    ParamSaveCb *cb = self->_save_cb;
    self->_save_cb = nullptr;
    (*cb)(self, t.source_node_id, rsp.ok);
}

bool HK_DroneCAN::send_reboot_request(uint8_t node_id)
{
    ds::uavcan::protocol::RestartNode::Request req{};
    // The protocol has the receiver check this number, so that a stray request does not restart a
    // node.
    req.magic_number = ds::uavcan::protocol::RestartNode::Request::MAGIC_NUMBER;
    return _restart_node_client.request(node_id, req);
}

bool HK_DroneCAN::request_param_int(uint8_t node_id, const char *name, ParamIntReply reply,
                                    void *ctx)
{
    if (reply == nullptr) {
        return false;
    }
    // get_parameter_on_node() takes the same semaphore again, so one thread must be able to hold
    // it twice. Holding it across both steps keeps the response handler out until the reply
    // function and its context are stored.
    WITH_SEMAPHORE(_param_sem);
    // The target is the same at each call, so binding it again does not disturb a request that is
    // still running.
    _remote_int_cb = ParamGetSetIntCb::bind<HK_DroneCAN, &HK_DroneCAN::remote_int_reply>(this);
    if (!get_parameter_on_node(node_id, name, &_remote_int_cb)) {
        return false;
    }
    // Stored only after the request was accepted. A refused caller must not take over the answer
    // that belongs to the caller before it.
    _remote_int_reply = reply;
    _remote_int_ctx = ctx;
    return true;
}

// Adapts the member callback to the plain function and context of request_param_int(). value is
// passed on by reference and the result is returned unchanged, so the function decides whether a
// write follows. Without a function the exchange ends.
bool HK_DroneCAN::remote_int_reply(HK_DroneCAN *node, const uint8_t node_id, const char *name,
                                   int32_t &value)
{
    return _remote_int_reply != nullptr &&
           _remote_int_reply(_remote_int_ctx, node, node_id, name, value);
}

bool HK_DroneCAN::request_param_save(uint8_t node_id, ParamSaveReply reply, void *ctx)
{
    if (reply == nullptr) {
        return false;
    }
    // The same order as in request_param_int(): the lock is held across both steps, and the reply
    // is stored only for an accepted request.
    WITH_SEMAPHORE(_save_sem);
    _remote_save_cb = ParamSaveCb::bind<HK_DroneCAN, &HK_DroneCAN::remote_save_reply>(this);
    if (!save_parameters_on_node(node_id, &_remote_save_cb)) {
        return false;
    }
    _remote_save_reply = reply;
    _remote_save_ctx = ctx;
    return true;
}

void HK_DroneCAN::remote_save_reply(HK_DroneCAN *node, const uint8_t node_id, bool success)
{
    if (_remote_save_reply != nullptr) {
        _remote_save_reply(_remote_save_ctx, node, node_id, success);
    }
}

// The client has to be given a response handler, but nothing in the node waits for this answer.
void HK_DroneCAN::handle_restart_response(void *, const Canard::RxTransfer &,
                                          const ds::uavcan::protocol::RestartNode::Response &)
{
}

// For options that ask for something once: the caller that gets true should act on it, and the
// cleared bit is saved, so the request does not return at the next start. With options 5 and
// option 4, the stored value becomes 1.
bool HK_DroneCAN::check_and_reset_option(Option option)
{
    if (!option_is_set(option)) {
        return false;
    }
    _options.set_and_save(int16_t(uint16_t(_options.get()) & ~uint16_t(option)));
    return true;
}

// ---------------------------------------------------------------------------
// Received messages
// ---------------------------------------------------------------------------

void HK_DroneCAN::handle_button(void *ctx, const Canard::RxTransfer &,
                                const ds::halvark::indication::Button &msg)
{
    if (msg.button == ds::halvark::indication::Button::BUTTON_SAFETY) {
        static_cast<HK_DroneCAN *>(ctx)->safety_button_pressed(msg.press_time);
    }
}

void HK_DroneCAN::handle_traffic(void *, const Canard::RxTransfer &,
                                 const ds::halvark::equipment::trafficmonitor::TrafficReport &)
{
    // Accepted so that its frames are not counted as unwanted; the rover
    // has no traffic avoidance.
}

void HK_DroneCAN::handle_actuator_status(void *, const Canard::RxTransfer &,
                                         const ds::uavcan::equipment::actuator::Status &msg)
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    // The zeros fill the arguments for which this message carries no value.
    logger->Write_ServoStatus(HK_HAL::micros64(), msg.actuator_id, msg.position, msg.force,
                              msg.speed, msg.power_rating_pct, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0);
}

void HK_DroneCAN::handle_esc_status(void *ctx, const Canard::RxTransfer &,
                                    const ds::uavcan::equipment::esc::Status &msg)
{
    HK_DroneCAN *self = static_cast<HK_DroneCAN *>(ctx);
    const int8_t of = self->_esc_offset.get();
    const uint8_t offset = of < 0 ? 0 : (of > int8_t(NUM_CHANNELS) ? NUM_CHANNELS : uint8_t(of));
    // Reverses the mapping of send_esc(): with offset 4, ESC 2 reports for channel 6. The sum is
    // held in 16 bits, so a large index cannot wrap round to a valid channel.
    const uint16_t index = uint16_t(msg.esc_index + offset);
    if (index >= NUM_CHANNELS) {
        return;
    }
    self->update_rpm(uint8_t(index), float(msg.rpm), float(msg.error_count));
    TelemetryData t{};
    uint16_t mask = 0;
    // The temperature must fit the int16 centidegrees the store holds
    // (-327.68..327.67 °C); outside that it is absent, never wrapped.
    const float cdeg = (msg.temperature - 273.15f) * 100.0f;
    if (std::isfinite(cdeg) && cdeg >= -32768.0f && cdeg <= 32767.0f) {
        t.temperature_cdeg = int16_t(cdeg);
        mask |= TEMPERATURE;
    }
    // A node sends NaN for a value it does not measure. The mask then lacks that bit, so that the
    // zero left in t is not taken for a reading.
    if (!std::isnan(msg.voltage)) {
        t.voltage = msg.voltage;
        mask |= VOLTAGE;
    }
    if (!std::isnan(msg.current)) {
        t.current = msg.current;
        mask |= CURRENT;
    }
    self->update_telem_data(uint8_t(index), t, mask);
}

void HK_DroneCAN::handle_log_message(void *, const Canard::RxTransfer &t,
                                     const ds::uavcan::protocol::debug::LogMessage &msg)
{
    // One byte longer than the message can be and filled with zeros, so the copied text is
    // terminated even at full length.
    char text[sizeof(msg.text.data) + 1] = {};
    memcpy(text, msg.text.data, msg.text.len);
    HK_CANManager *m = HK_CANManager::get_singleton();
    // With CAN_LOGLEVEL above 0 the text goes to the ground station, and otherwise only to the
    // onboard log; it never goes to both.
    if (m != nullptr && m->_loglevel.get() > 0) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "CAN[%u] %s", unsigned(t.source_node_id), text);
        return;
    }
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger != nullptr) {
        logger->Write_MessageF("CAN[%u] %s", unsigned(t.source_node_id), text);
    }
}

void HK_DroneCAN::handle_battery_info(void *ctx, const Canard::RxTransfer &t,
                                      const HK_DC_BatteryInfo &msg)
{
    HK_BattMonitor_DroneCAN::handle_battery_info(ctx, t.source_node_id, msg);
}

void HK_DroneCAN::handle_battery_info_aux(void *ctx, const Canard::RxTransfer &t,
                                          const HK_DC_BatteryInfoAux &msg)
{
    HK_BattMonitor_DroneCAN::handle_battery_info_aux(ctx, t.source_node_id, msg);
}

void HK_DroneCAN::handle_mppt_stream(void *ctx, const Canard::RxTransfer &t,
                                     const HK_DC_MpptStream &msg)
{
    HK_BattMonitor_DroneCAN::handle_mppt_stream(ctx, t.source_node_id, msg);
}

void HK_DroneCAN::handle_output_enable_response(void *ctx, const Canard::RxTransfer &t,
                                                const ds::mppt::OutputEnable::Response &rsp)
{
    HK_BattMonitor_DroneCAN::handle_output_enable_response(ctx, t.source_node_id, rsp.enabled);
}

bool HK_DroneCAN::send_output_enable(uint8_t node_id, bool enable, bool disable)
{
    ds::mppt::OutputEnable::Request req{};
    req.enable = enable;
    req.disable = disable;
    return _mppt_output_client.request(node_id, req);
}

void HK_DroneCAN::handle_rc_input(void *ctx, const Canard::RxTransfer &t,
                                  const ds::dronecan::sensors::rc::RCInput &msg)
{
    HK_RCProtocol_DroneCAN *rc = HK::RC().dronecan();
    if (rc != nullptr) {
        rc->handle_rcinput(ctx, t.source_node_id, msg);
    }
}

bool HK_DroneCAN::handle_node_info_request(void *ctx, const Canard::RxTransfer &,
                                           const ds::uavcan::protocol::GetNodeInfo::Request &,
                                           ds::uavcan::protocol::GetNodeInfo::Response &rsp)
{
    HK_DroneCAN *self = static_cast<HK_DroneCAN *>(ctx);
    // The uptime is brought up to date here, since the stored status can be as old as the last
    // broadcast.
    self->_node_status.uptime_sec = HK_HAL::millis() / 1000U;
    rsp.status = self->_node_status;
    rsp.software_version.major = 1;
    rsp.software_version.minor = 0;
    rsp.hardware_version.major = 1;
    rsp.hardware_version.minor = 0;
    memcpy(rsp.hardware_version.unique_id, self->_unique_id, UNIQUE_ID_LEN);
    // Limited by the room in the response, not by the size of _node_name, so a longer name would
    // be cut to fit.
    const size_t n = bounded_strlen(self->_node_name, sizeof(rsp.name.data));
    memcpy(rsp.name.data, self->_node_name, n);
    rsp.name.len = uint8_t(n);
    return true;
}

// ---------------------------------------------------------------------------
// The board and the vehicle
// ---------------------------------------------------------------------------

uint8_t HK_DroneCAN::safety_state() const
{
    // The callers use 1 as safety on and 2 as safety off. The 0 given without a utility object is
    // neither, so it does not restrict the outputs.
    return hal.util != nullptr ? uint8_t(hal.util->safety_switch_state()) : 0;
}

bool HK_DroneCAN::system_armed() const
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

bool HK_DroneCAN::board_safety_mask(uint32_t &mask) const
{
    HK_BoardConfig *board = HK::boardConfig();
    if (board == nullptr) {
        return false;
    }
    mask = board->safety_mask();
    return true;
}

bool HK_DroneCAN::board_unique_id(uint8_t id[UNIQUE_ID_LEN], uint8_t &len) const
{
    return hal.util != nullptr && hal.util->get_system_id_unformatted(id, len);
}

bool HK_DroneCAN::channel_pulse(uint8_t ch, uint16_t &pulse_us) const
{
    SRV_Channels *srv = SRV_Channels::get_singleton();
    // A negative function means that the channel gives no output. pulse_us is then left untouched.
    if (srv == nullptr || srv->channel_function(ch) < 0) {
        return false;
    }
    pulse_us = srv->channel(ch).get_output_pwm();
    return true;
}

float HK_DroneCAN::vehicle_yaw_deg() const
{
    HK_AHRS *ahrs = HK_AHRS::get_singleton();
    // Centidegrees to degrees, so 9050 gives 90.5. Without an AHRS the yaw reads as 0.
    return ahrs != nullptr ? float(ahrs->yaw_cd) * 0.01f : 0.0f;
}

void HK_DroneCAN::safety_button_pressed(uint8_t press_time)
{
    HK_BoardConfig *board = HK::boardConfig();
    if (board == nullptr || hal.rcout == nullptr ||
        !board->safety_button_handle_pressed(press_time)) {
        return;
    }
    // A press that the board configuration accepts toggles the switch: off (2) goes to on, and
    // each other state goes to off.
    if (safety_state() == 2) {
        (void)hal.rcout->force_safety_on();
    } else {
        hal.rcout->force_safety_off();
    }
}

bool HK_DroneCAN::next_hardpoint(uint8_t &index, uint8_t &hardpoint_id, uint16_t &command) const
{
    const HK_Relay *relay = HK::relay();
    return relay != nullptr && relay->populate_next_command(index, hardpoint_id, command);
}

bool HK_DroneCAN::start_thread(const char *name)
{
    // False without a scheduler, which makes init() stop before it marks the node as initialized.
    return hal.scheduler != nullptr &&
           hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&HK_DroneCAN::loop, void), name,
                                        THREAD_STACK, HK_HAL::Scheduler::PRIORITY_CAN, 0);
}
