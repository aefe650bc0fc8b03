/*
 * Finds the vehicle's compasses, ties each device to a state that holds its calibration, and
 * reports fields, health and heading. init() comes first: it converts old settings, lines the
 * states up with the stored priority list and probes the buses. read() then runs the drivers,
 * judges health and drives the learner. States and priorities are two numberings joined by the
 * device id, and _get_state_id() leads from a priority to its state. Calibration is stored
 * together with the id of the device it was made for, so that a swapped compass is noticed.
 */
#include "sensors/compass/HK_Compass.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/mainloop/HK_CustomRotations.hpp"
#include "core/math/HK_Math.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"
#include "sensors/compass/CompassCalibrator.hpp"
#include "sensors/compass/CompassLearn.hpp"
#include "sensors/compass/HK_Compass_AK09916.hpp"
#include "sensors/compass/HK_Compass_BMM150.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"
#include "sensors/compass/HK_Compass_DroneCAN.hpp"
#include "sensors/compass/HK_Compass_LIS3MDL.hpp"
#include "sensors/compass/HK_Compass_MMC3416.hpp"
#include "sensors/compass/HK_Compass_HMC5843.hpp"
#include "sensors/compass/HK_Compass_IST8308.hpp"
#include "sensors/compass/HK_Compass_IST8310.hpp"
#include "sensors/compass/HK_Compass_QMC5883L.hpp"
#include "sensors/compass/HK_Compass_RM3100.hpp"
#include "sensors/compass/LogStructure_Compass.hpp"
#include "sensors/declination/HK_Declination.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <new>

Compass *Compass::_singleton = nullptr;

namespace {
// Magnitudes below this count as zero in the position, field and calibration tests.
constexpr float ZERO_EPSILON = FLT_EPSILON;
// MAVLink severities.
constexpr uint8_t SEVERITY_ALERT = 1;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr float DEG_TO_RAD = 0.017453292f;
// The state that stands for no compass.
constexpr uint8_t NO_STATE = Compass::COMPASS_MAX_INSTANCES;
// Probe settings of the board's I2C chips.
constexpr uint32_t PROBE_BUS_CLOCK_HZ = 400000;
constexpr uint32_t PROBE_TIMEOUT_MS = 4;
// Consistency limits.
constexpr float MAX_XYZ_ANG_DIFF_RAD = 1.5707964f; // 90°
constexpr float MAX_XY_ANG_DIFF_RAD = 1.0471976f;  // 60°
constexpr float MAX_XY_LENGTH_DIFF_MG = 200.0f;
// The scale factors that are applied.
constexpr float SCALE_FACTOR_MIN = 0.6666667f;
constexpr float SCALE_FACTOR_MAX = 1.5f;
// Bus type of a device id (bits 0-2) and the DroneCAN value.
constexpr uint32_t BUS_TYPE_MASK = 0x7;
constexpr uint32_t BUS_TYPE_DRONECAN = 3;
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define C_OFS(member) ptrdiff_t(offsetof(Compass, member))
// Index 12 is left out because convert_old_primary() still looks up an old value stored there, and
// convert_custom_orientation() does the same with three indices from OLD_CUSTOM_ROLL_INDEX. A new
// parameter must not take any of them.
const HK_Param::GroupInfo Compass::var_info[] = {
    {"OFS", C_OFS(_state[0].offset), {0.0f}, 0, 1, HK_PARAM_VECTOR3F},
    {"DEC", C_OFS(_declination), {0.0f}, 0, 2, HK_PARAM_FLOAT},
    {"LEARN", C_OFS(_learn), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"USE", C_OFS(_use_for_yaw[0]), {1.0f}, 0, 4, HK_PARAM_INT8},
    {"AUTODEC", C_OFS(_auto_declination), {1.0f}, 0, 5, HK_PARAM_INT8},
    {"MOTCT", C_OFS(_motor_comp_type), {0.0f}, 0, 6, HK_PARAM_INT8},
    {"MOT", C_OFS(_state[0].motor_compensation), {0.0f}, 0, 7, HK_PARAM_VECTOR3F},
    {"ORIENT", C_OFS(_state[0].orientation), {0.0f}, 0, 8, HK_PARAM_INT8},
    {"EXTERNAL", C_OFS(_state[0].external), {0.0f}, 0, 9, HK_PARAM_INT8},
    {"OFS2", C_OFS(_state[1].offset), {0.0f}, 0, 10, HK_PARAM_VECTOR3F},
    {"MOT2", C_OFS(_state[1].motor_compensation), {0.0f}, 0, 11, HK_PARAM_VECTOR3F},
    {"OFS3", C_OFS(_state[2].offset), {0.0f}, 0, 13, HK_PARAM_VECTOR3F},
    {"MOT3", C_OFS(_state[2].motor_compensation), {0.0f}, 0, 14, HK_PARAM_VECTOR3F},
    {"DEV_ID",
     C_OFS(_state[0].dev_id),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     15,
     HK_PARAM_INT32},
    {"DEV_ID2",
     C_OFS(_state[1].dev_id),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     16,
     HK_PARAM_INT32},
    {"DEV_ID3",
     C_OFS(_state[2].dev_id),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     17,
     HK_PARAM_INT32},
    {"USE2", C_OFS(_use_for_yaw[1]), {1.0f}, 0, 18, HK_PARAM_INT8},
    {"ORIENT2", C_OFS(_state[1].orientation), {0.0f}, 0, 19, HK_PARAM_INT8},
    {"EXTERN2", C_OFS(_state[1].external), {0.0f}, 0, 20, HK_PARAM_INT8},
    {"USE3", C_OFS(_use_for_yaw[2]), {1.0f}, 0, 21, HK_PARAM_INT8},
    {"ORIENT3", C_OFS(_state[2].orientation), {0.0f}, 0, 22, HK_PARAM_INT8},
    {"EXTERN3", C_OFS(_state[2].external), {0.0f}, 0, 23, HK_PARAM_INT8},
    {"DIA", C_OFS(_state[0].diagonals), {1.0f}, 0, 24, HK_PARAM_VECTOR3F},
    {"ODI", C_OFS(_state[0].offdiagonals), {0.0f}, 0, 25, HK_PARAM_VECTOR3F},
    {"DIA2", C_OFS(_state[1].diagonals), {1.0f}, 0, 26, HK_PARAM_VECTOR3F},
    {"ODI2", C_OFS(_state[1].offdiagonals), {0.0f}, 0, 27, HK_PARAM_VECTOR3F},
    {"DIA3", C_OFS(_state[2].diagonals), {1.0f}, 0, 28, HK_PARAM_VECTOR3F},
    {"ODI3", C_OFS(_state[2].offdiagonals), {0.0f}, 0, 29, HK_PARAM_VECTOR3F},
    {"CAL_FIT", C_OFS(_calibration_threshold), {16.0f}, 0, 30, HK_PARAM_FLOAT},
    {"OFFS_MAX", C_OFS(_offset_max), {1800.0f}, 0, 31, HK_PARAM_INT16},
    {"PMOT", C_OFS(_per_motor), {Compass_PerMotor::var_info}, 0, 32, HK_PARAM_GROUP},
    {"DISBLMSK", C_OFS(_driver_type_mask), {0.0f}, 0, 33, HK_PARAM_INT32},
    {"FLTR_RNG", C_OFS(_filter_range), {0.0f}, 0, 34, HK_PARAM_INT8},
    {"AUTO_ROT", C_OFS(_rotate_auto), {2.0f}, 0, 35, HK_PARAM_INT8},
    {"PRIO1_ID", C_OFS(_priority_did_stored_list[0]), {0.0f}, 0, 36, HK_PARAM_INT32},
    {"PRIO2_ID", C_OFS(_priority_did_stored_list[1]), {0.0f}, 0, 37, HK_PARAM_INT32},
    {"PRIO3_ID", C_OFS(_priority_did_stored_list[2]), {0.0f}, 0, 38, HK_PARAM_INT32},
    {"ENABLE", C_OFS(_enabled), {1.0f}, 0, 39, HK_PARAM_INT8},
    {"SCALE", C_OFS(_state[0].scale_factor), {0.0f}, 0, 40, HK_PARAM_FLOAT},
    {"SCALE2", C_OFS(_state[1].scale_factor), {0.0f}, 0, 41, HK_PARAM_FLOAT},
    {"SCALE3", C_OFS(_state[2].scale_factor), {0.0f}, 0, 42, HK_PARAM_FLOAT},
    {"OPTIONS", C_OFS(_options), {0.0f}, 0, 43, HK_PARAM_INT16},
    {"DEV_ID4",
     C_OFS(_extra_dev_id[0]),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     44,
     HK_PARAM_INT32},
    {"DEV_ID5",
     C_OFS(_extra_dev_id[1]),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     45,
     HK_PARAM_INT32},
    {"DEV_ID6",
     C_OFS(_extra_dev_id[2]),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     46,
     HK_PARAM_INT32},
    {"DEV_ID7",
     C_OFS(_extra_dev_id[3]),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     47,
     HK_PARAM_INT32},
    {"DEV_ID8",
     C_OFS(_extra_dev_id[4]),
     {0.0f},
     HK_Param::FLAG_INTERNAL_USE_ONLY,
     48,
     HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef C_OFS
#pragma GCC diagnostic pop

// One shared object, built at the first call. It lets _neighbours point at something from
// construction on, so the rest of the class calls through the pointer without testing it.
HK_CompassNeighbours &Compass::no_neighbours()
{
    static NoNeighbours none;
    return none;
}

Compass::Compass() : _neighbours(&no_neighbours())
{
    for (mag_state &s : _state) {
        s.healthy = false;
        s.registered = false;
        s.priority = 0;
        s.detected_dev_id = 0;
        s.expected_dev_id = 0;
        // Zero stands for no sample yet; read() does not call a state healthy until this has
        // changed.
        s.last_update_ms = 0;
        s.last_update_usec = 0;
        s.rotation = ROTATION_NONE;
        s.accum_count = 0;
    }
    if (_singleton != nullptr) {
        // A second front end is neither registered nor given defaults.
        return;
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

Compass::~Compass()
{
    // Only at power-off or a test's end: the bus threads have stopped.
    for (uint8_t i = 0; i < _backend_count; i++) {
        delete _backends[i];
    }
    // The learner and the calibrators are created on demand, so these may be null, which delete
    // accepts.
    delete _learn_obj;
    for (CompassCalibrator *c : _calibrator) {
        delete c;
    }
    // A second front end that goes away must leave the first one registered.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

Compass &HK::compass()
{
    if (Compass::get_singleton() == nullptr) {
        HK_HAL::panic("no compass front end");
    }
    return *Compass::get_singleton();
}

// Null goes back to the shared empty neighbours. Calibrators hold a pointer of their own, so those
// that exist are told as well. The learner keeps the reference it was built with in read(), so set
// the neighbours before learning begins.
void Compass::set_neighbours(HK_CompassNeighbours *n)
{
    _neighbours = n != nullptr ? n : &no_neighbours();
    for (CompassCalibrator *c : _calibrator) {
        if (c != nullptr) {
            c->set_neighbours(_neighbours);
        }
    }
}

// Copies what belongs to the device: mounting, calibration and ids, writing to storage only the
// values that differ. Field, health, registration and priority stay behind, since they describe
// the running state and not the device.
void Compass::mag_state::copy_from(const mag_state &from)
{
    external.set_and_save_ifchanged(from.external.get());
    orientation.set_and_save_ifchanged(from.orientation.get());
    offset.set_and_save_ifchanged(from.offset.get());
    diagonals.set_and_save_ifchanged(from.diagonals.get());
    offdiagonals.set_and_save_ifchanged(from.offdiagonals.get());
    scale_factor.set_and_save_ifchanged(from.scale_factor.get());
    dev_id.set_and_save_ifchanged(from.dev_id.get());
    motor_compensation.set_and_save_ifchanged(from.motor_compensation.get());
    expected_dev_id = from.expected_dev_id;
    detected_dev_id = from.detected_dev_id;
}

// ---------------------------------------------------------------- priorities

StateIndex Compass::_get_state_id(Priority priority) const
{
    const uint8_t p = priority.get_int();
    // An empty position has to be refused before the search, because its 0 would match the first
    // state whose detected_dev_id is still 0.
    if (p >= COMPASS_MAX_INSTANCES || _priority_did_list[p] == 0) {
        return StateIndex(NO_STATE);
    }
    // The search uses the id detected in this run and not the stored one, so a listed compass that
    // has not been found gives NO_STATE. Other methods use that result as their test for a missing
    // compass.
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (_priority_did_list[p] == _state[i].detected_dev_id) {
            return StateIndex(i);
        }
    }
    return StateIndex(NO_STATE);
}

// Returns the position of a device in the priority list. A device not listed yet gets the first
// position whose stored id is 0, and NO_STATE comes back when there is none.
Priority Compass::_update_priority_list(int32_t dev_id)
{
    uint8_t p = NO_STATE;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (_priority_did_list[i] == dev_id) {
            p = i;
            break;
        }
    }
    if (p == NO_STATE) {
        for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
            if (_priority_did_stored_list[i].get() == 0) {
                p = i;
                break;
            }
        }
        if (p == NO_STATE) {
            return Priority(NO_STATE);
        }
        // On a first boot the order is kept in RAM only. On later boots a new device is written to
        // storage at once, so it keeps its position at the next start.
        if (_first_boot) {
            _priority_did_stored_list[p].set(dev_id);
        } else {
            _priority_did_stored_list[p].set_and_save(dev_id);
        }
        _priority_did_list[p] = dev_id;
    }
    // The count is one past the highest position in use, not the number of devices found: a single
    // compass registered at position 2 makes it 3. Loops up to _compass_count can therefore meet
    // positions with no device.
    if (_compass_count < p + 1) {
        _compass_count = uint8_t(p + 1);
    }
    return Priority(p);
}

// Moves later ids forward until no empty position comes before a used one, then copies the result
// to the RAM list. Stored ids 0, 5, 9 become 5, 9, 0: position 0 takes the 5, then position 1
// takes the 9.
void Compass::close_priority_gaps()
{
    for (uint8_t p = 0; p < COMPASS_MAX_INSTANCES; p++) {
        if (_priority_did_stored_list[p].get() == 0) {
            for (uint8_t q = uint8_t(p + 1); q < COMPASS_MAX_INSTANCES; q++) {
                const int32_t id = _priority_did_stored_list[q].get();
                if (id != 0) {
                    _priority_did_stored_list[p].set_and_save_ifchanged(id);
                    _priority_did_stored_list[q].set_and_save_ifchanged(0);
                    break;
                }
            }
        }
        // Position p is final here, because later rounds change only positions after it.
        _priority_did_list[p] = _priority_did_stored_list[p].get();
    }
}

// Swaps parameters between states until each listed device has its calibration in the state
// numbered like its priority. With priorities B, A and states A, B, the first round swaps states 0
// and 1 and the second finds nothing left to do.
void Compass::_reorder_compass_params()
{
    mag_state swap;
    for (uint8_t p = 0; p < COMPASS_MAX_INSTANCES; p++) {
        if (_priority_did_list[p] == 0) {
            continue;
        }
        for (uint8_t s = 0; s < COMPASS_MAX_INSTANCES; s++) {
            // A device already in its place is not looked for elsewhere, and one without a state
            // of its own leaves the states as they are.
            if (s == p || _state[s].dev_id.get() != _priority_did_list[p]) {
                continue;
            }
            // Calibration follows its device to the state of its priority.
            swap.copy_from(_state[p]);
            _state[p].copy_from(_state[s]);
            _state[s].copy_from(swap);
            break;
        }
    }
}

// ---------------------------------------------------------------- registration

bool Compass::register_compass(int32_t dev_id, uint8_t &instance)
{
    // Pass 1: the state whose calibration belongs to this device; 2: a
    // state without calibration; 3: any state not yet registered.
    for (uint8_t pass = 0; pass < 3; pass++) {
        for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
            mag_state &s = _state[i];
            const bool match = pass == 0   ? s.expected_dev_id == dev_id
                               : pass == 1 ? s.dev_id.get() == 0
                                           : !s.registered;
            // A registered state is passed over in each round, so two devices cannot share one,
            // even if both would match it.
            if (!match || s.registered) {
                continue;
            }
            const Priority p = _update_priority_list(dev_id);
            // The priority list is full of other ids. No state can be taken then, and the compass
            // ends up in register_extra().
            if (!(p < COMPASS_MAX_INSTANCES)) {
                continue;
            }
            s.registered = true;
            s.priority = p.get_int();
            instance = i;
            return true;
        }
    }
    return register_extra(dev_id, instance);
}

// Records a compass that found no state or no priority. It returns false in each case, since the
// caller did not get a state; the instance of a recorded one is its entry number plus
// COMPASS_MAX_INSTANCES, which lies outside the range of states.
bool Compass::register_extra(int32_t dev_id, uint8_t &instance)
{
    // Known extra ids keep their entry; a new one takes the first free
    // entry. With none free the compass is refused, reported once, and
    // start-up goes on.
    for (uint8_t j = 0; j < COMPASS_MAX_UNREG_DEV; j++) {
        if (_extra_dev_id[j].get() == dev_id) {
            if (_unreg_compass_count < j + 1) {
                _unreg_compass_count = uint8_t(j + 1);
            }
            instance = uint8_t(j + COMPASS_MAX_INSTANCES);
            return false;
        }
    }
    for (uint8_t j = 0; j < COMPASS_MAX_UNREG_DEV; j++) {
        if (_extra_dev_id[j].get() == 0) {
            _extra_dev_id[j].set(dev_id);
            if (_unreg_compass_count < j + 1) {
                _unreg_compass_count = uint8_t(j + 1);
            }
            instance = uint8_t(j + COMPASS_MAX_INSTANCES);
            return false;
        }
    }
    if (!_too_many_reported) {
        _too_many_reported = true;
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Too many compass instances");
    }
    instance = NO_STATE;
    return false;
}

// Frees the entry of an extra compass that has become a regular one. The test for 0 keeps an empty
// id from matching a free entry.
bool Compass::remove_unreg_dev_id(uint32_t dev_id)
{
    for (uint8_t j = 0; j < COMPASS_MAX_UNREG_DEV; j++) {
        if (dev_id != 0 && uint32_t(_extra_dev_id[j].get()) == dev_id) {
            _extra_dev_id[j].set(0);
            return true;
        }
    }
    return false;
}

// Accepts the null of a probe that found nothing, so that probe results can be passed straight in.
// A backend that is added belongs to the front end, and the destructor deletes it.
bool Compass::_add_backend(HK_Compass_Backend *backend)
{
    if (backend == nullptr || _backend_count >= COMPASS_MAX_BACKEND) {
        return false;
    }
    _backends[_backend_count++] = backend;
    return true;
}

bool Compass::_have_i2c_driver(uint8_t bus, uint8_t address) const
{
    // Only the lower 16 bits of the stored id are compared, so an address counts as taken
    // whichever driver claimed it. Extra compasses are not looked at, because they have no state.
    const uint32_t id = HK_HAL::Device::make_bus_id(HK_HAL::Device::BUS_TYPE_I2C, bus, address, 0);
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (_state[i].registered && (uint32_t(_state[i].dev_id.get()) & 0xFFFFU) == id) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- start-up

void Compass::init()
{
    if (_enabled.get() == 0) {
        return;
    }
    // It is a first boot when neither a state nor a priority holds an id. There is then no order
    // to restore, so closing gaps and reordering are skipped.
    _first_boot = true;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (_state[i].dev_id.get() != 0 || _priority_did_stored_list[i].get() != 0) {
            _first_boot = false;
        }
    }
    convert_custom_orientation();
    // The old primary has to be converted before the gaps are closed. Closing them first could
    // move another device into position 0, and the old choice would then be ignored.
    convert_old_primary();
    if (!_first_boot) {
        close_priority_gaps();
    }
    // The expected ids are taken before the reordering, because copy_from() moves them along with
    // the calibration. register_compass() needs them in their final states for its first pass.
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        _state[i].expected_dev_id = _state[i].dev_id.get();
    }
    for (uint8_t j = 0; j < COMPASS_MAX_UNREG_DEV; j++) {
        // The extras of the last run are remembered before the list is emptied for this one.
        // is_replacement_mag() uses them to tell a module that is new from one that was already an
        // extra.
        _previously_unreg_mag[j] = _extra_dev_id[j].get();
        _extra_dev_id[j].set(0);
    }
    if (!_first_boot) {
        _reorder_compass_params();
    }
    // Skipped when a compass has been registered before init().
    if (_compass_count == 0) {
        _detect_backends();
    }
    if (_compass_count > 0 && hal.scheduler != nullptr) {
        hal.scheduler->delay(100);
        (void)read();
    }
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (!_state[i].registered) {
            // The id is cleared in RAM only, so a compass missing for one start finds its stored
            // id again at the next. _reset_compass_id() is what makes the removal permanent.
            _state[i].dev_id.set(0);
        }
    }
    _init_done = true;
    // Cleared only after detection, because registration depends on it. Devices that
    // _detect_runtime() finds later have their priority saved at once.
    _first_boot = false;
}

void Compass::convert_custom_orientation()
{
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (_state[i].orientation.get() != OLD_CUSTOM_ORIENTATION) {
            continue;
        }
        // Saving the new value also keeps the conversion from running again for this state, as it
        // no longer holds the old one.
        _state[i].orientation.set_and_save(int8_t(ROTATION_CUSTOM_2));
        // Angles never stored read as 0, as the old firmware used them.
        HK_Float angles_deg[3];
        for (uint8_t a = 0; a < 3; a++) {
            (void)HK_Param::get_param_by_index(this, uint8_t(OLD_CUSTOM_ROLL_INDEX + a),
                                               HK_PARAM_FLOAT, &angles_deg[a]);
        }
        // Without a custom rotation store the angles are not carried over, though the orientation
        // has been changed already.
        if (HK_CustomRotations *rotations = HK::custom_rotations()) {
            rotations->convert(ROTATION_CUSTOM_2, angles_deg[0].get(), angles_deg[1].get(),
                               angles_deg[2].get());
        }
        return; // one state only
    }
}

void Compass::convert_old_primary()
{
    // The former choice of the primary compass (index 12) names state 1 or
    // 2: that state's device becomes the first priority.
    if (_priority_did_stored_list[0].get() != 0) {
        return;
    }
    HK_Int8 old_primary;
    // False leaves the priority list as it is, so there is nothing to convert.
    if (!HK_Param::get_param_by_index(this, OLD_PRIMARY_INDEX, HK_PARAM_INT8, &old_primary)) {
        return;
    }
    const int8_t state = old_primary.get();
    // The range test also guards the index into _state.
    if (state == 1 || state == 2) {
        _priority_did_stored_list[0].set_and_save_ifchanged(_state[state].dev_id.get());
    }
}

// Gives the reasons to leave an address alone: its driver is switched off in the mask, a
// registered compass already answers there, the extra entries are used up, or the board has no I2C
// manager.
bool Compass::probe_skipped(uint32_t mask_bit, uint8_t bus, uint8_t address) const
{
    return (uint32_t(_driver_type_mask.get()) & mask_bit) != 0 || _have_i2c_driver(bus, address) ||
           _unreg_compass_count >= COMPASS_MAX_UNREG_DEV || hal.i2c_mgr == nullptr;
}

HK_HAL::OwnPtr<HK_HAL::Device> Compass::probe_device(uint32_t mask_bit, uint8_t bus,
                                                     uint8_t address) const
{
    if (probe_skipped(mask_bit, bus, address)) {
        // An empty pointer stands for a skipped probe. It is handed to the driver's probe() like
        // any other, so the callers need no branch for it.
        return HK_HAL::OwnPtr<HK_HAL::Device>();
    }
    return HK_HAL::OwnPtr<HK_HAL::Device>(
        hal.i2c_mgr->get_device(bus, address, PROBE_BUS_CLOCK_HZ, false, PROBE_TIMEOUT_MS).leak());
}

void Compass::probe_lis3mdl(uint32_t bus_mask, bool external, Rotation rotation)
{
    // 0x1C, then in a pass of its own 0x1E (SA1 high).
    for (uint8_t address : {LIS3MDL_ADDRESS, LIS3MDL_ADDRESS_ALT}) {
        for (uint8_t bus = 0; bus < 32; bus++) {
            // Bit n of the mask stands for bus n: a mask of 0x6 probes buses 1 and 2.
            if ((bus_mask & (1U << bus)) != 0) {
                (void)_add_backend(HK_Compass_LIS3MDL::probe(
                    probe_device(DRIVER_LIS3MDL_BIT, bus, address), external, rotation));
            }
        }
    }
}

void Compass::probe_rm3100(uint32_t bus_mask, bool external)
{
    for (uint8_t bus = 0; bus < 32; bus++) {
        if ((bus_mask & (1U << bus)) == 0) {
            continue;
        }
        // Each address of the range is tried before moving to the next bus.
        for (uint8_t address = RM3100_ADDRESS; address <= RM3100_ADDRESS_LAST; address++) {
            (void)_add_backend(HK_Compass_RM3100::probe(
                probe_device(DRIVER_RM3100_BIT, bus, address), external, ROTATION_NONE));
        }
    }
}

// The order of the blocks matters. Devices without a stored priority take free positions in the
// order they register, so moving a block can change which compass becomes the primary on a new
// vehicle. An address that one driver has claimed is also skipped for the drivers after it.
void Compass::_probe_external_i2c_compasses()
{
    if (hal.i2c_mgr == nullptr) {
        return;
    }
    const uint32_t internal = hal.i2c_mgr->get_bus_mask_internal();
    const uint32_t external = hal.i2c_mgr->get_bus_mask_external();
    // An HMC5843/5883L at 0x1E: on the external buses, then the internal.
    for (const bool ext : {true, false}) {
        for (uint8_t bus = 0; bus < 32; bus++) {
            if (((ext ? external : internal) & (1U << bus)) != 0) {
                (void)_add_backend(HK_Compass_HMC5843::probe(
                    probe_device(DRIVER_HMC5843_BIT, bus, HMC5843_ADDRESS), ext,
                    ext ? ROTATION_ROLL_180 : ROTATION_YAW_270));
            }
        }
    }
    // External buses only, unlike the HMC5843 above.
    for (uint8_t bus = 0; bus < 32; bus++) {
        if ((external & (1U << bus)) != 0) {
            (void)_add_backend(HK_Compass_QMC5883L::probe(
                probe_device(DRIVER_QMC5883L_BIT, bus, QMC5883L_ADDRESS), true, ROTATION_ROLL_180));
        }
    }
    // The AK09916 inside an ICM-20948 (at 0x69, then 0x68).
    for (const bool ext : {true, false}) {
        for (uint8_t bus = 0; bus < 32; bus++) {
            if (((ext ? external : internal) & (1U << bus)) == 0) {
                continue;
            }
            // This probe needs two devices, the compass itself and the ICM-20948 that carries it,
            // so both are opened for each address tried.
            for (uint8_t icm_address : {ICM20948_ADDRESS, ICM20948_ADDRESS_ALT}) {
                (void)_add_backend(HK_Compass_AK09916::probe_ICM20948(
                    probe_device(DRIVER_ICM20948_BIT, bus, AK09916_ADDRESS),
                    probe_device(DRIVER_ICM20948_BIT, bus, icm_address), ext,
                    ROTATION_PITCH_180_YAW_90));
            }
        }
    }
    // Internal buses come first here, the reverse of the other drivers that scan both kinds.
    probe_lis3mdl(internal, false, ROTATION_NONE);
    probe_lis3mdl(external, true, ROTATION_YAW_90);
    for (const bool ext : {true, false}) {
        for (uint8_t bus = 0; bus < 32; bus++) {
            if (((ext ? external : internal) & (1U << bus)) != 0) {
                (void)_add_backend(HK_Compass_AK09916::probe(
                    probe_device(DRIVER_AK09916_BIT, bus, AK09916_ADDRESS), ext,
                    ext ? ROTATION_YAW_270 : ROTATION_NONE));
            }
        }
    }
    // An IST8310 at each of its four addresses, external buses first.
    for (uint8_t address = IST8310_ADDRESS; address <= IST8310_ADDRESS_LAST; address++) {
        for (const bool ext : {true, false}) {
            for (uint8_t bus = 0; bus < 32; bus++) {
                if (((ext ? external : internal) & (1U << bus)) != 0) {
                    (void)_add_backend(HK_Compass_IST8310::probe(
                        probe_device(DRIVER_IST8310_BIT, bus, address), ext, ROTATION_PITCH_180));
                }
            }
        }
    }
    for (const bool ext : {true, false}) {
        for (uint8_t bus = 0; bus < 32; bus++) {
            if (((ext ? external : internal) & (1U << bus)) != 0) {
                (void)_add_backend(HK_Compass_IST8308::probe(
                    probe_device(DRIVER_IST8308_BIT, bus, IST8308_ADDRESS), ext, ROTATION_NONE));
            }
        }
    }
    for (const bool ext : {true, false}) {
        for (uint8_t bus = 0; bus < 32; bus++) {
            if (((ext ? external : internal) & (1U << bus)) != 0) {
                (void)_add_backend(HK_Compass_MMC3416::probe(
                    probe_device(DRIVER_MMC3416_BIT, bus, MMC3416_ADDRESS), ext, ROTATION_NONE));
            }
        }
    }
    // The flag passed must agree with the mask, since it tells the driver whether the compass is
    // mounted outside the board.
    probe_rm3100(external, true);
    probe_rm3100(internal, false);
    // Only external buses are scanned; the board's own BMM150 is left to
    // probe_i2c_spi_compasses().
    for (uint8_t bus = 0; bus < 32; bus++) {
        if ((external & (1U << bus)) == 0) {
            continue;
        }
        for (uint8_t address = BMM150_ADDRESS; address <= BMM150_ADDRESS_LAST; address++) {
            (void)_add_backend(HK_Compass_BMM150::probe(
                probe_device(DRIVER_BMM150_BIT, bus, address), true, ROTATION_NONE));
        }
    }
}

void Compass::probe_i2c_spi_compasses()
{
    // The board's own chips on I2C bus 0.
    (void)_add_backend(HK_Compass_BMM150::probe(
        probe_device(DRIVER_BMM150_BIT, BOARD_I2C_BUS, BMM150_ADDRESS), false, ROTATION_NONE));
    (void)_add_backend(HK_Compass_LIS3MDL::probe(
        probe_device(DRIVER_LIS3MDL_BIT, BOARD_I2C_BUS, LIS3MDL_ADDRESS), false, ROTATION_NONE));
}

void Compass::probe_dronecan_compasses()
{
    // The mask bit stops the neighbours' probe and the replacement as well, not just the module
    // loop.
    if ((uint32_t(_driver_type_mask.get()) & DRIVER_DRONECAN_BIT) != 0) {
        return;
    }
    for (uint8_t i = 0; i < HK_Compass_DroneCAN::MAX_MODULES; i++) {
        if (_unreg_compass_count >= COMPASS_MAX_UNREG_DEV) {
            break;
        }
        (void)_add_backend(HK_Compass_DroneCAN::probe(i));
    }
    _neighbours->probe_dronecan_compasses(*this);
    // On a first boot the list has just been filled from the devices present, so there is no
    // earlier compass to replace.
    if ((_options.get() & OPTION_ALLOW_DRONECAN_AUTO_REPLACEMENT) != 0 && !_first_boot) {
        replace_missing_dronecan_compasses();
    }
}

// A module may replace a missing compass only if it is new to the vehicle: a DroneCAN device that
// was not an extra in the last run and that no state expects. The bus type is in the low three
// bits, so 0x1203 gives 3 and qualifies, while 0x1201 gives 1 and does not.
bool Compass::is_replacement_mag(uint32_t dev_id) const
{
    if (dev_id == 0 || (dev_id & BUS_TYPE_MASK) != BUS_TYPE_DRONECAN) {
        return false;
    }
    for (uint8_t j = 0; j < COMPASS_MAX_UNREG_DEV; j++) {
        if (uint32_t(_previously_unreg_mag[j]) == dev_id) {
            return false;
        }
    }
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (uint32_t(_state[i].expected_dev_id) == dev_id) {
            return false;
        }
    }
    return true;
}

void Compass::replace_missing_dronecan_compasses()
{
    for (uint8_t p = 0; p < COMPASS_MAX_INSTANCES; p++) {
        const uint32_t old_id = uint32_t(_priority_did_list[p]);
        // An empty position has bus type 0 and is passed over by the same test.
        if ((old_id & BUS_TYPE_MASK) != BUS_TYPE_DRONECAN ||
            _get_state_id(Priority(p)).get_int() != NO_STATE) {
            continue; // not a DroneCAN compass, or present
        }
        for (uint8_t m = 0; m < HK_Compass_DroneCAN::MAX_MODULES; m++) {
            // Once a module holds the position the others leave it alone
            // (replacing the replacement would lose it).
            if (_get_state_id(Priority(p)).get_int() != NO_STATE) {
                break;
            }
            const uint32_t id = HK_Compass_DroneCAN::module_dev_id(m);
            if (!is_replacement_mag(id)) {
                continue;
            }
            HK_HAL::StatusTextSink::send(SEVERITY_ALERT, "Mag: Compass #%d with DEVID %lu replaced",
                                         int(p), (unsigned long)old_id);
            // Both lists are cleared, since _update_priority_list() looks for a known id in the
            // RAM list and for a free position in the stored one.
            _priority_did_stored_list[p].set_and_save(0);
            _priority_did_list[p] = 0;
            // Refused as an extra before, the module now finds the free
            // position.
            if (_add_backend(HK_Compass_DroneCAN::probe(m))) {
                (void)remove_unreg_dev_id(id);
                continue;
            }
            // Already a compass further down: it moves up to p.
            for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
                mag_state &s = _state[i];
                if (uint32_t(s.dev_id.get()) != id || !s.registered) {
                    continue;
                }
                // Only a move to an earlier position is made. The place left behind stays empty
                // until close_priority_gaps() runs at the next start.
                if (s.priority > p && s.priority < COMPASS_MAX_INSTANCES) {
                    _priority_did_stored_list[s.priority].set_and_save(0);
                    _priority_did_list[s.priority] = 0;
                    s.priority = p;
                    _priority_did_stored_list[p].set_and_save(int32_t(id));
                    _priority_did_list[p] = int32_t(id);
                }
                break;
            }
        }
    }
}

void Compass::_detect_runtime()
{
    const uint32_t now_ms = HK_HAL::millis();
    // Nothing is probed while armed. The unsigned difference stays right when the millisecond
    // counter wraps: with now 5 and the last probe at 0xFFFFFFFB it gives 10.
    if (_neighbours->armed() || now_ms - _last_runtime_probe_ms < RUNTIME_PROBE_INTERVAL_MS) {
        return;
    }
    _last_runtime_probe_ms = now_ms;
    probe_dronecan_compasses();
}

// DroneCAN modules are probed before the I2C chips, so they are first to take free priorities. The
// time is noted so that the first runtime probe waits a full interval.
void Compass::_detect_backends()
{
    probe_dronecan_compasses();
    _last_runtime_probe_ms = HK_HAL::millis();
    _probe_external_i2c_compasses();
    probe_i2c_spi_compasses();
    // There can be backends without a compass in the count, when their devices were recorded only
    // as extras.
    if ((_backend_count == 0 || _compass_count == 0) && hal.console != nullptr) {
        hal.console->printf("No Compass backends available\n");
    }
}

// ---------------------------------------------------------------- reading

void Compass::try_set_initial_location()
{
    if (_auto_declination.get() == 0 || _enabled.get() == 0) {
        return;
    }
    float lat_deg = 0.0f;
    float lon_deg = 0.0f;
    if (!_neighbours->ahrs_location_deg(lat_deg, lon_deg)) {
        return;
    }
    // Set only once a position is known, so read() keeps trying until then. Afterwards the
    // declination is not looked up again, however far the vehicle travels.
    _initial_location_set = true;
    // Not saved, because the value follows from the position and is worked out again at the next
    // start.
    set_declination(HK_Declination::get_declination(lat_deg, lon_deg) * 0.017453292f, false);
}

void Compass::set_declination(float radians, bool save_to_storage)
{
    if (save_to_storage) {
        _declination.set_and_save(radians);
    } else {
        _declination.set(radians);
    }
}

// One step of the main loop. The drivers publish first, then health is judged, and only then does
// the learner run, since its calibration refuses an unhealthy compass and must see the result of
// this step.
bool Compass::read()
{
    if (!available()) {
        return false;
    }
    // Taken before anything changes, so that the end of the step can log a change of health once
    // and not at each read.
    const bool old_healthy = healthy();
    if (!_initial_location_set) {
        try_set_initial_location();
    }
    _detect_runtime();
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->read();
    }
    // The time is taken after the drivers have run. A stamp later than now_ms would wrap the
    // unsigned difference to a huge value and make a fresh sample look stale.
    const uint32_t now_ms = HK_HAL::millis();
    bool any_healthy = false;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        mag_state &s = _state[i];
        s.healthy =
            s.registered && s.last_update_ms != 0 && now_ms - s.last_update_ms < HEALTH_TIMEOUT_MS;
        any_healthy = any_healthy || s.healthy;
    }
    if (_learn.get() == 3) {
        if (!_learn_allocated) {
            // Once: a failed allocation leaves the learner absent.
            _learn_allocated = true;
            _learn_obj = new (std::nothrow) CompassLearn(*this, *_neighbours);
        }
        if (_learn_obj != nullptr) {
            _learn_obj->update();
        }
    }
    HK_Logger *logger = HK_Logger::get_singleton();
    // A log bit of -1 switches the field records off.
    if (any_healthy && _log_bit != -1 && logger != nullptr &&
        logger->should_log(uint32_t(_log_bit))) {
        write_log();
    }
    // The lowest position in use becomes the primary. If none is in use the old value stays, which
    // does no harm to use_for_yaw(), as it checks the setting again.
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (_use_for_yaw[i].get() != 0) {
            _first_usable = i;
            break;
        }
    }
    const bool new_healthy = healthy();
    if (new_healthy != old_healthy && logger != nullptr && logger->logging_started()) {
        logger->Write_Error(LogErrorSubsystem(ERR_SUBSYSTEM_COMPASS),
                            LogErrorCode(new_healthy ? ERR_CODE_RESOLVED : ERR_CODE_UNHEALTHY));
    }
    return new_healthy;
}

// Writes one record for each counted position. The casts drop the fraction, so a field of 412.7 mG
// is logged as 412.
void Compass::write_log()
{
    HK_Logger *logger = HK_Logger::get_singleton();
    const uint64_t time_us = HK_HAL::micros64();
    for (uint8_t i = 0; i < _compass_count; i++) {
        const Vector3<float> &f = get_field(i);
        const Vector3<float> &o = get_offsets(i);
        const Vector3<float> &m = get_motor_offsets(i);
        const log_MAG rec{
            HEAD_BYTE1,         HEAD_BYTE2,   LOG_MAG_MSG,  time_us,      i,
            int16_t(f.x),       int16_t(f.y), int16_t(f.z), int16_t(o.x), int16_t(o.y),
            int16_t(o.z),       int16_t(m.x), int16_t(m.y), int16_t(m.z), uint8_t(healthy(i)),
            last_update_usec(i)};
        (void)logger->WriteBlock(&rec, sizeof(rec));
    }
}

// ---------------------------------------------------------------- readers

bool Compass::healthy(uint8_t i) const
{
    // The bound is tested first, so a bad index reads as unhealthy and does not reach the states.
    return i < COMPASS_MAX_INSTANCES && state_at(i).healthy;
}

bool Compass::use_for_yaw(uint8_t i) const
{
    // While the learn parameter is 3 this is false for each compass. The learner's calibration
    // therefore has to pass force_use.
    return available() && i < COMPASS_MAX_INSTANCES && _use_for_yaw[i].get() != 0 &&
           _learn.get() != 3;
}

bool Compass::use_for_yaw() const
{
    // Speaks for the primary alone: a healthy second compass does not help while the first usable
    // one is unhealthy.
    return healthy(_first_usable) && use_for_yaw(_first_usable);
}

uint8_t Compass::get_num_enabled() const
{
    // The use settings default to 1, so without this test a vehicle with no compass would report
    // several enabled.
    if (_compass_count == 0) {
        return 0;
    }
    uint8_t n = 0;
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (use_for_yaw(i)) {
            n++;
        }
    }
    return n;
}

const Vector3<float> &Compass::get_field(uint8_t i) const
{
    return state_at(i).field;
}

const Vector3<float> &Compass::get_offsets(uint8_t i) const
{
    return state_at(i).offset.get();
}

const Vector3<float> &Compass::get_motor_offsets(uint8_t i) const
{
    return state_at(i).motor_offset;
}

uint32_t Compass::last_update_usec(uint8_t i) const
{
    return state_at(i).last_update_usec;
}

uint32_t Compass::last_update_ms(uint8_t i) const
{
    return state_at(i).last_update_ms;
}

uint32_t Compass::get_dev_id(uint8_t i) const
{
    return uint32_t(state_at(i).dev_id.get());
}

bool Compass::is_external(uint8_t i) const
{
    return state_at(i).external.get() != 0;
}

bool Compass::have_scale_factor(uint8_t i) const
{
    if (!available() || _get_state_id(Priority(i)).get_int() == NO_STATE) {
        return false;
    }
    const float s = state_at(i).scale_factor.get();
    // The default of 0 lies outside the limits and so reads as no scale factor. A NaN fails both
    // comparisons and is refused too.
    return s >= SCALE_FACTOR_MIN && s <= SCALE_FACTOR_MAX;
}

// Levels the field with the bottom row of the attitude matrix before taking the angle. dcm.c.x is
// minus the sine of pitch, so 1 - c.x² is the squared cosine. Both parts carry one extra factor of
// cos(pitch), which atan2f cancels. Level with a field of (0, -200, 400), head_y is -200 and
// head_x 0, which gives +90°, east.
float Compass::calculate_heading(const Matrix3<float> &dcm, uint8_t i) const
{
    const Vector3<float> &f = get_field(i);
    const float cos_pitch_sq = 1.0f - dcm.c.x * dcm.c.x;
    const float head_y = f.y * dcm.c.z - f.z * dcm.c.y;
    const float head_x = f.x * cos_pitch_sq - dcm.c.x * (f.y * dcm.c.y + f.z * dcm.c.z);
    float heading = atan2f(-head_y, head_x);
    heading = heading > HK_PI ? HK_PI : (heading < -HK_PI ? -HK_PI : heading);
    // Adding the declination can leave the range again: 3.1 + 0.2 = 3.3 rad wraps to about -2.98.
    return wrap_PI(heading + _declination.get());
}

// Compares each compass in use with the primary by three measures and stops at the first that
// disagrees. The primary passes against itself unless its own field is near zero.
bool Compass::consistent() const
{
    const Vector3<float> &primary = get_field(_first_usable);
    const Vector2<float> primary_xy = primary.xy();
    for (uint8_t i = 0; i < _compass_count; i++) {
        if (!use_for_yaw(i)) {
            continue;
        }
        const Vector3<float> &f = get_field(i);
        const Vector2<float> f_xy = f.xy();
        // A field with no horizontal part has no direction to compare, so it counts as a
        // disagreement.
        if (fabsf(f.x) < ZERO_EPSILON && fabsf(f.y) < ZERO_EPSILON) {
            return false;
        }
        if (primary.angle(f) > MAX_XYZ_ANG_DIFF_RAD) {
            return false;
        }
        if (primary_xy.angle(f_xy) > MAX_XY_ANG_DIFF_RAD) {
            return false;
        }
        // Catches compasses that point the same way but differ in strength: (300, 0) against (80,
        // 0) passes the angle test and fails here with 220 mG.
        if ((primary_xy - f_xy).length() > MAX_XY_LENGTH_DIFF_MG) {
            return false;
        }
    }
    return true;
}

bool Compass::configured(uint8_t i)
{
    if (i > _compass_count) {
        return false;
    }
    const StateIndex id = _get_state_id(Priority(i));
    if (id.get_int() == NO_STATE) {
        return false;
    }
    mag_state &s = _state[id.get_int()];
    // Offsets of exactly zero are taken to mean that no calibration has been done.
    if (s.offset.get().length() < ZERO_EPSILON || s.detected_dev_id == 0) {
        return false;
    }
    // The stored id must be the device's: reload it, and keep the value
    // held in RAM whatever storage says.
    const int32_t held = s.dev_id.get();
    (void)s.dev_id.load();
    const int32_t stored = s.dev_id.get();
    s.dev_id.set(held);
    // The stored, the held and the detected id must agree, so a calibration stored for another
    // device counts as missing.
    return stored == s.detected_dev_id && stored == held;
}

bool Compass::configured(char *msg, uint8_t len)
{
    // Missing compasses and a changed order are reported before calibration, because a missing
    // compass would otherwise show up as one that is not calibrated.
    for (uint8_t p = 0; p < COMPASS_MAX_INSTANCES; p++) {
        if (_priority_did_list[p] == 0 || !use_for_yaw(p)) {
            continue;
        }
        if (_get_state_id(Priority(p)).get_int() == NO_STATE) {
            HK_HAL::Util::snprintf(msg, len, "Compass %d not found", int(p + 1));
            return false;
        }
        // The RAM list dates from start-up. A stored id that differs was changed since, and it
        // takes effect only when init() builds the list again.
        if (_priority_did_list[p] != _priority_did_stored_list[p].get()) {
            HK_HAL::Util::snprintf(msg, len, "Compass order change requires reboot");
            return false;
        }
    }
    for (uint8_t p = 0; p < _compass_count; p++) {
        if (use_for_yaw(p) && !configured(p)) {
            HK_HAL::Util::snprintf(msg, len, "Compass not calibrated");
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- saving

void Compass::set_and_save_offsets(uint8_t i, const Vector3<float> &offsets)
{
    // The index is a priority, here and in the other setters; the values go to the state that
    // holds its device. A priority without a detected device is left alone.
    const uint8_t id = _get_state_id(Priority(i)).get_int();
    if (id == NO_STATE) {
        return;
    }
    _state[id].offset.set(offsets);
    save_offsets(i);
}

void Compass::save_offsets(uint8_t i)
{
    const uint8_t id = _get_state_id(Priority(i)).get_int();
    if (id == NO_STATE) {
        return;
    }
    mag_state &s = _state[id];
    s.offset.save();
    // Saving the detected id with the offsets binds them to this device. configured() compares the
    // two later and so notices a swapped compass.
    s.dev_id.set_and_save(s.detected_dev_id);
}

void Compass::save_offsets()
{
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        save_offsets(i);
    }
}

void Compass::set_and_save_diagonals(uint8_t i, const Vector3<float> &diagonals)
{
    const uint8_t id = _get_state_id(Priority(i)).get_int();
    if (id != NO_STATE) {
        _state[id].diagonals.set_and_save(diagonals);
    }
}

void Compass::set_and_save_offdiagonals(uint8_t i, const Vector3<float> &offdiagonals)
{
    const uint8_t id = _get_state_id(Priority(i)).get_int();
    if (id != NO_STATE) {
        _state[id].offdiagonals.set_and_save(offdiagonals);
    }
}

void Compass::set_and_save_orientation(uint8_t i, Rotation orientation)
{
    const uint8_t id = _get_state_id(Priority(i)).get_int();
    if (id != NO_STATE) {
        // Written only when it differs, which spares storage if the same orientation is set again.
        _state[id].orientation.set_and_save_ifchanged(int8_t(orientation));
    }
}

void Compass::set_and_save_scale_factor(uint8_t i, float scale_factor)
{
    if (i >= COMPASS_MAX_INSTANCES) {
        return;
    }
    const uint8_t id = _get_state_id(Priority(i)).get_int();
    if (id != NO_STATE) {
        _state[id].scale_factor.set_and_save(scale_factor);
    }
}

// Writes the ids held in RAM to storage without touching offsets, so that configured() finds them
// equal. Ids of 0 are passed over, which keeps the stored id of a compass that is merely absent.
void Compass::force_save_calibration()
{
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        if (_state[i].dev_id.get() != 0) {
            _state[i].dev_id.save();
        }
    }
}

void Compass::periodic_save()
{
    // Storage is written only while disarmed, and only if learning is on.
    if (available() && _learn.get() != 0 && !_neighbours->armed()) {
        save_offsets();
    }
}

// ---------------------------------------------------------------- fixed yaw

void Compass::_reset_compass_id()
{
    for (uint8_t p = 0; p < COMPASS_MAX_INSTANCES; p++) {
        const int32_t id = _priority_did_stored_list[p].get();
        // Forgets a compass that is listed but not present. A position whose stored id differs
        // from the RAM list was edited since start-up and is kept, because the new order has not
        // been applied yet.
        if (id == 0 || id != _priority_did_list[p] ||
            _get_state_id(Priority(p)).get_int() != NO_STATE) {
            continue;
        }
        _priority_did_stored_list[p].set_and_save(0);
        HK_HAL::StatusTextSink::send(SEVERITY_ALERT, "Mag: Compass #%d with DEVID %lu removed",
                                     int(p), (unsigned long)uint32_t(id));
    }
    for (uint8_t i = 0; i < COMPASS_MAX_INSTANCES; i++) {
        // These are the states whose id init() cleared in RAM; saving the 0 now drops the missing
        // device from storage as well.
        if (_state[i].dev_id.get() == 0 && _state[i].expected_dev_id != 0) {
            _state[i].dev_id.save();
        }
    }
}

// Works back from the published field to the one before calibration, undoing the steps in reverse:
// first the soft-iron matrix, then the offsets. With unit diagonals, zero off-diagonals and an
// offset of 50, a field of 300 gives 250.
bool Compass::get_uncorrected_field(uint8_t i, Vector3<float> &field) const
{
    const mag_state &s = state_at(i);
    field = s.field;
    const Vector3<float> &dia = s.diagonals.get();
    // Zero diagonals mean that no matrix is in use. Building one from them would leave nothing to
    // invert.
    if (!(fabsf(dia.x) < ZERO_EPSILON && fabsf(dia.y) < ZERO_EPSILON &&
          fabsf(dia.z) < ZERO_EPSILON)) {
        const Vector3<float> &odi = s.offdiagonals.get();
        // The matrix is symmetric, so three off-diagonal values fill six places: x is the xy term,
        // y the xz term and z the yz term.
        const Matrix3<float> soft_iron(dia.x, odi.x, odi.y, odi.x, dia.y, odi.z, odi.y, odi.z,
                                       dia.z);
        Matrix3<float> inverse;
        if (!soft_iron.inverse(inverse)) {
            return false;
        }
        field = inverse * field;
    }
    field -= s.offset.get();
    return true;
}

// Calibrates from a single known attitude. The earth's field at the position, turned into the body
// frame, is what a compass should read, and the difference from its uncorrected field becomes the
// offset. The yaw given must be true, since the declination is part of the field.
uint8_t Compass::mag_cal_fixed_yaw(float yaw_deg, uint8_t compass_mask, float lat_deg,
                                   float lon_deg, bool force_use)
{
    // Missing compasses are dropped from storage first, even if the calibration fails afterwards.
    _reset_compass_id();
    // A latitude and longitude of zero mean that the caller gave no position.
    if (fabsf(lat_deg) < ZERO_EPSILON && fabsf(lon_deg) < ZERO_EPSILON &&
        !_neighbours->ahrs_location_deg(lat_deg, lon_deg)) {
        // Without the estimator's position a 3-D GPS fix will do.
        if (_neighbours->gps_fix_type() < 3) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Mag: no position available");
            return MAV_RESULT_FAILED;
        }
        _neighbours->gps_location_deg(lat_deg, lon_deg);
    }
    float intensity_gauss = 0.0f;
    float declination_deg = 0.0f;
    float inclination_deg = 0.0f;
    if (!HK_Declination::get_mag_field_ef(lat_deg, lon_deg, intensity_gauss, declination_deg,
                                          inclination_deg)) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Mag: WMM table error");
        return MAV_RESULT_FAILED;
    }
    // The earth's field, north-east-down, then in the body frame.
    Matrix3<float> earth_rot;
    // Pitching by minus the inclination tips the north axis downwards, as down is positive. With
    // 0.5 gauss, 60° of inclination and no declination the field is 250 mG north and 433 mG down.
    earth_rot.from_euler(0.0f, -inclination_deg * DEG_TO_RAD, declination_deg * DEG_TO_RAD);
    const Vector3<float> field_earth = earth_rot * Vector3<float>(intensity_gauss * 1000.0f, 0, 0);
    float roll_rad = 0.0f;
    float pitch_rad = 0.0f;
    _neighbours->ahrs_roll_pitch_rad(roll_rad, pitch_rad);
    Matrix3<float> body_to_earth;
    body_to_earth.from_euler(roll_rad, pitch_rad, yaw_deg * DEG_TO_RAD);
    // The transpose of a rotation is its inverse, so this goes from earth to body.
    const Vector3<float> expected_body = body_to_earth.mul_transpose(field_earth);

    for (uint8_t i = 0; i < _compass_count; i++) {
        // A mask of 0 selects each compass, otherwise bit i selects priority i. The use setting is
        // tested apart from use_for_yaw(), so force_use gets past the learning state but does not
        // bring in a compass that is switched off.
        if ((compass_mask != 0 && (compass_mask & (1U << i)) == 0) || _use_for_yaw[i].get() == 0 ||
            (!force_use && !use_for_yaw(i))) {
            continue;
        }
        if (!healthy(i)) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Mag[%u]: unhealthy\n", unsigned(i));
            return MAV_RESULT_FAILED;
        }
        Vector3<float> uncorrected;
        if (!get_uncorrected_field(i, uncorrected)) {
            HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Mag[%u]: bad uncorrected field",
                                         unsigned(i));
            return MAV_RESULT_FAILED;
        }
        // With 250 expected and 220 measured on an axis the new offset is 30.
        set_and_save_offsets(i, expected_body - uncorrected);
        // The offsets were worked out without a soft-iron matrix, so the old one must go. One
        // sample could not determine a new matrix.
        set_and_save_diagonals(i, Vector3<float>(1.0f, 1.0f, 1.0f));
        set_and_save_offdiagonals(i, Vector3<float>(0.0f, 0.0f, 0.0f));
    }
    return MAV_RESULT_ACCEPTED;
}
