#pragma once
// HK_RangeFinder_Backend: the base of every rangefinder driver. It holds
// references to its instance's state record and settings (both owned by
// the front end, which outlives it), the TYPE it was created for and a
// semaphore for drivers that receive on another thread. The front end
// calls update() at 50 Hz on the main thread; a driver classifies each new
// distance with update_status() against its min/max, or sets a status.
//
// Context: main thread, except where a driver says otherwise.

#include "hal/HK_HAL_Namespace.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"

#include <cstdint>

class HK_RangeFinder_Backend {
public:
    // MAV_DISTANCE_SENSOR values.
    enum class MavType : uint8_t {
        LASER = 0,
        ULTRASOUND = 1,
        INFRARED = 2,
        RADAR = 3,
        UNKNOWN = 4
    };

    HK_RangeFinder_Backend(RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params);
    virtual ~HK_RangeFinder_Backend();
    HK_RangeFinder_Backend(const HK_RangeFinder_Backend &) = delete;
    HK_RangeFinder_Backend &operator=(const HK_RangeFinder_Backend &) = delete;

    // Reads the sensor and refreshes the state record (50 Hz).
    virtual void update() = 0;
    // Called once after creation with the rangefinder port index the
    // driver was given; default: nothing.
    virtual void init_serial(uint8_t serial_instance) { (void)serial_instance; }
    // A DISTANCE_SENSOR message; default: ignored.
    virtual void handle_msg(const mavlink_message_t &msg) { (void)msg; }
    // Valid range, cm; defaults MAX_CM and MIN_CM.
    virtual int16_t max_distance_cm() const { return _params.max_distance_cm; }
    virtual int16_t min_distance_cm() const { return _params.min_distance_cm; }
    // The sensor's temperature, °C; default: none (false).
    virtual bool get_temp(float &temp_c) const
    {
        (void)temp_c;
        return false;
    }

    // Not connected once TYPE has been set to 0, else the state's status.
    RangeFinder::Status status() const;
    // A reading is there: out of range low, high or good.
    bool has_data() const;
    // UNKNOWN (4) when TYPE is 0, else the driver's sensor kind.
    uint8_t get_mav_distance_sensor_type() const;

    Rotation orientation() const { return Rotation(uint8_t(_params.orientation.get())); }
    float distance() const { return _state.distance_m; }
    uint16_t distance_cm() const { return RangeFinder::distance_m_to_cm(_state.distance_m); }
    int8_t signal_quality_pct() const { return _state.signal_quality_pct; }
    uint16_t voltage_mv() const { return _state.voltage_mv; }
    uint8_t range_valid_count() const { return _state.range_valid_count; }
    uint32_t last_reading_ms() const { return _state.last_reading_ms; }
    int16_t ground_clearance_cm() const { return _params.ground_clearance_cm; }
    const Vector3<float> &get_pos_offset() const { return _params.pos_offset.get(); }
    // The TYPE this backend was created for.
    RangeFinder::Type allocated_type() const { return _allocated_type; }
    void set_allocated_type(RangeFinder::Type t) { _allocated_type = t; }

protected:
    virtual MavType _get_mav_distance_sensor_type() const = 0;

    // Classifies state.distance_m: above max_distance_cm() out of range
    // high, below min_distance_cm() low (both clear the valid count), else
    // good (valid count + 1, at most 10).
    void update_status();
    // Stores s; good counts up, anything else clears the valid count.
    void set_status(RangeFinder::Status s);

    // The backend semaphore (null when the board has none: no locking).
    void lock() const;
    void unlock() const;

    // Readings taken on a bus thread and averaged on the main thread. The
    // bus thread adds each in the driver's unit (under the lock; after
    // 65535 unread readings both sum and count halve, so the mean stays).
    void add_reading(uint32_t value);
    // The main thread's update: the mean of the readings since the last
    // call, times metres_per_unit, becomes the distance (status from it);
    // with none for more than timeout_ms, no data.
    void publish_average(float metres_per_unit, uint32_t timeout_ms);

    RangeFinder::RangeFinder_State &_state;
    HK_RangeFinder_Params &_params;

private:
    HK_HAL::Semaphore *_sem = nullptr;
    RangeFinder::Type _allocated_type = RangeFinder::Type::NONE;
    uint32_t _reading_sum = 0;   // add_reading's, in the driver's unit
    uint16_t _reading_count = 0; // readings in _reading_sum
};
