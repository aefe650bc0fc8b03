/*
 * Drives Piccolo ESCs and servos over one CAN interface from two threads. On the main thread,
 * update() copies output pulses into the device records and logs decoded servo status; on the
 * driver's thread, loop() sleeps one tick and calls tick(), which sends what is due and then
 * decodes what has arrived. The records in _escs and _servos are where the threads meet, and _lock
 * keeps decoding apart from status logging. Frames pass only once add_interface() has stored an
 * interface and init() has marked the driver initialised, since write_frame() and read_frame()
 * refuse without both.
 */
#include "can/HK_PiccoloCAN.hpp"

#include "can/HK_CANManager.hpp"
#include "core/logger/HK_Logger.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "io/srv/SRV_Channels.hpp"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define PC_OFS(m) offsetof(HK_PiccoloCAN, m)
// The default bitmasks of 65535 set bits 0 to 15, which selects all 16 devices; a selected device
// still needs a matching output function to count as active.
const HK_Param::GroupInfo HK_PiccoloCAN::var_info[] = {
    {"ESC_BM", PC_OFS(_esc_bm), {65535.0f}, 0, 1, HK_PARAM_INT32},
    {"ESC_RT", PC_OFS(_esc_rate_hz), {50.0f}, 0, 2, HK_PARAM_INT16},
    {"SRV_BM", PC_OFS(_srv_bm), {65535.0f}, 0, 3, HK_PARAM_INT32},
    {"SRV_RT", PC_OFS(_srv_rate_hz), {50.0f}, 0, 4, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef PC_OFS
#pragma GCC diagnostic pop

namespace {

const char TAG[] = "PiccoloCAN";
constexpr int16_t MIN_RATE_HZ = 1;
constexpr int16_t MAX_RATE_HZ = 500;
constexpr uint32_t TICK_US = 1000;
constexpr uint32_t NOT_INITIALISED_WAIT_US = 10000;
// Counted from before the tick's sleep of TICK_US, so this deadline has normally passed by the
// time tick() reads, and the reads drain waiting frames instead of blocking.
constexpr uint32_t READ_WINDOW_US = 250;
// Four command groups of four slots cover the 16 devices; the loops below index the records with 4
// * g + k, so this must stay in step with MAX_DEVICES.
constexpr uint8_t GROUPS = 4;

void log(HK_CANManager::LogLevel level, const char *text)
{
    if (HK_CANManager *m = HK_CANManager::get_singleton()) {
        // Passed through "%s" so that a percent sign in the text is not taken as a format; without
        // a manager the text is dropped.
        m->log_text(level, TAG, "%s", text);
    }
}

// The frame of a command or enable packet.
HK_HAL::CANFrame piccolo_frame(uint8_t packet, uint8_t type, uint8_t address, const uint8_t *data,
                               uint8_t len)
{
    // FLAG_EFF marks the 29-bit identifier as extended; handle_frame() tests for the same form and
    // masks the flag bits off before parsing.
    HK_HAL::CANFrame f(Piccolo::frame_id(packet, type, address) | HK_HAL::CANFrame::FLAG_EFF, data,
                       len);
    return f;
}

} // namespace

HK_PiccoloCAN::HK_PiccoloCAN()
{
    HK_Param::setup_object_defaults(this, var_info);
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        // Tells the ESC record which slot it fills, 0-based, while the bus address of the same
        // device is i + 1.
        _escs[i].set_index(i);
    }
    _lock = hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
    log(HK_CANManager::LOG_INFO, "PiccoloCAN: constructed\n\r");
}

HK_PiccoloCAN::~HK_PiccoloCAN()
{
    delete _lock;
}

HK_PiccoloCAN *HK_PiccoloCAN::get_pcan(uint8_t driver_index)
{
    HK_CANManager *m = HK_CANManager::get_singleton();
    // The type is checked before the cast below, because the manager's driver 0 is an
    // HK_PiccoloCAN only while that protocol is selected.
    if (driver_index != 0 || m == nullptr || m->get_driver_type(0) != HK_CAN::PiccoloCAN) {
        return nullptr;
    }
    return static_cast<HK_PiccoloCAN *>(m->get_driver(0));
}

void HK_PiccoloCAN::init(uint8_t driver_index, bool)
{
    _driver_index = driver_index;
    log(HK_CANManager::LOG_DEBUG, "PiccoloCAN: starting init\n\r");
    if (_initialized) {
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: already initialized\n\r");
        return;
    }
    // The longest name, "PiccoloCAN_255", takes 14 characters and the terminator, which fits the
    // 16-byte member.
    snprintf(_thread_name, sizeof(_thread_name), "PiccoloCAN_%u", unsigned(driver_index));
    // Marked before the thread starts: at its higher priority it runs at
    // once and would find the driver not yet initialised.
    _initialized = true;
    if (!start_thread(_thread_name)) {
        _initialized = false;
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: couldn't create thread\n\r");
        return;
    }
    log(HK_CANManager::LOG_DEBUG, "PiccoloCAN: init done\n\r");
}

bool HK_PiccoloCAN::start_thread(const char *name)
{
    return hal.scheduler != nullptr &&
           hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&HK_PiccoloCAN::loop, void), name,
                                        THREAD_STACK, HK_HAL::Scheduler::PRIORITY_CAN, 1);
}

bool HK_PiccoloCAN::add_interface(HK_HAL::CANIface *can_iface)
{
    // The first accepted interface stays for the life of the driver; a second one is refused
    // without disturbing it.
    if (_iface != nullptr) {
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: Multiple Interface not supported\n\r");
        return false;
    }
    if (can_iface == nullptr) {
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: CAN driver not found\n\r");
        return false;
    }
    if (!can_iface->is_initialized()) {
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized\n\r");
        return false;
    }
    if (!can_iface->set_event_handle(&_event)) {
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: Cannot add event handle\n\r");
        return false;
    }
    // Stored last, so a non-null _iface has passed all the checks above and has its event handle
    // attached.
    _iface = can_iface;
    return true;
}

// ---------------------------------------------------------------------------
// The main thread's side
// ---------------------------------------------------------------------------

int16_t HK_PiccoloCAN::motor_function(uint8_t i)
{
    // The motor functions lie in two separate ranges: index 7 gives 40, index 8 gives 82 and index
    // 15 gives 89.
    return int16_t(i < 8 ? 33 + i : 74 + i);
}

bool HK_PiccoloCAN::esc_active(uint8_t i) const
{
    SRV_Channels *srv = SRV_Channels::get_singleton();
    // The range test comes first so that the shift stays within the mask; bit 0 stands for the ESC
    // at index 0.
    return i < MAX_DEVICES && (uint32_t(_esc_bm.get()) & (1UL << i)) != 0 && srv != nullptr &&
           srv->function_assigned(motor_function(i));
}

bool HK_PiccoloCAN::servo_active(uint8_t i) const
{
    SRV_Channels *srv = SRV_Channels::get_singleton();
    if (i >= MAX_DEVICES || (uint32_t(_srv_bm.get()) & (1UL << i)) == 0 || srv == nullptr) {
        return false;
    }
    const int16_t f = srv->channel_function(i);
    // Motor functions are left to the ESC side, so an output carrying one is never also driven as
    // a servo; function 0 or below counts as unused.
    return f > 0 && !SRV_Channel::is_motor(f);
}

void HK_PiccoloCAN::update()
{
    SRV_Channels *srv = SRV_Channels::get_singleton();
    if (srv == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        uint16_t pulse = 0;
        // When no pulse is available for the function, the record is left as it was and no zero is
        // written into it.
        if (servo_active(i) && srv->get_output_pwm(srv->channel_function(i), pulse)) {
            _servos[i].set_command(int16_t(pulse));
        }
    }
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        uint16_t pulse = 0;
        if (esc_active(i) && srv->get_output_pwm(motor_function(i), pulse)) {
            _escs[i].set_command(pulse);
        }
    }
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr || !logger->logging_enabled()) {
        // Commands have already been stored by this point, so switching logging off affects only
        // the status records.
        return;
    }
    // handle_frame() holds the same lock while decoding, so the two status structures read below
    // cannot change halfway through a record.
    WITH_SEMAPHORE(_lock);
    const uint64_t now = HK_HAL::micros64();
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        HK_PiccoloCAN_Servo &s = _servos[i];
        if (!s.take_status()) {
            continue;
        }
        const Piccolo::ServoStatusA &a = s.status_a();
        const Piccolo::ServoStatusB &b = s.status_b();
        // Scales centivolts and centiamps to volts and amps, so a voltage_cV of 1200 is logged as
        // 12.0. The duty loses its sign before narrowing, so -40 is logged as 40, and the single
        // temperature fills two arguments.
        logger->Write_ServoStatus(now, i, float(a.position), float(b.current_cA) * 0.0001f,
                                  float(b.speed), uint8_t(abs(int(b.duty))), float(a.command),
                                  float(b.voltage_cV) * 0.01f, float(b.current_cA) * 0.01f,
                                  float(b.temp_degC), float(b.temp_degC), a.errors);
    }
}

// Stops at the first failing device and writes reason only then. Inactive devices cannot block
// arming, and numbers in the text are 1-based, so index 0 reads "Servo 1".
bool HK_PiccoloCAN::pre_arm_check(char *reason, uint8_t reason_len)
{
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        if (servo_active(i) && !is_servo_present(i)) {
            snprintf(reason, reason_len, "Servo %u not detected", unsigned(i + 1));
            return false;
        }
    }
    for (uint8_t i = 0; i < MAX_DEVICES; i++) {
        if (!esc_active(i)) {
            continue;
        }
        if (!is_esc_present(i)) {
            snprintf(reason, reason_len, "ESC %u not detected", unsigned(i + 1));
            return false;
        }
        // Asked only after presence is established, so a silent ESC is reported as not detected,
        // whatever its inhibit state.
        if (is_esc_hardware_inhibited(i)) {
            snprintf(reason, reason_len, "ESC %u is hardware inhibited", unsigned(i + 1));
            return false;
        }
    }
    return true;
}

bool HK_PiccoloCAN::is_servo_present(uint8_t i, uint32_t timeout_ms) const
{
    return i < MAX_DEVICES && _servos[i].is_connected(timeout_ms, HK_HAL::micros64());
}

bool HK_PiccoloCAN::is_esc_present(uint8_t i, uint32_t timeout_ms) const
{
    return i < MAX_DEVICES && _escs[i].is_connected(timeout_ms, HK_HAL::micros64());
}

bool HK_PiccoloCAN::is_servo_enabled(uint8_t i) const
{
    // Presence is part of the answer: a servo that has gone silent counts as not enabled, even if
    // its record still says otherwise. send_servo_messages() relies on this to go back to sending
    // enables.
    return is_servo_present(i) && _servos[i].is_enabled();
}

bool HK_PiccoloCAN::is_esc_enabled(uint8_t i) const
{
    return is_esc_present(i) && _escs[i].is_enabled();
}

bool HK_PiccoloCAN::is_esc_hardware_inhibited(uint8_t i) const
{
    // Looks at the record alone, without a presence check; callers that need a current answer test
    // is_esc_present() first, as pre_arm_check() does.
    return i < MAX_DEVICES && _escs[i].is_hardware_inhibited();
}

// ---------------------------------------------------------------------------
// The driver's thread
// ---------------------------------------------------------------------------

bool HK_PiccoloCAN::write_frame(HK_HAL::CANFrame &frame, uint64_t deadline_us)
{
    if (!_initialized || _iface == nullptr) {
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized for write_frame\n\r");
        return false;
    }
    // The two flags go in as what to wait for and come back as what is ready, so write_select is
    // tested again after select() returns.
    bool read_select = false;
    bool write_select = true;
    if (!_iface->select(read_select, write_select, &frame, deadline_us) || !write_select) {
        return false;
    }
    return _iface->send(frame, deadline_us, SEND_FLAGS) == 1;
}

bool HK_PiccoloCAN::read_frame(HK_HAL::CANFrame &frame, uint64_t deadline_us)
{
    if (!_initialized || _iface == nullptr) {
        log(HK_CANManager::LOG_ERROR, "PiccoloCAN: Driver not initialized for read_frame\n\r");
        return false;
    }
    bool read_select = true;
    bool write_select = false;
    if (!_iface->select(read_select, write_select, nullptr, deadline_us) || !read_select) {
        return false;
    }
    // receive() needs somewhere to put the timestamp and flags, but neither is passed on;
    // handle_frame() takes its own time.
    uint64_t timestamp_us = 0;
    HK_HAL::CANIface::CanIOFlags flags = 0;
    return _iface->receive(frame, timestamp_us, flags) > 0;
}

bool HK_PiccoloCAN::armed() const
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

void HK_PiccoloCAN::clamp_rates()
{
    for (HK_Int16 *rate : {&_esc_rate_hz, &_srv_rate_hz}) {
        const int16_t r = rate->get();
        if (r < MIN_RATE_HZ || r > MAX_RATE_HZ) {
            // Values below 1 become 1 and values above 500 become 500, written back to the
            // parameter itself, so 0 reads as 1 afterwards.
            rate->set(r < MIN_RATE_HZ ? MIN_RATE_HZ : MAX_RATE_HZ);
        }
    }
}

void HK_PiccoloCAN::loop()
{
    while (true) {
        if (!_initialized) {
            log(HK_CANManager::LOG_ERROR, "PiccoloCAN: not initialized\n\r");
            // Sleeps before looking again, so that a driver not yet initialised neither spins at
            // the CAN priority nor floods the log.
            hal.scheduler->delay_microseconds(NOT_INITIALISED_WAIT_US);
            continue;
        }
        clamp_rates();
        // Taken before the sleep, because tick() derives its read deadline from the start of the
        // tick.
        const uint64_t started = HK_HAL::micros64();
        hal.scheduler->delay_microseconds(TICK_US);
        tick(started);
    }
}

void HK_PiccoloCAN::tick(uint64_t started_us)
{
    // Repeated here although loop() has just clamped: a parameter may change during the sleep, and
    // tick() can be called directly. A rate of 0 would otherwise divide by zero below.
    clamp_rates();
    // The period is in ticks of about 1 ms, so 50 Hz gives 20; the clamped range keeps it between
    // 2 and 1000.
    const uint16_t esc_period = uint16_t(1000 / _esc_rate_hz.get());
    const uint16_t srv_period = uint16_t(1000 / _srv_rate_hz.get());
    if (esc_period < _esc_counter) {
        send_esc_messages();
        _esc_counter = 0;
    } else {
        _esc_counter++;
    }
    if (srv_period < _srv_counter) {
        send_servo_messages();
        _srv_counter = 0;
    } else {
        _srv_counter++;
    }
    HK_HAL::CANFrame frame;
    // Reading follows sending, so the enabled and present states used by the messages above come
    // from frames decoded on earlier ticks.
    while (read_frame(frame, started_us + READ_WINDOW_US)) {
        (void)handle_frame(frame);
    }
}

void HK_PiccoloCAN::send_esc_messages()
{
    // An empty mask silences the ESC side altogether, including the disable broadcast.
    if (_esc_bm.get() == 0) {
        return;
    }
    // One deadline is shared by all the frames of this pass, so a slow bus leaves the later ones
    // less time to wait.
    const uint64_t deadline = HK_HAL::micros64() + FRAME_DEADLINE_US;
    uint8_t data[8];
    if (!armed()) {
        const uint8_t len = Piccolo::encode_esc_disable(data);
        HK_HAL::CANFrame f = piccolo_frame(Piccolo::ESC_DISABLE, Piccolo::TYPE_ESC,
                                           Piccolo::ADDRESS_BROADCAST, data, len);
        (void)write_frame(f, deadline);
        // While disarmed the broadcast is the only ESC traffic; enables and commands are not sent,
        // and pending commands are not taken from the records.
        return;
    }
    for (uint8_t g = 0; g < GROUPS; g++) {
        // Slots start as NO_COMMAND because a group frame always carries four values, and an
        // inactive or not yet enabled ESC shares it with its neighbours.
        uint16_t us[4] = {Piccolo::NO_COMMAND, Piccolo::NO_COMMAND, Piccolo::NO_COMMAND,
                          Piccolo::NO_COMMAND};
        bool any = false;
        for (uint8_t k = 0; k < 4; k++) {
            // Group 2, slot 1 is index 9, which has bus address 10.
            const uint8_t i = uint8_t(4 * g + k);
            if (!esc_active(i)) {
                continue;
            }
            HK_PiccoloCAN_ESC &esc = _escs[i];
            const bool present = is_esc_present(i);
            // An ESC that is not present is still given its command; only one that is present and
            // reports itself disabled gets an enable frame in place of its pulse.
            if (!present || esc.is_enabled()) {
                uint16_t pulse = 0;
                if (esc.take_command(pulse)) {
                    us[k] = pulse;
                    any = true;
                }
            } else {
                const uint8_t len = Piccolo::encode_esc_enable(data);
                HK_HAL::CANFrame f =
                    piccolo_frame(Piccolo::ENABLE, Piccolo::TYPE_ESC, uint8_t(i + 1), data, len);
                (void)write_frame(f, deadline);
            }
        }
        // A group in which no ESC yielded a command is not sent at all.
        if (any) {
            const uint8_t len = Piccolo::encode_esc_command(data, us);
            HK_HAL::CANFrame f =
                piccolo_frame(uint8_t(Piccolo::COMMAND_GROUP_0 + g), Piccolo::TYPE_ESC,
                              Piccolo::ADDRESS_BROADCAST, data, len);
            (void)write_frame(f, deadline);
        }
    }
}

// Follows the grouping of send_esc_messages() but has no arming condition, so servos are enabled
// and moved while the vehicle is disarmed too.
void HK_PiccoloCAN::send_servo_messages()
{
    if (_srv_bm.get() == 0) {
        return;
    }
    const uint64_t deadline = HK_HAL::micros64() + FRAME_DEADLINE_US;
    uint8_t data[8];
    for (uint8_t g = 0; g < GROUPS; g++) {
        int16_t us[4] = {int16_t(Piccolo::NO_COMMAND), int16_t(Piccolo::NO_COMMAND),
                         int16_t(Piccolo::NO_COMMAND), int16_t(Piccolo::NO_COMMAND)};
        bool any = false;
        for (uint8_t k = 0; k < 4; k++) {
            const uint8_t i = uint8_t(4 * g + k);
            if (!servo_active(i)) {
                continue;
            }
            HK_PiccoloCAN_Servo &servo = _servos[i];
            // Unlike the ESC side, a servo that is absent or disabled gets an enable frame,
            // without payload, on each pass until it reports itself enabled; its slot stays
            // NO_COMMAND meanwhile.
            if (is_servo_enabled(i)) {
                int16_t pulse = 0;
                if (servo.take_command(pulse)) {
                    us[k] = pulse;
                    any = true;
                }
            } else {
                HK_HAL::CANFrame f =
                    piccolo_frame(Piccolo::ENABLE, Piccolo::TYPE_SERVO, uint8_t(i + 1), nullptr, 0);
                (void)write_frame(f, deadline);
            }
        }
        if (any) {
            const uint8_t len = Piccolo::encode_servo_positions(data, us);
            HK_HAL::CANFrame f =
                piccolo_frame(uint8_t(Piccolo::COMMAND_GROUP_0 + g), Piccolo::TYPE_SERVO,
                              Piccolo::ADDRESS_BROADCAST, data, len);
            (void)write_frame(f, deadline);
        }
    }
}

bool HK_PiccoloCAN::handle_frame(const HK_HAL::CANFrame &frame)
{
    uint8_t packet = 0, type = 0, address = 0;
    // The address bounds protect the array accesses below: addresses 1 to 16 map to indices 0 to
    // 15, and address 0 would index before the array.
    if (!frame.isExtended() ||
        !Piccolo::parse_id(frame.id & HK_HAL::CANFrame::MASK_EXT_ID, packet, type, address) ||
        address < 1 || address > MAX_DEVICES) {
        return false;
    }
    const uint64_t now = HK_HAL::micros64();
    // Held while the record decodes the frame, so that update() does not log a half-written
    // status.
    WITH_SEMAPHORE(_lock);
    if (type == Piccolo::TYPE_SERVO) {
        return _servos[address - 1].handle_can_frame(frame, now);
    }
    if (type == Piccolo::TYPE_ESC) {
        return _escs[address - 1].handle_can_frame(frame, now);
    }
    return false;
}
