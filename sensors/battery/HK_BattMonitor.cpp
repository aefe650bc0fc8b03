/*
 * Creates a backend driver for each configured battery, polls the drivers, and turns their states
 * into failsafe actions, log records and answers for the rest of the program. The constructor
 * registers the single instance, init() builds the backends from the parameters, and read() is
 * then the periodic step: every backend is read before failsafes and power-off notices are
 * evaluated. Each backend is given references to its own slot of _state and _params, and the
 * getters answer from the same slots. Slots can be empty, so code that uses a driver checks its
 * pointer first.
 */
#include "sensors/battery/HK_BattMonitor.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "sensors/battery/HK_BattMonitor_Analog.hpp"
#include "sensors/battery/HK_BattMonitor_Backend.hpp"
#include "sensors/battery/HK_BattMonitor_DroneCAN.hpp"
#include "sensors/battery/HK_BattMonitor_ESC.hpp"
#include "sensors/battery/HK_BattMonitor_SMBus_Generic.hpp"
#include "sensors/battery/HK_BattMonitor_SMBus_NeoDesign.hpp"
#include "sensors/battery/HK_BattMonitor_SMBus_SUI.hpp"
#include "sensors/battery/HK_BattMonitor_Sum.hpp"
#include "sensors/battery/HK_BattMonitor_Synthetic_Current.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

// Set by the constructor and cleared by the destructor, so it is null outside the object's
// lifetime.
HK_BattMonitor *HK_BattMonitor::_singleton;
// The constant parameter table below needs a fixed address for each backend's settings table
// before the backend's type is known. These pointers provide it: init() fills them, and null marks
// a slot without settings of its own.
const HK_Param::GroupInfo *HK_BattMonitor::backend_var_info[MAX_INSTANCES];

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define BM_OFS(m) offsetof(HK_BattMonitor, m)
// The settings every battery has, held inside _params[i]. The index idx identifies the group in
// storage, so changing one would detach values already saved.
#define BM_PARAMS(prefix, i, idx)                                                                  \
    {                                                                                              \
        prefix, BM_OFS(_params[i]), {HK_BattMonitor_Params::var_info},                             \
            HK_Param::FLAG_NESTED_OFFSET, idx, HK_PARAM_GROUP                                      \
    }
// The backend's own settings, reached through two pointers: the driver object in _drivers[i] and
// its table in backend_var_info[i]. Both are filled in at run time.
#define BM_BACKEND(prefix, i, idx)                                                                 \
    {                                                                                              \
        prefix, BM_OFS(_drivers[i]), {&HK_BattMonitor::backend_var_info[i]},                       \
            HK_Param::FLAG_POINTER | HK_Param::FLAG_INFO_POINTER, idx, HK_PARAM_GROUP              \
    }
// Both groups of a battery use the same prefix, so shared and backend settings appear under one
// name, such as BATT2_ for the second battery. convert_dynamic_param_groups() relies on the first
// group starting at index 23.
const HK_Param::GroupInfo HK_BattMonitor::var_info[] = {
    BM_PARAMS("_", 0, 23),
    BM_PARAMS("2_", 1, 24),
    BM_PARAMS("3_", 2, 25),
    BM_PARAMS("4_", 3, 26),
    BM_PARAMS("5_", 4, 27),
    BM_PARAMS("6_", 5, 28),
    BM_PARAMS("7_", 6, 29),
    BM_PARAMS("8_", 7, 30),
    BM_PARAMS("9_", 8, 31),
    BM_BACKEND("_", 0, 41),
    BM_BACKEND("2_", 1, 42),
    BM_BACKEND("3_", 2, 43),
    BM_BACKEND("4_", 3, 44),
    BM_BACKEND("5_", 4, 45),
    BM_BACKEND("6_", 5, 46),
    BM_BACKEND("7_", 6, 47),
    BM_BACKEND("8_", 7, 48),
    BM_BACKEND("9_", 8, 49),
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef BM_BACKEND
#undef BM_PARAMS
#undef BM_OFS
#pragma GCC diagnostic pop

namespace {
// Uses the base class's default behaviour for every call, so _neighbours can be used without a
// null check.
struct NoNeighbours final : HK_BattNeighbours {};
} // namespace

HK_BattNeighbours &HK_BattMonitor::no_neighbours()
{
    // A function-local static is built on first use, so it is ready even if a monitor is
    // constructed during static initialisation.
    static NoNeighbours none;
    return none;
}

HK_BattMonitor::HK_BattMonitor(uint32_t log_battery_bit, battery_failsafe_fn battery_failsafe,
                               const int8_t *failsafe_priorities)
    : _log_battery_bit(log_battery_bit), _battery_failsafe(battery_failsafe),
      _failsafe_priorities(failsafe_priorities)
{
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_BattMonitor must be singleton");
    }
    _singleton = this;
    // The table is static and can outlive an earlier monitor, so it is cleared before anything is
    // looked up through it.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        backend_var_info[i] = nullptr;
    }
}

HK_BattMonitor::~HK_BattMonitor()
{
    // The settings pointers are cleared together with the drivers, so the parameter table does not
    // lead to a deleted backend's settings.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        delete _drivers[i];
        _drivers[i] = nullptr;
        backend_var_info[i] = nullptr;
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_BattMonitor::set_neighbours(HK_BattNeighbours *n)
{
    _neighbours = n != nullptr ? n : &no_neighbours();
}

void HK_BattMonitor::init()
{
    // Repeated calls do nothing once a backend exists. If none was created, a later call goes
    // through the slots again.
    if (_num_instances != 0) {
        return;
    }
    // The largest value means no action has run yet, so the first failsafe passes the priority
    // test in check_failsafes().
    _highest_failsafe_priority = INT8_MAX;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        BattMonitor_State &st = _state[i];
        // Done for unused slots too, so get_cell_voltages() gives CELL_NONE entries there instead
        // of zero voltages.
        for (uint8_t c = 0; c < MAX_CELLS; c++) {
            st.cell_voltages[c] = CELL_NONE;
        }
        st.instance = i;
        HK_BattMonitor_Params &p = _params[i];
        HK_BattMonitor_Backend *b = nullptr;
        // The type is read only here, so choosing another one takes effect at the next start. An
        // unknown type and a failed allocation both leave the driver null, and the slot is then
        // skipped.
        switch (Type(p._type.get())) {
        case Type::ANALOG_VOLTAGE_ONLY:
        case Type::ANALOG_VOLTAGE_AND_CURRENT:
            b = new (std::nothrow) HK_BattMonitor_Analog(*this, st, p);
            break;
        case Type::SMBUS_GENERIC:
            b = new (std::nothrow) HK_BattMonitor_SMBus_Generic(
                *this, st, p, HK_BattMonitor_SMBus_Generic::Variant::GENERIC);
            break;
        case Type::SMBUS_MAXELL:
            b = new (std::nothrow) HK_BattMonitor_SMBus_Generic(
                *this, st, p, HK_BattMonitor_SMBus_Generic::Variant::MAXELL);
            break;
        case Type::SMBUS_ROTOYE:
            b = new (std::nothrow) HK_BattMonitor_SMBus_Generic(
                *this, st, p, HK_BattMonitor_SMBus_Generic::Variant::ROTOYE);
            break;
        case Type::SMBUS_SUI3:
            b = new (std::nothrow) HK_BattMonitor_SMBus_SUI(*this, st, p, 3);
            break;
        case Type::SMBUS_SUI6:
            b = new (std::nothrow) HK_BattMonitor_SMBus_SUI(*this, st, p, 6);
            break;
        case Type::SMBUS_NEODESIGN:
            b = new (std::nothrow) HK_BattMonitor_SMBus_NeoDesign(*this, st, p);
            break;
        case Type::DRONECAN:
            b = new (std::nothrow) HK_BattMonitor_DroneCAN(*this, st, p);
            break;
        case Type::ESC:
            b = new (std::nothrow) HK_BattMonitor_ESC(*this, st, p);
            break;
        case Type::SUM:
            b = new (std::nothrow) HK_BattMonitor_Sum(*this, st, p, i);
            break;
        case Type::SYNTHETIC_CURRENT:
            b = new (std::nothrow) HK_BattMonitor_Synthetic_Current(*this, st, p);
            break;
        default:
            break;
        }
        _drivers[i] = b;
        if (b == nullptr) {
            continue;
        }
        // The settings are loaded before the backend's init(), so that it starts with the stored
        // values. The cached parameter count is dropped because the backend's group has just
        // become visible.
        if (st.var_info != nullptr) {
            backend_var_info[i] = st.var_info;
            HK_Param::load_object_from_eeprom(b, st.var_info);
            HK_Param::invalidate_count();
        }
        b->init();
        // This is the highest used slot plus one, not the number of batteries: with slots 0 and 2
        // in use it is 3, and slot 1 has a null driver. Loops up to _num_instances must therefore
        // test the pointer.
        _num_instances = uint8_t(i + 1);
        // The conversion looks settings up by name, so it has to follow the line that publishes
        // the backend's table.
        convert_dynamic_param_groups(i);
    }
}

// Tells whether a name could belong to some backend, even if that backend is not running.
// BATT2_VOLT_PIN is cut to VOLT_PIN and compared with each table. The digit is optional and runs
// from 2 to 9, so BATT1_ is refused.
bool HK_BattMonitor::is_backend_param_name(const char *name)
{
    if (strncmp(name, "BATT", 4) != 0) {
        return false;
    }
    const char *rest = name + 4;
    if (*rest >= '2' && *rest <= '9') {
        rest++;
    }
    if (*rest != '_') {
        return false;
    }
    rest++;
    // A backend with its own settings table has to be listed here, or its names are not
    // recognised.
    const HK_Param::GroupInfo *const tables[] = {
        HK_BattMonitor_Analog::var_info,
        HK_BattMonitor_SMBus::var_info,
        HK_BattMonitor_DroneCAN::var_info,
        HK_BattMonitor_Sum::var_info,
        HK_BattMonitor_Synthetic_Current::var_info,
    };
    for (const HK_Param::GroupInfo *t : tables) {
        for (uint8_t i = 0; t[i].type != HK_PARAM_NONE; i++) {
            if (strcmp(rest, t[i].name) == 0) {
                return true;
            }
        }
    }
    return false;
}

void HK_BattMonitor::convert_dynamic_param_groups(uint8_t instance)
{
    // The analog and bus settings used to sit in the instance's own group
    // (indices 2-6 and 20); they now belong to the backend's group.
    char prefix[8];
    if (instance == 0) {
        snprintf(prefix, sizeof(prefix), "BATT");
    } else {
        // The number in the name is one above the index: instance 1 gives BATT2 and instance 8
        // gives BATT9.
        snprintf(prefix, sizeof(prefix), "BATT%X", unsigned(instance + 1));
    }
    char name[HK_Param::MAX_NAME_SIZE + 1];
    snprintf(name, sizeof(name), "%s_MONITOR", prefix);
    hk_var_type type;
    HK_Param *monitor = HK_Param::find(name, &type);
    uint16_t key = 0;
    // Without a reachable MONITOR setting or a top-level key for this object, the old storage
    // position cannot be worked out, so nothing is converted.
    if (monitor == nullptr || !HK_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    struct Old {
        uint8_t index;
        uint8_t type;
        const char *name;
    };
    // Indices and types describe the values as they were stored, so they must stay as they are
    // even if the present settings change type.
    static const Old olds[] = {
        {2, HK_PARAM_INT8, "VOLT_PIN"},    {3, HK_PARAM_INT8, "CURR_PIN"},
        {4, HK_PARAM_FLOAT, "VOLT_MULT"},  {5, HK_PARAM_FLOAT, "AMP_PERVLT"},
        {6, HK_PARAM_FLOAT, "AMP_OFFSET"}, {20, HK_PARAM_INT8, "I2C_BUS"},
    };
    // The instance's group sits at index 23 + instance of the top level;
    // its members one level (6 bits) further.
    const uint32_t group = uint32_t(23 + instance);
    for (const Old &o : olds) {
        char new_name[HK_Param::MAX_NAME_SIZE + 1];
        snprintf(new_name, sizeof(new_name), "%s_%s", prefix, o.name);
        hk_var_type new_type;
        if (HK_Param::find(new_name, &new_type) == nullptr) {
            continue; // this backend has no such setting
        }
        // For the second battery (instance 1) the group is 24, and VOLT_MULT with index 4 gives 24
        // + (4 << 6) = 280.
        const HK_Param::ConversionInfo info{key, group + (uint32_t(o.index) << 6), o.type,
                                            new_name};
        HK_Param::convert_old_parameter(&info, 1.0f, 0);
    }
}

void HK_BattMonitor::read()
{
    HK_Logger *logger = HK_Logger::get_singleton();
    // Decided once per pass, so either all batteries are logged in this pass or none.
    const bool logging = logger != nullptr && logger->should_log(_log_battery_bit);
    if (logging) {
        logger->Write_Power();
    }
    // One timestamp serves all records of the pass, so the batteries can be matched in the log.
    const uint64_t time_us = HK_HAL::micros64();
    for (uint8_t i = 0; i < _num_instances; i++) {
        HK_BattMonitor_Backend *b = _drivers[i];
        // Setting the type to 0 while running stops polling and logging for the battery, but its
        // driver stays allocated.
        if (b == nullptr || _params[i]._type == 0) {
            continue;
        }
        b->read();
        b->update_resistance_estimate();
        if (logging) {
            b->Log_Write_BAT(i, time_us);
            b->Log_Write_BCL(i, time_us);
        }
    }
    // Runs after the loop, so the failsafes judge values from the same pass for all batteries.
    check_failsafes();
    checkPoweringOff();
}

// Returns the action's position in a list that ends with -1; a smaller number is more urgent. For
// the list 4, 2, 0, -1 action 2 gives 1, and an action not listed gives 3, behind all the others.
// Without a list every action gives 0, so none holds another back.
int8_t HK_BattMonitor::action_priority(int8_t action) const
{
    if (_failsafe_priorities == nullptr) {
        return 0;
    }
    int8_t p = 0;
    while (_failsafe_priorities[p] != -1 && _failsafe_priorities[p] != action && p < INT8_MAX) {
        p++;
    }
    return p;
}

void HK_BattMonitor::check_failsafes()
{
    const HK_HAL::Util *util = hal.util;
    // Failsafes are not evaluated while disarmed, so levels already stored stay as they are.
    if (util == nullptr || !util->get_soft_armed()) {
        return;
    }
    for (uint8_t i = 0; i < _num_instances; i++) {
        HK_BattMonitor_Backend *b = _drivers[i];
        if (b == nullptr) {
            continue;
        }
        const Failsafe level = b->update_failsafes();
        // Only a rise counts, which relies on the enum growing with severity. A battery reports
        // LOW once and may later report CRITICAL, but a recovering voltage does not lower the
        // stored level.
        if (uint8_t(level) <= uint8_t(_state[i].failsafe)) {
            continue;
        }
        const char *name = level == Failsafe::LOW ? "low" : "critical";
        const int8_t action = level == Failsafe::LOW ? _params[i]._failsafe_low_action.get()
                                                     : _params[i]._failsafe_critical_action.get();
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                     "Battery %d is %s %.2fV used %.0f mAh", i + 1, name,
                                     double(_state[i].voltage), double(_state[i].consumed_mah));
        _has_triggered_failsafe = true;
        _state[i].failsafe = level;
        _neighbours->notify_battery_failsafe(true);
        const int8_t priority = action_priority(action);
        // The warning above is sent for every rise, but an action less urgent than one already run
        // is held back. After priority 1, an action of priority 3 is skipped, while another 1 or a
        // 0 still runs.
        if (priority <= _highest_failsafe_priority) {
            if (_battery_failsafe) {
                _battery_failsafe(name, action);
            }
            _highest_failsafe_priority = priority;
        }
    }
}

void HK_BattMonitor::checkPoweringOff()
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        BattMonitor_State &st = _state[i];
        // The flag makes the notice and the command go out once per battery, though this runs at
        // every read().
        if (!st.is_powering_off || st.powerOffNotified) {
            continue;
        }
        _neighbours->notify_powering_off();
        _neighbours->send_power_off_command(i);
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                     "Vehicle %d battery %d is powering off",
                                     int(_neighbours->system_id()), i + 1);
        st.powerOffNotified = true;
    }
}

bool HK_BattMonitor::healthy(uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr && _state[i].healthy;
}

// True only if every slot with a non-zero type is healthy. A configured slot whose driver could
// not be created counts as unhealthy, and with no instances at all the answer is true.
bool HK_BattMonitor::healthy() const
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (_params[i]._type != 0 && !healthy(i)) {
            return false;
        }
    }
    return true;
}

float HK_BattMonitor::voltage(uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr ? _state[i].voltage : 0.0f;
}

float HK_BattMonitor::voltage_resting_estimate(uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr ? _drivers[i]->voltage_resting_estimate()
                                                        : 0.0f;
}

float HK_BattMonitor::gcs_voltage(uint8_t i) const
{
    // Parameters exist for every slot, so the option is tested against MAX_INSTANCES; the voltage
    // functions then check for a driver themselves.
    if (i < MAX_INSTANCES &&
        (_params[i]._options & HK_BattMonitor_Params::OPTION_GCS_RESTING_VOLTAGE)) {
        return voltage_resting_estimate(i);
    }
    return voltage(i);
}

// On false the output is left untouched, so callers must check the result before using current.
// The similar getters below work the same way.
bool HK_BattMonitor::current_amps(float &current, uint8_t i) const
{
    if (i < _num_instances && _drivers[i] != nullptr && _drivers[i]->has_current()) {
        current = _state[i].current_amps;
        return true;
    }
    return false;
}

bool HK_BattMonitor::consumed_mah(float &mah, uint8_t i) const
{
    if (i < _num_instances && _drivers[i] != nullptr && _drivers[i]->has_current() &&
        !std::isnan(_state[i].consumed_mah)) {
        mah = _state[i].consumed_mah;
        return true;
    }
    return false;
}

bool HK_BattMonitor::consumed_wh(float &wh, uint8_t i) const
{
    if (i < _num_instances && _drivers[i] != nullptr && _drivers[i]->has_consumed_energy()) {
        wh = _state[i].consumed_wh;
        return true;
    }
    return false;
}

bool HK_BattMonitor::time_remaining(uint32_t &seconds, uint8_t i) const
{
    if (i < _num_instances && _drivers[i] != nullptr && _state[i].has_time_remaining) {
        seconds = _state[i].time_remaining;
        return true;
    }
    return false;
}

// Comes from the parameters, so it answers for a slot without a driver too.
int32_t HK_BattMonitor::pack_capacity_mah(uint8_t i) const
{
    return i < MAX_INSTANCES ? _params[i]._pack_capacity.get() : 0;
}

bool HK_BattMonitor::has_cell_voltages(uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr && _drivers[i]->has_cell_voltages();
}

const uint16_t *HK_BattMonitor::get_cell_voltages(uint8_t i) const
{
    // An index beyond the instances has no cells: answering with another
    // battery's array would show its cells under the wrong battery.
    return i < MAX_INSTANCES ? _state[i].cell_voltages : nullptr;
}

bool HK_BattMonitor::get_temperature(float &temperature, uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr &&
           _drivers[i]->get_temperature(temperature);
}

bool HK_BattMonitor::capacity_remaining_pct(uint8_t &percentage, uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr &&
           _drivers[i]->capacity_remaining_pct(percentage);
}

uint32_t HK_BattMonitor::get_mavlink_fault_bitmask(uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr ? _drivers[i]->get_mavlink_fault_bitmask()
                                                        : 0;
}

bool HK_BattMonitor::get_cycle_count(uint16_t &cycles, uint8_t i) const
{
    return i < _num_instances && _drivers[i] != nullptr && _drivers[i]->get_cycle_count(cycles);
}

HK_BattMonitor::Failsafe HK_BattMonitor::failsafe(uint8_t i) const
{
    return i < MAX_INSTANCES ? _state[i].failsafe : Failsafe::NONE;
}

uint8_t HK_BattMonitor::get_mavlink_charge_state(uint8_t i) const
{
    if (i >= _num_instances || _drivers[i] == nullptr) {
        return 0;
    }
    // The numbers are MAVLink charge states. The failsafe level is looked at first, so a low or
    // critical battery is reported as such even if it also has a fault.
    switch (_state[i].failsafe) {
    case Failsafe::LOW:
        return 2;
    case Failsafe::CRITICAL:
        return 3;
    case Failsafe::NONE:
        break;
    }
    if (get_mavlink_fault_bitmask(i) != 0 || !healthy()) {
        return 6;
    }
    return 1;
}

bool HK_BattMonitor::arming_checks(size_t buflen, char *buffer) const
{
    char why[64];
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (_drivers[i] == nullptr) {
            continue;
        }
        // Emptied for each battery, so a backend that refuses without giving a reason does not
        // leave unset text in the message.
        why[0] = '\0';
        if (!_drivers[i]->arming_checks(why, sizeof(why))) {
            // The caller may pass no buffer and still get the verdict. Only the first refusing
            // battery is named, counted from 1.
            if (buffer != nullptr && buflen > 0) {
                snprintf(buffer, buflen, "Battery %d %s", i + 1, why);
            }
            return false;
        }
    }
    return true;
}

// Bit i of the mask selects battery i, so 0x5 means batteries 1 and 3 as users count them. A
// failure does not stop the others, but makes the result false, as does a selected slot without a
// driver. Bits beyond the last instance are ignored.
bool HK_BattMonitor::reset_remaining_mask(uint16_t mask, float percentage)
{
    bool ok = true;
    Failsafe highest = Failsafe::NONE;
    for (uint8_t i = 0; i < _num_instances; i++) {
        if ((mask & (1U << i)) != 0) {
            if (_drivers[i] != nullptr) {
                ok &= _drivers[i]->reset_remaining(percentage);
            } else {
                ok = false;
            }
        }
        // Read after the reset and for unselected batteries too, so one battery still in failsafe
        // keeps the overall failsafe standing.
        if (uint8_t(_state[i].failsafe) > uint8_t(highest)) {
            highest = _state[i].failsafe;
        }
    }
    // With no failsafe left, the priority returns to its starting value; otherwise an earlier
    // urgent action would hold back later, less urgent ones.
    if (highest == Failsafe::NONE) {
        _highest_failsafe_priority = INT8_MAX;
        _has_triggered_failsafe = false;
        _neighbours->notify_battery_failsafe(false);
    }
    return ok;
}

void HK_BattMonitor::MPPT_set_powered_state(uint8_t i, bool power_on)
{
    if (i < _num_instances && _drivers[i] != nullptr) {
        _drivers[i]->mppt_set_powered_state(power_on);
    }
}

void HK_BattMonitor::MPPT_set_powered_state_to_all(bool power_on)
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        // Empty slots need no test here, because the single-battery call ignores them.
        MPPT_set_powered_state(i, power_on);
    }
}

HK_BattMonitor *HK::battery()
{
    return HK_BattMonitor::get_singleton();
}
