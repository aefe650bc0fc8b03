#pragma once
// HK_OpticalFlow (HK::opticalflow()): the front end of one optical-flow
// sensor, which measures the apparent angular motion of the ground under
// the vehicle.
//
// It owns the FLOW parameters, creates one driver (OpticalFlow_backend)
// by FLOW_TYPE in init(), takes each of the driver's measurements
// (update_state), hands it to the estimator through the neighbours, logs
// it as an OF record, judges health (a measurement within 500 ms), and
// runs the scale calibration (HK_OpticalFlow_Calibrator) that corrects
// FLOW_FXSCALER and FLOW_FYSCALER from the estimator's prediction.
// update() is the vehicle's 200 Hz task.
//
// Context: main thread. Drivers that sample on a bus or CAN thread keep
// their data under their own semaphore and deliver from update().

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/opticalflow/HK_OpticalFlowNeighbours.hpp"

#include <cstdint>

class OpticalFlow_backend;
class HK_OpticalFlow_Calibrator;

class HK_OpticalFlow {
    friend class OpticalFlow_backend;

public:
    enum class Type : int8_t {
        NONE = 0,
        PX4FLOW = 1,
        PIXART = 2,
        CXOF = 4,
        MAVLINK = 5,
        UAVCAN = 6,
        UPFLOW = 8,
    };

    // One measurement, about the sensor's axes after the yaw rotation.
    struct OpticalFlow_state {
        uint8_t surface_quality; // 0-255
        Vector2<float> flowRate; // rad/s
        Vector2<float> bodyRate; // rad/s, the vehicle's over the same interval
    };

    // No measurement for this long: unhealthy, ms.
    static constexpr uint32_t HEALTH_TIMEOUT_MS = 500;
    // The OF records' log bit, as the vehicle passes it.
    static constexpr uint32_t LOG_BIT_OPTFLOW = 0x200000;

    // Builds the single instance (a second stops the system with
    // "Too many optical flow sensors") and sets the parameter defaults.
    HK_OpticalFlow();
    ~HK_OpticalFlow();
    HK_OpticalFlow(const HK_OpticalFlow &) = delete;
    HK_OpticalFlow &operator=(const HK_OpticalFlow &) = delete;

    static HK_OpticalFlow *get_singleton() { return _singleton; }
    // The parameter group "FLOW".
    static const HK_Param::GroupInfo var_info[];

    // The vehicle's seams (borrowed; null restores the neutral defaults).
    void set_neighbours(HK_OpticalFlowNeighbours *n);
    HK_OpticalFlowNeighbours &neighbours() const { return *_neighbours; }

    // Start-up, once: stores the log mask, then (FLOW_TYPE set and no
    // driver yet) creates the driver of FLOW_TYPE and runs its init().
    // A type without a driver, or a sensor that is not found, leaves the
    // front end without one (never healthy).
    void init(uint32_t log_bit);
    // The 200 Hz task: the driver's update, health, and the calibration's
    // result (new scalers saved and announced). Nothing while FLOW_TYPE
    // is 0.
    void update();
    // An OPTICAL_FLOW message from the link; passed to the driver while
    // FLOW_TYPE is set.
    void handle_msg(const mavlink_message_t &msg);

    // Auxiliary function 158: high starts a scale calibration (a new
    // collection unless one runs), any other position stops it.
    void start_calibration();
    void stop_calibration();

    // A driver's measurement: stored, time-stamped, pushed to the
    // estimator, logged.
    void update_state(const OpticalFlow_state &state);
    // Writes the OF record of the latest measurement when logging is on.
    void Log_Write_Optflow();

    bool enabled() const { return _type.get() != int8_t(Type::NONE); }
    bool healthy() const { return _healthy; }
    uint8_t quality() const { return _state.surface_quality; }
    const Vector2<float> &flowRate() const { return _state.flowRate; }
    const Vector2<float> &bodyRate() const { return _state.bodyRate; }
    uint32_t last_update() const { return _last_update_ms; }
    const Vector3<float> &get_pos_offset() const { return _pos_offset.get(); }
    uint8_t get_address() const { return uint8_t(_address.get()); }
    float get_height_override() const { return _height_override.get(); }

    // Tests: install a driver (owned; replaces and deletes any other) and
    // reach the driver and the calibrator (null until the first request).
    void set_driver(OpticalFlow_backend *driver);
    OpticalFlow_backend *driver() const { return _backend; }
    HK_OpticalFlow_Calibrator *calibrator() const { return _calibrator; }

    // The new scaler of one axis after a calibration found scalar
    // (truncated toward zero, limited to the parameter's int16 range).
    static int16_t scaled_param(int16_t old_value, float scalar);

    // Parameters (public for the drivers' and the tests' use).
    HK_Int8 _type;             // FLOW_TYPE
    HK_Int16 _flowScalerX;     // FLOW_FXSCALER, parts per thousand
    HK_Int16 _flowScalerY;     // FLOW_FYSCALER, parts per thousand
    HK_Int16 _yawAngle_cd;     // FLOW_ORIENT_YAW, centidegrees
    HK_Vector3f _pos_offset;   // FLOW_POS, m in body axes
    HK_Int8 _address;          // FLOW_ADDR, added to 0x42
    HK_Float _height_override; // FLOW_HGT_OVR, m

private:
    static HK_OpticalFlow *_singleton;
    HK_OpticalFlowNeighbours *_neighbours;
    OpticalFlow_backend *_backend = nullptr;
    HK_OpticalFlow_Calibrator *_calibrator = nullptr;
    OpticalFlow_state _state = {};
    uint32_t _last_update_ms = 0;
    bool _healthy = false;
    uint32_t _log_bit = UINT32_MAX;
};

namespace HK {
// The optical-flow front end, or null before one is built.
HK_OpticalFlow *opticalflow();
} // namespace HK
