/*
 * Brings the firmware up, runs its main loop and takes it down for a reboot, reaching the sensors,
 * links and outputs through a services object and the HAL. setup() loads the parameters, starts
 * the scheduler and opens the links; loop() then runs one scheduler pass at a time and reports new
 * internal errors. A static delay callback, registered partway through setup(), keeps the ground
 * link alive while start-up code waits, finding the object through the singleton. The rest is
 * mostly bodies of periodic tasks, of which tuning the harmonic notches to motor speed is the
 * largest.
 */
#include "core/mainloop/HK_Vehicle.hpp"

#include "core/common/HK_FWVersion.hpp"
#include "core/common/HK_MemoryInfo.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/mainloop/HK_LogSink.hpp"
#include "core/mainloop/HK_VehicleServices.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"

#include <cfloat>
#include <cmath>

#include <cstddef>

namespace {

HK_Vehicle *vehicle_singleton = nullptr;

constexpr uint16_t DELAY_CALLBACK_MIN_MS = 5;
constexpr uint32_t HEARTBEAT_INTERVAL_MS = 1000;
constexpr uint32_t LINK_SERVICE_INTERVAL_MS = 20;
constexpr uint32_t INIT_TEXT_INTERVAL_MS = 5000;
constexpr uint16_t REBOOT_SETTLE_MS = 200;
constexpr uint16_t STORAGE_POLL_MS = 10;
constexpr uint8_t OUTPUT_BANNER_LEN = 50;
constexpr uint8_t ERROR_CODE_INTERNAL_ERROR = 1;

// Harmonic-notch tracking.
constexpr uint8_t NUM_HARMONIC_NOTCHES = 2;
constexpr uint32_t NOTCH_UPDATE_INTERVAL_US = 5000;
constexpr int16_t NOTCH_OPT_DYNAMIC_HARMONIC = 1 << 1; // one notch per motor
constexpr int16_t NOTCH_OPT_LOOP_RATE_UPDATE = 1 << 2; // update in every loop
constexpr uint8_t MAX_MOTOR_FREQS = 12;
// Values compared with the notch's tracking_mode(). A mode not listed here leaves the notch at its
// centre frequency.
enum NotchMode : int8_t {
    NOTCH_MODE_THROTTLE = 1,
    NOTCH_MODE_RPM = 2,
    NOTCH_MODE_ESC = 3,
    NOTCH_MODE_RPM2 = 5,
};

} // namespace

// Members described by offset; the class is not standard layout, which
// offsetof supports here for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_Vehicle::var_info[HK_Vehicle::NUM_PARAMS + 1] = {
    {"VISO",
     offsetof(HK_Vehicle, visualodom_params),
     {&HK_Vehicle::visualodom_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     3,
     HK_PARAM_GROUP},
    {"VTX_",
     offsetof(HK_Vehicle, vtx_params),
     {&HK_Vehicle::vtx_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     4,
     HK_PARAM_GROUP},
    {"FRSKY_",
     offsetof(HK_Vehicle, frsky_params),
     {&HK_Vehicle::frsky_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     6,
     HK_PARAM_GROUP},
    {"ARSPD",
     offsetof(HK_Vehicle, airspeed_params),
     {&HK_Vehicle::airspeed_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     10,
     HK_PARAM_GROUP},
    {"CUST_ROT",
     offsetof(HK_Vehicle, custom_rotations),
     {HK_CustomRotations::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     11,
     HK_PARAM_GROUP},
    {"ESC_TLM",
     offsetof(HK_Vehicle, esc_telem_params),
     {&HK_Vehicle::esc_telem_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     12,
     HK_PARAM_GROUP},
    {"FENCE_",
     offsetof(HK_Vehicle, fence_params),
     {&HK_Vehicle::fence_var_info},
     HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER,
     14,
     HK_PARAM_GROUP},
    {"FLTMODE_GCSBLOCK",
     offsetof(HK_Vehicle, flight_mode_GCS_block),
     {0.0f},
     0,
     20,
     HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

// The parameter table above holds the addresses of these pointers, not their values, so the table
// can stay constant while the group descriptions are filled in at run time. They are null until
// then.
const HK_Param::GroupInfo *HK_Vehicle::esc_telem_var_info = nullptr;
const HK_Param::GroupInfo *HK_Vehicle::vtx_var_info = nullptr;
const HK_Param::GroupInfo *HK_Vehicle::visualodom_var_info = nullptr;
const HK_Param::GroupInfo *HK_Vehicle::frsky_var_info = nullptr;
const HK_Param::GroupInfo *HK_Vehicle::airspeed_var_info = nullptr;
const HK_Param::GroupInfo *HK_Vehicle::fence_var_info = nullptr;

// Only one vehicle may exist at a time, because the delay callback and HK::vehicle() find it
// through the singleton; a second one panics before its defaults or tasks are set up.
HK_Vehicle::HK_Vehicle(HK_VehicleServices &services, HK_HAL::Semaphore *scheduler_sem)
    : scheduler(scheduler_sem), _services(services)
{
    if (vehicle_singleton != nullptr) {
        HK_HAL::panic("Too many Vehicles");
    }
    vehicle_singleton = this;
    HK_Param::setup_object_defaults(this, var_info);

    typedef HK_Vehicle V;
    // The functors are bound to this object, so the table cannot be a shared static one. It is
    // built here and copied into the member array, whose address is later handed out.
    const HK_Scheduler::Task common[NUM_COMMON_TASKS] = {
        {FUNCTOR_BIND_MEMBER(&V::airspeed_update, void), "update", 10, 100, 41},
        {FUNCTOR_BIND_MEMBER(&V::compass_cal_update, void), "cal_update", 100, 200, 75},
        {FUNCTOR_BIND_MEMBER(&V::notify_update, void), "update", 50, 300, 78},
        {FUNCTOR_BIND_MEMBER(&V::update_dynamic_notch_at_specified_rate, void),
         "update_dynamic_notch_at_specified_rate", 0, 200, 215},
        {FUNCTOR_BIND_MEMBER(&V::vtx_update, void), "update", 2, 100, 220},
        {FUNCTOR_BIND_MEMBER(&V::send_watchdog_reset_statustext, void),
         "send_watchdog_reset_statustext", 0.1f, 20, 225},
        {FUNCTOR_BIND_MEMBER(&V::esc_telem_update, void), "update", 100, 50, 230},
        {FUNCTOR_BIND_MEMBER(&V::accel_cal_update, void), "accel_cal_update", 10, 100, 245},
        {FUNCTOR_BIND_MEMBER(&V::fence_update, void), "update", 10, 100, 248},
        {FUNCTOR_BIND_MEMBER(&V::one_Hz_update, void), "one_Hz_update", 1, 100, 252},
        {FUNCTOR_BIND_MEMBER(&V::update_arming, void), "update_arming", 1, 50, 253},
    };
    for (uint8_t i = 0; i < NUM_COMMON_TASKS; i++) {
        _common_tasks[i] = common[i];
    }
}

HK_Vehicle::~HK_Vehicle()
{
    if (vehicle_singleton == this) {
        vehicle_singleton = nullptr;
    }
}

HK_Vehicle *HK::vehicle()
{
    return vehicle_singleton;
}

// Gives out a pointer into this object, not a copy, so the list is valid only as long as the
// vehicle exists.
void HK_Vehicle::get_common_scheduler_tasks(const HK_Scheduler::Task *&tasks,
                                            uint8_t &num_tasks) const
{
    tasks = _common_tasks;
    num_tasks = NUM_COMMON_TASKS;
}

namespace {
// The board's free heap, for the growable containers.
uint32_t board_available_memory()
{
    // Without a HAL utility object the largest value is reported, so that a check against free
    // memory does not refuse growth.
    return hal.util != nullptr ? hal.util->available_memory() : UINT32_MAX;
}
} // namespace

// The order matters: the console opens first because it needs no parameters, the table is checked
// before values are loaded through it, and the serial ports open only after loading because their
// protocols and baud rates are parameters.
void HK_Vehicle::setup()
{
    hk_set_available_memory_fn(&board_available_memory);
    _services.setup_sketch_defaults();
    serial_manager.init_console();
    if (hal.console != nullptr) {
        hal.console->printf("\n\nInit %s\n\nFree RAM: %u\n", HK::fwversion().fw_string,
                            unsigned(hal.util->available_memory()));
    }
    if (!_services.check_var_info()) {
        HK_HAL::panic("Bad parameter table");
    }
    load_parameters();
    if (_services.sd_slowdown_set()) {
        _services.remount_sdcard();
    }

    const HK_Scheduler::Task *tasks = nullptr;
    uint8_t task_count = 0;
    uint32_t log_bit = 0;
    // The pointers and count start empty and are filled by this call; the scheduler's loop period
    // is read only after its init() has run.
    get_scheduler_tasks(tasks, task_count, log_bit);
    scheduler.init(tasks, task_count, log_bit);
    _loop_period_s = scheduler.loop_period_s();

    set_control_channels();
    _services.gcs_init();
    serial_manager.init();
    _services.gcs_setup_console();
    // Registered once the ports and the ground link are set up, since the callback uses them, and
    // before init_halvark(), so that waits in the longer start-up work still send heartbeats and
    // serve the link.
    hal.scheduler->register_delay_callback(scheduler_delay_callback, DELAY_CALLBACK_MIN_MS);

    init_halvark();

    _services.airspeed_init();
    _services.srv_init();
    _services.visual_odom_init();
    _services.vtx_init();
    // Sent once here, without waiting for the slow periodic task that repeats it.
    send_watchdog_reset_statustext();
    _services.fence_init();
    custom_rotations.init();
    _services.invalidate_parameter_count();
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Halvark Ready");
}

void HK_Vehicle::loop()
{
    scheduler.loop();
    _loop_period_s = scheduler.loop_period_s();
    // Checked after the scheduler pass, so the safety set-up happens once the first pass has
    // finished.
    if (!_done_safety_init) {
        first_loop();
    }
    report_internal_errors();
}

void HK_Vehicle::first_loop()
{
    _done_safety_init = true;
    _services.init_safety();
    char banner[OUTPUT_BANNER_LEN] = {};
    if (hal.rcout != nullptr && hal.rcout->get_output_mode_banner(banner, sizeof(banner))) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s", banner);
    }
}

void HK_Vehicle::report_internal_errors()
{
    const uint32_t errors = HK::internalerror().errors();
    // The whole error mask is compared with the one last reported, so a standing error is
    // announced once, and a further bit causes a new message showing the full mask.
    if (errors == _reported_internal_errors) {
        return;
    }
    if (HK::log_sink() != nullptr) {
        HK::log_sink()->write_error(HK_LogSink::ERROR_SUBSYSTEM_INTERNAL_ERROR,
                                    ERROR_CODE_INTERNAL_ERROR);
    }
    HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "Internal Errors 0x%x", unsigned(errors));
    _reported_internal_errors = errors;
}

// Runs inside delays, when the main loop is not serving the link. It has three independent timers:
// heartbeat and system status about every second, link and notify service about every 20 ms, and a
// progress text about every 5 s.
void HK_Vehicle::scheduler_delay_callback()
{
    HK_Vehicle *v = HK::vehicle();
    if (v == nullptr) {
        return;
    }
    // The pointer is kept for the whole call, so that writes are enabled again on the same sink
    // they were disabled on.
    HK_LogSink *log = HK::log_sink();
    if (log != nullptr) {
        log->set_writes_enabled(false);
    }
    const uint32_t now_ms = HK_HAL::millis();
    if (now_ms - v->_last_heartbeat_ms > HEARTBEAT_INTERVAL_MS) {
        v->_last_heartbeat_ms = now_ms;
        v->_services.gcs_send_message(MSG_HEARTBEAT);
        v->_services.gcs_send_message(MSG_SYS_STATUS);
    }
    if (now_ms - v->_last_link_service_ms > LINK_SERVICE_INTERVAL_MS) {
        v->_last_link_service_ms = now_ms;
        v->_services.gcs_update_receive();
        v->_services.gcs_update_send();
        v->_services.notify_update();
    }
    if (now_ms - v->_last_init_text_ms > INIT_TEXT_INTERVAL_MS) {
        v->_last_init_text_ms = now_ms;
        // In the configuration error loop start-up does not go on, so the text asks for a fix
        // instead of reporting progress.
        if (v->_services.in_config_error_loop()) {
            HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL,
                                         "Config Error: fix problem then reboot");
        } else {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Initialising Halvark");
        }
    }
    if (log != nullptr) {
        log->set_writes_enabled(true);
    }
}

// Each notch is paced here by its own timestamp, not by the task table, where this task's rate is
// 0. Notches with the loop-rate option are updated on every call. For the others the limit must be
// exceeded: with calls 2500 us apart and the last update at 0, the calls at 2500 and 5000 are
// skipped and the one at 7500 updates.
void HK_Vehicle::update_dynamic_notch_at_specified_rate()
{
    for (uint8_t i = 0; i < NUM_HARMONIC_NOTCHES; i++) {
        HK_NotchTarget *notch = _services.harmonic_notch(i);
        if (notch == nullptr) {
            continue;
        }
        if ((notch->params().options() & NOTCH_OPT_LOOP_RATE_UPDATE) != 0) {
            update_dynamic_notch(*notch);
            continue;
        }
        const uint32_t now_us = HK_HAL::micros();
        if (now_us - _last_notch_update_us[i] > NOTCH_UPDATE_INTERVAL_US) {
            update_dynamic_notch(*notch);
            _last_notch_update_us[i] = now_us;
        }
    }
}

// Scales the centre frequency by the square root of throttle over reference, as motor speed rises
// roughly with the root of thrust. The caller has already ruled out a reference near zero, which
// is the divisor here.
void HK_Vehicle::update_throttle_notch(HK_NotchTarget &notch)
{
    const HarmonicNotchFilterParams &p = notch.params();
    float throttle_pct = 0.0f;
    const float throttle =
        _services.motors_throttle_pct(throttle_pct) ? fabsf(throttle_pct / 100.0f) : 0.0f;
    // With centre 80 Hz, reference 0.36 and throttle 9 %, the scale is sqrt(0.25) = 0.5, giving 40
    // Hz. A minimum ratio of 0.7 would hold it at 56 Hz. With no throttle reading the scale is 0
    // and the minimum ratio applies.
    const float scale = sqrtf(throttle / p.reference());
    notch.update_freq_hz(p.center_freq_hz() *
                         (scale > p.freq_min_ratio() ? scale : p.freq_min_ratio()));
}

void HK_Vehicle::update_dynamic_notch(HK_NotchTarget &notch)
{
    const HarmonicNotchFilterParams &p = notch.params();
    if (!p.enabled()) {
        return;
    }
    const float ref = p.reference();
    const float base_hz = p.center_freq_hz();
    // Returning here also keeps a zero reference away from the division in
    // update_throttle_notch().
    if (fabsf(ref) < FLT_EPSILON) {
        notch.update_freq_hz(base_hz); // a fixed notch
        return;
    }
    notch.set_inactive(false);
    float freq_hz = base_hz;
    switch (p.tracking_mode()) {
    case NOTCH_MODE_THROTTLE:
        update_throttle_notch(notch);
        return;
    case NOTCH_MODE_RPM:
    case NOTCH_MODE_RPM2: {
        // With reference 1, centre 80 Hz and minimum ratio 0.5, 3000 rpm gives 50 Hz, while 1800
        // rpm gives 30 Hz and is raised to 40 Hz. Without a reading the notch goes to the centre
        // frequency, not to the minimum.
        float rpm = 0.0f;
        const uint8_t sensor = p.tracking_mode() == NOTCH_MODE_RPM ? 0 : 1;
        if (_services.rpm_reading(sensor, rpm)) {
            const float min_hz = base_hz * p.freq_min_ratio();
            const float rpm_hz = rpm * ref / 60.0f;
            freq_hz = rpm_hz > min_hz ? rpm_hz : min_hz;
        }
        break;
    }
    case NOTCH_MODE_ESC:
        if ((p.options() & NOTCH_OPT_DYNAMIC_HARMONIC) != 0) {
            float freqs_hz[MAX_MOTOR_FREQS] = {};
            const uint8_t n = _services.esc_motor_frequencies_hz(MAX_MOTOR_FREQS, freqs_hz);
            // With no motor frequencies to follow, the throttle estimate stands in for them.
            if (n == 0) {
                update_throttle_notch(notch);
                return;
            }
            for (uint8_t i = 0; i < n; i++) {
                // Positive frequencies below the centre are raised to it; a zero is passed on
                // unchanged, so it stays distinguishable from a slowly turning motor.
                if (freqs_hz[i] > 0.0f && freqs_hz[i] < base_hz) {
                    freqs_hz[i] = base_hz;
                }
            }
            notch.update_frequencies_hz(n, freqs_hz);
            return;
        } else {
            // The average speed is turned from rpm to Hz and scaled: 6000 rpm with reference 1
            // gives 100 Hz. The floor is the centre frequency itself; the minimum ratio is not
            // used in this mode.
            const float esc_hz = _services.esc_average_motor_rpm() / 60.0f * ref;
            freq_hz = esc_hz > base_hz ? esc_hz : base_hz;
        }
        break;
    default:
        break;
    }
    notch.update_freq_hz(freq_hz);
}

// Arming hides an earlier crash: the reason for the last disarm counts only while disarmed.
bool HK_Vehicle::is_crashed() const
{
    if (_services.is_armed()) {
        return false;
    }
    return _services.last_disarm_was_crash();
}

void HK_Vehicle::notify_no_such_mode(uint8_t mode)
{
    HK_HAL::StatusTextSink::send(SEVERITY_WARNING, "No such mode %u", unsigned(mode));
    if (HK::log_sink() != nullptr) {
        HK::log_sink()->write_error(HK_LogSink::ERROR_SUBSYSTEM_FLIGHT_MODE, mode);
    }
}

bool HK_Vehicle::block_GCS_mode_change(uint8_t mode, const uint8_t *mode_list,
                                       uint8_t list_length) const
{
    if (mode_list == nullptr) {
        return false;
    }
    // The mask bit is the mode's position in the list, not its number. With the list 0, 2, 5 and a
    // mask of 4, mode 5 at position 2 is blocked and mode 2 is not. The first match decides,
    // positions from 32 on have no bit and cannot be blocked, and a mode not in the list is not
    // blocked.
    for (uint8_t i = 0; i < list_length; i++) {
        if (mode_list[i] == mode) {
            return i < 32 && (static_cast<uint32_t>(flight_mode_GCS_block.get()) & (1UL << i)) != 0;
        }
    }
    return false;
}

void HK_Vehicle::accel_cal_update()
{
    if (_services.is_armed()) {
        return;
    }
    _services.accel_cal_update();
}

// Does nothing unless the last reset came from the watchdog. The precision in %.4s limits the
// thread name to four characters, so it needs no terminating zero.
void HK_Vehicle::send_watchdog_reset_statustext()
{
    if (!hal.util->was_watchdog_reset()) {
        return;
    }
    const HK_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
    HK_HAL::StatusTextSink::send(
        SEVERITY_CRITICAL,
        "WDG: T%d SL%u FL%u FT%u FA%x FTP%u FLR%x FICSR%u MM%u MC%u IE%u IEC%u TN:%.4s",
        int(pd.scheduler_task), unsigned(pd.semaphore_line), unsigned(pd.fault_line),
        unsigned(pd.fault_type), unsigned(pd.fault_addr), unsigned(pd.fault_thd_prio),
        unsigned(pd.fault_lr), unsigned(pd.fault_icsr), unsigned(pd.last_mavlink_msgid),
        unsigned(pd.last_mavlink_cmd), unsigned(pd.internal_errors),
        unsigned(pd.internal_error_count), pd.thread_name4);
}

// Outputs are dealt with first, then the parameters are flushed, and only then does it wait for
// storage, so that the wait covers the values just flushed.
void HK_Vehicle::reboot(bool hold_in_bootloader)
{
    if (should_zero_rc_outputs_on_reboot()) {
        _services.zero_rc_outputs();
    }
    _services.notify_set_rebooting();
    // Called directly so that the rebooting state is shown now; the periodic notify task will not
    // get another turn.
    _services.notify_update();
    if (hal.rcout != nullptr) {
        (void)hal.rcout->force_safety_on();
    }
    _services.flush_parameters();
    // Removes the callback so that the delays below no longer send heartbeats or serve the link.
    hal.scheduler->register_delay_callback(nullptr, DELAY_CALLBACK_MIN_MS);

    // Changes made just before the reboot still sit in the RAM mirror: wait
    // (bounded) until the storage thread has written them to flash.
    if (hal.storage != nullptr && hal.storage->flush_pending()) {
        // Announces the longest time the rest can take, the full storage wait plus the settling
        // delay.
        hal.scheduler->expect_delay_ms(REBOOT_STORAGE_WAIT_MS + REBOOT_SETTLE_MS);
        // Polls every 10 ms and leaves as soon as nothing is pending. When the limit is reached
        // the reboot goes ahead anyway, so stuck storage cannot prevent it.
        for (uint16_t waited_ms = 0;
             waited_ms < REBOOT_STORAGE_WAIT_MS && hal.storage->flush_pending();
             waited_ms = static_cast<uint16_t>(waited_ms + STORAGE_POLL_MS)) {
            hal.scheduler->delay(STORAGE_POLL_MS);
        }
    }
    hal.scheduler->delay(REBOOT_SETTLE_MS);
    hal.scheduler->reboot(hold_in_bootloader);
}

void HK_Vehicle::set_likely_flying(bool b)
{
    // Only the change from not flying to flying sets the time, so repeated calls with true keep
    // the moment the flight began.
    if (b && !_likely_flying) {
        _likely_flying_time_ms = HK_HAL::millis();
    }
    _likely_flying = b;
}
