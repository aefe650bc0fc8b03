/*
 * Feeds battery instances from CAN messages. Each static handler finds the instance for the
 * sending node, binding a free one if needed, and the update_interim_ methods store the message in
 * _interim under the semaphore; read() later copies it into the state that the rest of the battery
 * code sees. Consumed charge comes either from integrating current or from the node's own energy
 * figures, and use_can_soc() takes part in that choice. A node that sends the MPPT stream also
 * gets on/off requests, which are repeated until a response confirms them.
 */
#include "sensors/battery/HK_BattMonitor_DroneCAN.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

#include <cmath>
#include <cstddef>

// Shared by all instances. While it is null, a power request is announced and timed but not sent.
HK_BattMonitor_ServiceClient *HK_BattMonitor_DroneCAN::_client;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// CURR_MULT scales the current of BatteryInfo messages only; the MPPT stream's current is stored
// unscaled.
const HK_Param::GroupInfo HK_BattMonitor_DroneCAN::var_info[] = {
    {"CURR_MULT", offsetof(HK_BattMonitor_DroneCAN, _curr_mult), {1.0f}, 0, 30, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

namespace {
// Age of the last message, in microseconds, beyond which read() reports the battery unhealthy.
constexpr uint32_t STALE_US = 5000000;
// A temperature expires separately, because messages can go on arriving without one.
constexpr uint32_t TEMPERATURE_VALID_MS = 5000;
constexpr uint32_t RETRY_MS = 1000;
} // namespace

HK_BattMonitor_DroneCAN::HK_BattMonitor_DroneCAN(HK_BattMonitor &mon,
                                                 HK_BattMonitor::BattMonitor_State &mon_state,
                                                 HK_BattMonitor_Params &params)
    : HK_BattMonitor_Backend(mon, mon_state, params)
{
    HK_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
    // Until a node reports its cells, read() copies these on, and zeros would look like cells
    // measured at 0 mV.
    for (uint8_t i = 0; i < HK_BattMonitor::MAX_CELLS; i++) {
        _interim.cell_voltages[i] = HK_BattMonitor::CELL_NONE;
    }
    if (hal.util != nullptr) {
        _sem = hal.util->new_semaphore();
    }
}

void HK_BattMonitor_DroneCAN::take() const
{
    // Without a semaphore, take() and give() do nothing and the data is used unlocked.
    if (_sem != nullptr) {
        _sem->take_blocking();
    }
}

void HK_BattMonitor_DroneCAN::give() const
{
    if (_sem != nullptr) {
        (void)_sem->give();
    }
}

// Returns the instance for this sender, or null when none fits. Bound instances are searched
// first; otherwise a node that already has one could claim a second, free instance listed before
// it. A negative serial number accepts any battery id, so a node with several batteries needs
// instances that name each id.
HK_BattMonitor_DroneCAN *
HK_BattMonitor_DroneCAN::get_dronecan_backend(const void *node, uint8_t node_id, uint8_t battery_id)
{
    HK_BattMonitor *mon = HK_BattMonitor::get_singleton();
    if (mon == nullptr) {
        return nullptr;
    }
    const auto matches = [&](uint8_t i) {
        const int32_t serial = mon->params(i)._serial_number.get();
        return serial < 0 || serial == int32_t(battery_id);
    };
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        if (mon->params(i)._type != int8_t(HK_BattMonitor::Type::DRONECAN) ||
            mon->backend(i) == nullptr) {
            continue;
        }
        auto *b = static_cast<HK_BattMonitor_DroneCAN *>(mon->backend(i));
        if (b->_bound && b->_node == node && b->_node_id == node_id && matches(i)) {
            return b;
        }
    }
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        if (mon->params(i)._type != int8_t(HK_BattMonitor::Type::DRONECAN) ||
            mon->backend(i) == nullptr) {
            continue;
        }
        auto *b = static_cast<HK_BattMonitor_DroneCAN *>(mon->backend(i));
        // The first message from a new node claims the first free match, and nothing here releases
        // it again, so the order of instances decides who gets which node.
        if (!b->_bound && matches(i)) {
            b->_bound = true;
            b->_node = node;
            b->_node_id = node_id;
            b->init();
            if (hal.console != nullptr) {
                hal.console->printf("BattMon: Registered BattMonitor Node %d on Bus %d\n",
                                    int(node_id), 0);
            }
            return b;
        }
    }
    return nullptr;
}

void HK_BattMonitor_DroneCAN::handle_battery_info(const void *node, uint8_t node_id,
                                                  const HK_DC_BatteryInfo &msg)
{
    HK_BattMonitor_DroneCAN *b = get_dronecan_backend(node, node_id, msg.battery_id);
    if (b != nullptr) {
        b->update_interim_from_info(msg);
    }
}

void HK_BattMonitor_DroneCAN::update_interim_from_info(const HK_DC_BatteryInfo &msg)
{
    const uint32_t now_us = HK_HAL::micros();
    // A voltage or current the node could not measure (NaN or infinite)
    // is not one: the last value stays, and no charge is counted over
    // this interval, so the totals never turn NaN for good.
    const bool voltage_ok = std::isfinite(msg.voltage);
    const bool current_ok = std::isfinite(msg.current);
    take();
    if (voltage_ok) {
        _interim.voltage = msg.voltage;
    }
    // Stored before update_consumed(), which integrates the current held in _interim.
    if (current_ok) {
        _interim.current_amps = _curr_mult * msg.current;
    }
    _soc = msg.state_of_charge_pct;
    // The message carries kelvin, so 298.15 becomes 25 °C. Zero or NaN means no measurement and
    // leaves the last value to age.
    if (!std::isnan(msg.temperature) && msg.temperature > 0.0f) {
        _interim.temperature = msg.temperature - 273.15f;
        _interim.temperature_time = HK_HAL::millis();
        _has_temperature = true;
    }
    // Once aux messages arrive and the node's state of charge is in use, consumption is taken from
    // the node's energy figures instead. Integrating here as well would mix two sources in one
    // total.
    if (!(_aux_seen && use_can_soc()) && voltage_ok && current_ok) {
        const uint32_t dt_us = now_us - _interim.last_time_micros;
        update_consumed(_interim, dt_us);
    }
    // Taken only as a pair, since the aux step subtracts one from the other.
    if (std::isfinite(msg.remaining_capacity_wh) && std::isfinite(msg.full_charge_capacity_wh)) {
        _remaining_wh = msg.remaining_capacity_wh;
        _full_wh = msg.full_charge_capacity_wh;
    }
    // 127 is the message's code for an unknown state of health.
    if (msg.state_of_health_pct != 127) {
        _interim.state_of_health_pct = msg.state_of_health_pct;
        _interim.has_state_of_health_pct = true;
    }
    // Set after the integration, which needs the previous time. It advances even when no charge
    // was counted, so the next message does not count this interval.
    _interim.last_time_micros = now_us;
    _interim.healthy = true;
    _last_info_us = now_us;
    give();
}

void HK_BattMonitor_DroneCAN::handle_battery_info_aux(const void *node, uint8_t node_id,
                                                      const HK_DC_BatteryInfoAux &msg)
{
    HK_BattMonitor *mon = HK_BattMonitor::get_singleton();
    if (mon == nullptr) {
        return;
    }
    // First an instance that takes this battery id from any node.
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        if (mon->params(i)._type != int8_t(HK_BattMonitor::Type::DRONECAN) ||
            mon->backend(i) == nullptr ||
            (mon->params(i)._options & HK_BattMonitor_Params::OPTION_AUX_ANY_NODE) == 0 ||
            mon->params(i)._serial_number.get() != int32_t(msg.battery_id)) {
            continue;
        }
        auto *b = static_cast<HK_BattMonitor_DroneCAN *>(mon->backend(i));
        if (b->_bound) {
            b->update_interim_from_aux(msg);
        }
        // Ends the search even if the instance is unbound. Going on to get_dronecan_backend()
        // would bind it to the sender of the aux message rather than to the node that measures the
        // battery.
        return;
    }
    HK_BattMonitor_DroneCAN *b = get_dronecan_backend(node, node_id, msg.battery_id);
    if (b != nullptr) {
        b->update_interim_from_aux(msg);
    }
}

void HK_BattMonitor_DroneCAN::update_interim_from_aux(const HK_DC_BatteryInfoAux &msg)
{
    take();
    _cycle_count = msg.cycle_count;
    _has_cycle_count = true;
    // Limits the count to the array. Cells beyond the message's length keep their earlier values.
    const uint8_t n = msg.voltage_cell.len < HK_BattMonitor::MAX_CELLS ? msg.voltage_cell.len
                                                                       : HK_BattMonitor::MAX_CELLS;
    for (uint8_t i = 0; i < n; i++) {
        // mV in 16 bits; a NaN, negative or out-of-range cell (whose
        // conversion would be undefined) is absent.
        const float mv = msg.voltage_cell.data[i] * 1000.0f;
        // 3.75 V becomes 3750. The upper limit excludes 65535, so no measured cell can be mistaken
        // for CELL_NONE.
        _interim.cell_voltages[i] = std::isfinite(mv) && mv >= 0.0f && mv < 65535.0f
                                        ? uint16_t(mv)
                                        : HK_BattMonitor::CELL_NONE;
    }
    _interim.is_powering_off = msg.is_powering_off;
    _has_cell_voltages = true;
    _aux_seen = true;
    // Charge from the last BatteryInfo's remaining and full capacities
    // (Wh) over the nominal voltage; a nominal voltage of 0 gives nothing.
    const float nominal = msg.nominal_voltage;
    if (!std::isnan(nominal) && nominal > 0.0f) {
        // With 100 Wh full, 75 Wh remaining and 20 V nominal, 25 / 20 x 1000 = 1250 mAh are
        // consumed.
        _interim.consumed_mah = (_full_wh - _remaining_wh) / nominal * 1000.0f;
        _interim.consumed_wh = _full_wh - _remaining_wh;
        // remaining / nominal / current in hours. A charging current or a
        // value that is not a number has no time remaining: converting a
        // negative or NaN figure to an unsigned count is meaningless.
        float seconds = 0.0f;
        if (fabsf(_interim.current_amps) >= 1.19e-7f) {
            // Continuing with those figures, a 10 A draw leaves 75 / 20 / 10 x 3600 = 1350 s.
            seconds = _remaining_wh / nominal / _interim.current_amps * 3600.0f;
        }
        // The upper limit lies below 2^32, so the value fits the unsigned count.
        if (std::isfinite(seconds) && seconds >= 0.0f && seconds < 4.0e9f) {
            _interim.time_remaining = uint32_t(seconds);
            _interim.has_time_remaining = true;
            _has_time_remaining = true;
        } else {
            _interim.has_time_remaining = false;
        }
    }
    give();
}

void HK_BattMonitor_DroneCAN::handle_mppt_stream(const void *node, uint8_t node_id,
                                                 const HK_DC_MpptStream &msg)
{
    // The node id also serves as the battery id, so an instance chosen by serial number must hold
    // the node id.
    HK_BattMonitor_DroneCAN *b = get_dronecan_backend(node, node_id, node_id);
    if (b != nullptr) {
        b->update_interim_from_mppt(msg);
    }
}

// Stores the chosen side of the converter, input or output. No charge is integrated here, so
// consumed_mah is left as it was.
void HK_BattMonitor_DroneCAN::update_interim_from_mppt(const HK_DC_MpptStream &msg)
{
    const bool use_input = (_params._options & HK_BattMonitor_Params::OPTION_MPPT_USE_INPUT) != 0;
    const uint32_t now_us = HK_HAL::micros();
    bool first = false;
    const float volts = use_input ? msg.input_voltage : msg.output_voltage;
    const float amps = use_input ? msg.input_current : msg.output_current;
    take();
    // Only measurements: a NaN or infinite value leaves the last one.
    if (std::isfinite(volts)) {
        _interim.voltage = volts;
    }
    if (std::isfinite(amps)) {
        _interim.current_amps = amps;
    }
    // The stream carries °C, as the state holds it.
    _interim.temperature = float(msg.temperature);
    _interim.temperature_time = HK_HAL::millis();
    _has_temperature = true;
    _mppt_faults = msg.fault_flags;
    _interim.last_time_micros = now_us;
    _interim.healthy = true;
    _last_info_us = now_us;
    // Read before the flag is set, so the start option runs once. The flag itself must be set by
    // then, as mppt_set_powered_state() ignores an instance that is not an MPPT.
    first = !_is_mppt;
    _is_mppt = true;
    give();
    // Done after give(), so the semaphore is not held while the text and the request go out. If
    // both start options are set, ON wins.
    if (first) {
        if (_params._options & HK_BattMonitor_Params::OPTION_MPPT_ON_AT_START) {
            mppt_set_powered_state(true);
        } else if (_params._options & HK_BattMonitor_Params::OPTION_MPPT_OFF_AT_START) {
            mppt_set_powered_state(false);
        }
    }
}

void HK_BattMonitor_DroneCAN::handle_output_enable_response(const void *node, uint8_t node_id,
                                                            bool enabled)
{
    HK_BattMonitor *mon = HK_BattMonitor::get_singleton();
    if (mon == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < mon->num_instances(); i++) {
        if (mon->params(i)._type != int8_t(HK_BattMonitor::Type::DRONECAN) ||
            mon->backend(i) == nullptr) {
            continue;
        }
        auto *b = static_cast<HK_BattMonitor_DroneCAN *>(mon->backend(i));
        if (b->_bound && b->_is_mppt && b->_node == node && b->_node_id == node_id) {
            b->take();
            // Only an answer that matches the wanted state ends the wait. A differing one leaves
            // the request pending, and check_mppt_power_state() sends it again.
            if (b->_mppt_requested_on == enabled) {
                b->_mppt_request_ms = 0;
            }
            b->give();
        }
    }
}

// Decides whether the node's percentage replaces the one computed from consumed charge. An MPPT
// never qualifies. reset_remaining() depends on this too.
bool HK_BattMonitor_DroneCAN::use_can_soc() const
{
    return (_params._options & HK_BattMonitor_Params::OPTION_IGNORE_CAN_SOC) == 0 && !_is_mppt &&
           _soc != SOC_UNKNOWN;
}

void HK_BattMonitor_DroneCAN::read()
{
    const uint32_t now_us = HK_HAL::micros();
    take();
    // A zero time means no message has arrived yet. The next message sets healthy again.
    if (_interim.last_time_micros == 0 || now_us - _last_info_us > STALE_US) {
        _interim.healthy = false;
    }
    // Copied field by field because _state also holds values that _interim does not maintain, such
    // as the resistance, the failsafe level and its timers; assigning the whole record would wipe
    // them.
    for (uint8_t i = 0; i < HK_BattMonitor::MAX_CELLS; i++) {
        _state.cell_voltages[i] = _interim.cell_voltages[i];
    }
    _state.voltage = _interim.voltage;
    _state.current_amps = _interim.current_amps;
    _state.consumed_mah = _interim.consumed_mah;
    _state.consumed_wh = _interim.consumed_wh;
    _state.last_time_micros = _interim.last_time_micros;
    _state.healthy = _interim.healthy;
    _state.time_remaining = _interim.time_remaining;
    _state.has_time_remaining = _interim.has_time_remaining;
    _state.is_powering_off = _interim.is_powering_off;
    _state.state_of_health_pct = _interim.state_of_health_pct;
    _state.has_state_of_health_pct = _interim.has_state_of_health_pct;
    _state.temperature = _interim.temperature;
    _state.temperature_time = _interim.temperature_time;
    const bool mppt = _is_mppt;
    give();
    // Worked out again on each pass, so a temperature older than 5 s stops being reported although
    // its value remains.
    _has_temperature = _state.temperature_time != 0 &&
                       HK_HAL::millis() - _state.temperature_time <= TEMPERATURE_VALID_MS;
    // Called after give(), because it takes the semaphore itself.
    if (mppt) {
        check_mppt_power_state();
    }
}

bool HK_BattMonitor_DroneCAN::capacity_remaining_pct(uint8_t &percentage) const
{
    if (!use_can_soc()) {
        return HK_BattMonitor_Backend::capacity_remaining_pct(percentage);
    }
    // The node's percentage needs no configured capacity, but a stale one is withheld.
    if (!_state.healthy) {
        return false;
    }
    percentage = _soc;
    return true;
}

bool HK_BattMonitor_DroneCAN::get_cycle_count(uint16_t &cycles) const
{
    take();
    const bool ok = _has_cycle_count;
    // Written even when the result is false, so callers have to test the result.
    cycles = _cycle_count;
    give();
    return ok;
}

bool HK_BattMonitor_DroneCAN::reset_remaining(float percentage)
{
    // A percentage supplied by the node cannot be reset from here.
    if (use_can_soc()) {
        return false;
    }
    const bool ok = HK_BattMonitor_Backend::reset_remaining(percentage);
    take();
    // The base class changed only _state. Without this copy the next read() would overwrite the
    // reset with the old totals.
    _interim.consumed_mah = _state.consumed_mah;
    _interim.consumed_wh = _state.consumed_wh;
    give();
    return ok;
}

// Translates the converter's flags to MAVLink's battery fault bits. Over- and undervoltage share
// one bit, so overvoltage with overtemperature gives 64 + 16 = 80.
uint32_t HK_BattMonitor_DroneCAN::get_mavlink_fault_bitmask() const
{
    if (!_is_mppt) {
        return 0;
    }
    uint32_t mask = 0;
    if (_mppt_faults & (HK_DC_MpptStream::OV_FAULT | HK_DC_MpptStream::UV_FAULT)) {
        mask |= 64; // incompatible voltage
    }
    if (_mppt_faults & HK_DC_MpptStream::OC_FAULT) {
        mask |= 8; // over current
    }
    if (_mppt_faults & HK_DC_MpptStream::OT_FAULT) {
        mask |= 16; // over temperature
    }
    return mask;
}

void HK_BattMonitor_DroneCAN::mppt_set_powered_state(bool power_on)
{
    if (!_bound || !_is_mppt) {
        return;
    }
    // Read before send_output_request() stamps a new time: a request still unanswered makes this
    // one a retry in the announcement.
    const bool retry = _mppt_request_ms != 0;
    // Kept for the resend and for comparing with the node's response.
    _mppt_requested_on = power_on;
    send_output_request(power_on, retry);
}

void HK_BattMonitor_DroneCAN::send_output_request(bool power_on, bool retry)
{
    _mppt_request_ms = HK_HAL::millis();
    // Zero means nothing is pending, so a request made at millisecond 0 is stamped 1.
    if (_mppt_request_ms == 0) {
        _mppt_request_ms = 1;
    }
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "Battery %u: powering %s%s",
                                 unsigned(_state.instance + 1), power_on ? "ON" : "OFF",
                                 retry ? " Retry" : "");
    if (_client != nullptr) {
        (void)_client->send_output_enable(_node_id, power_on, !power_on);
    }
}

// Runs on each read() of an MPPT. An unanswered request is repeated after more than 1 s, and since
// each send stamps a new time, repeats stay that far apart; their number has no limit.
void HK_BattMonitor_DroneCAN::check_mppt_power_state()
{
    take();
    const uint32_t pending = _mppt_request_ms;
    give();
    if (pending != 0 && HK_HAL::millis() - pending > RETRY_MS) {
        send_output_request(_mppt_requested_on, true);
    }
    const bool armed = hal.util != nullptr && hal.util->get_soft_armed();
    // Acts only when the armed state changes, so a power command given in between is not
    // overridden on the next pass.
    if (armed != _mppt_was_armed) {
        _mppt_was_armed = armed;
        if (!armed && (_params._options & HK_BattMonitor_Params::OPTION_MPPT_OFF_AT_DISARM)) {
            mppt_set_powered_state(false);
        } else if (armed && (_params._options & HK_BattMonitor_Params::OPTION_MPPT_ON_AT_ARM)) {
            mppt_set_powered_state(true);
        }
    }
}
