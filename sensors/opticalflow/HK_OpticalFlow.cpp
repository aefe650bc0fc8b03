/*
 * Connects one flow driver to the estimator, the log and the scale calibration. init() picks the
 * driver from the type parameter; update() then runs it, and measurements come back through
 * update_state(), which stores, stamps, forwards and logs them. After the driver has run, update()
 * judges health from that stamp and applies a finished calibration to the two scalers. The driver
 * and the calibrator are owned here and may both be null, so each use tests for that.
 */
#include "sensors/opticalflow/HK_OpticalFlow.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_CXOF.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_Calibrator.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_HereFlow.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_MAV.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_PX4Flow.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_Pixart.hpp"
#include "sensors/opticalflow/HK_OpticalFlow_UPFLOW.hpp"
#include "sensors/opticalflow/LogStructure_OpticalFlow.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include <cstddef>
#include <new>

namespace {

constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_INFO = 6;
// The scalers are parts per thousand.
constexpr float SCALER_PER_UNIT = 1000.0f;
constexpr float UNIT_PER_SCALER = 0.001f;

// One shared object with the default behaviour, built on first use. It lets _neighbours always
// point at something, so callers need no null test.
HK_OpticalFlowNeighbours &no_neighbours()
{
    static class : public HK_OpticalFlowNeighbours {
    } none;
    return none;
}

} // namespace

HK_OpticalFlow *HK_OpticalFlow::_singleton = nullptr;

HK_OpticalFlow *HK::opticalflow()
{
    return HK_OpticalFlow::get_singleton();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define OF_OFS(field) offsetof(HK_OpticalFlow, field)
const HK_Param::GroupInfo HK_OpticalFlow::var_info[] = {
    {"_TYPE", OF_OFS(_type), {0.0f}, HK_Param::FLAG_ENABLE, 0, HK_PARAM_INT8},
    {"_FXSCALER", OF_OFS(_flowScalerX), {0.0f}, 0, 1, HK_PARAM_INT16},
    {"_FYSCALER", OF_OFS(_flowScalerY), {0.0f}, 0, 2, HK_PARAM_INT16},
    {"_ORIENT_YAW", OF_OFS(_yawAngle_cd), {0.0f}, 0, 3, HK_PARAM_INT16},
    {"_POS", OF_OFS(_pos_offset), {0.0f}, 0, 4, HK_PARAM_VECTOR3F},
    {"_ADDR", OF_OFS(_address), {0.0f}, 0, 5, HK_PARAM_INT8},
    {"_HGT_OVR", OF_OFS(_height_override), {0.0f}, 0, 6, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef OF_OFS
#pragma GCC diagnostic pop

HK_OpticalFlow::HK_OpticalFlow() : _neighbours(&no_neighbours())
{
    if (_singleton != nullptr) {
        HK_HAL::panic("Too many optical flow sensors");
    }
    _singleton = this;
    HK_Param::setup_object_defaults(this, var_info);
}

// The singleton pointer is cleared only if it refers to this object.
HK_OpticalFlow::~HK_OpticalFlow()
{
    delete _backend;
    delete _calibrator;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void HK_OpticalFlow::set_neighbours(HK_OpticalFlowNeighbours *n)
{
    _neighbours = n != nullptr ? n : &no_neighbours();
}

// Takes ownership. The old driver is deleted first, so the new one must be a different object or
// null. init() neither replaces nor starts a driver installed this way, as it returns when one is
// present.
void HK_OpticalFlow::set_driver(OpticalFlow_backend *driver)
{
    delete _backend;
    _backend = driver;
}

void HK_OpticalFlow::init(uint32_t log_bit)
{
    // Stored before the early return, so logging follows the mask even when the driver came from
    // set_driver().
    _log_bit = log_bit;
    if (!enabled() || _backend != nullptr) {
        return;
    }
    switch (Type(_type.get())) {
    case Type::PX4FLOW:
        _backend = HK_OpticalFlow_PX4Flow::detect(*this);
        break;
    case Type::CXOF:
        _backend = HK_OpticalFlow_CXOF::detect(*this);
        break;
    case Type::MAVLINK:
        _backend = HK_OpticalFlow_MAV::detect(*this);
        break;
    case Type::UAVCAN:
        // Built without detection, unlike the other types. A failed allocation gives null, which
        // the test after the switch handles like a sensor that was not found.
        _backend = new (std::nothrow) HK_OpticalFlow_HereFlow(*this);
        break;
    case Type::UPFLOW:
        _backend = HK_OpticalFlow_UPFLOW::detect(*this);
        break;
    case Type::PIXART:
        _backend = HK_OpticalFlow_Pixart::detect("pixartflow", *this);
        // The second device name is tried only when the first finds nothing.
        if (_backend == nullptr) {
            _backend = HK_OpticalFlow_Pixart::detect("pixartPC15", *this);
        }
        break;
    case Type::NONE:
    default:
        break;
    }
    if (_backend != nullptr) {
        _backend->init();
    }
}

void HK_OpticalFlow::update()
{
    if (!enabled()) {
        return;
    }
    if (_backend != nullptr) {
        // Runs before the health test, so a measurement delivered in this call already counts in
        // it.
        _backend->update();
    }
    // A stamp of zero means no measurement yet. An age of 499 ms is healthy and 500 ms is not; the
    // unsigned difference survives the counter's wrap.
    _healthy = _last_update_ms != 0 && HK_HAL::millis() - _last_update_ms < HEALTH_TIMEOUT_MS;
    if (_calibrator == nullptr || !_calibrator->update()) {
        return;
    }
    // Reached only when the calibrator's update() returns true. The scalars correct the scalers
    // now in force, so they are combined with the old values and do not replace them.
    const Vector2<float> s = _calibrator->get_scalars();
    const int16_t x = scaled_param(_flowScalerX.get(), s.x);
    const int16_t y = scaled_param(_flowScalerY.get(), s.y);
    _flowScalerX.set_and_save_ifchanged(x);
    _flowScalerY.set_and_save_ifchanged(y);
    _flowScalerX.notify();
    _flowScalerY.notify();
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "FlowCal: FLOW_FXSCALER=%d, FLOW_FYSCALER=%d",
                                 int(x), int(y));
}

// The stored value is an offset from a factor of 1, so factors multiply: an old value of 500 means
// 1.5, a scalar of 1.5 makes that 2.25, and the new value is 1250.
int16_t HK_OpticalFlow::scaled_param(int16_t old_value, float scalar)
{
    // A scalar of exactly 1 (a perfect fit) keeps the value: the rounding
    // of 0.001 x old would otherwise take one off many values (30 -> 29).
    if (scalar == 1.0f) {
        return old_value;
    }
    const float factor = 1.0f + UNIT_PER_SCALER * float(old_value);
    float v = (factor * scalar - 1.0f) * SCALER_PER_UNIT;
    // A scalar this far out would wrap the int16; the calibrator only
    // gives 0.2..4, but an old value near the ends can still push it out.
    if (!(v > float(INT16_MIN))) {
        // The negated comparison also sends a NaN here, which keeps it out of the int16
        // conversion, where the result would be undefined.
        v = float(INT16_MIN);
    } else if (v > float(INT16_MAX)) {
        v = float(INT16_MAX);
    }
    return int16_t(v);
}

void HK_OpticalFlow::handle_msg(const mavlink_message_t &msg)
{
    if (enabled() && _backend != nullptr) {
        _backend->handle_msg(msg);
    }
}

// The calibrator is created on the first request and reused by later ones. Until then update()
// skips the calibration step.
void HK_OpticalFlow::start_calibration()
{
    if (_calibrator == nullptr) {
        _calibrator = new (std::nothrow) HK_OpticalFlow_Calibrator(*this);
        if (_calibrator == nullptr) {
            HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "FlowCal: failed to start");
            return;
        }
    }
    _calibrator->start();
}

void HK_OpticalFlow::stop_calibration()
{
    // Stopping keeps the object, which is freed only in the destructor.
    if (_calibrator != nullptr) {
        _calibrator->stop();
    }
}

// State and time are set before the estimator call and the log record, since both read the members
// and not the argument.
void HK_OpticalFlow::update_state(const OpticalFlow_state &state)
{
    _state = state;
    _last_update_ms = HK_HAL::millis();
    _neighbours->write_flow(_state.surface_quality, _state.flowRate, _state.bodyRate,
                            _last_update_ms, _pos_offset.get(), _height_override.get());
    Log_Write_Optflow();
}

void HK_OpticalFlow::Log_Write_Optflow()
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    // Until init() sets a mask, _log_bit is UINT32_MAX and the mask test is skipped, so records
    // are written whenever a logger exists. Passing that value to init() has the same effect.
    if (_log_bit != UINT32_MAX && !logger->should_log(_log_bit)) {
        return;
    }
    // The initialisers are positional and must follow the field order of log_Optflow. The time is
    // taken as the record is built, so it is slightly later than _last_update_ms.
    const log_Optflow rec{
        HEAD_BYTE1,
        HEAD_BYTE2,
        LOG_OPTFLOW_MSG,
        HK_HAL::micros64(),
        _state.surface_quality,
        _state.flowRate.x,
        _state.flowRate.y,
        _state.bodyRate.x,
        _state.bodyRate.y,
    };
    (void)logger->WriteBlock(&rec, sizeof(rec));
}
