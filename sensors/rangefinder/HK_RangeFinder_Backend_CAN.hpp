#pragma once
// HK_RangeFinder_Backend_CAN: the base of the rangefinders read from CAN
// frames (US-D1, Benewake, TOFSense-P, NRA24). The front end attaches each
// to the CAN hub (HK_RangeFinder_CANHub) for its protocol; the hub's
// thread hands every frame to handle_frame(), which adds a distance to a
// sum and count under the backend semaphore. update() on the main thread
// turns them into the mean reading; none for 200 ms is no data.
//
// Settings of the instance's backend group: RECV_ID (10; 0 accepts any
// sensor id, else only that one) and SNR_MIN (11; 0 off, else the least
// signal a reading needs).
//
// Context: handle_frame on the CAN hub's thread; update on the main thread.

#include "core/param/HK_Param.hpp"
#include "hal/CANFrame.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_Backend_CAN : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t READ_TIMEOUT_MS = 200;

    HK_RangeFinder_Backend_CAN(RangeFinder::RangeFinder_State &state,
                               HK_RangeFinder_Params &params);

    static const HK_Param::GroupInfo var_info[];

    // One received frame (CAN hub thread). True when this sensor consumed
    // it; a frame not consumed goes to the next CAN rangefinder.
    virtual bool handle_frame(const HK_HAL::CANFrame &frame) = 0;

    void update() override;

    // True when RECV_ID is 0 or equals id.
    bool is_correct_id(uint32_t id) const;

    HK_Int32 receive_id; // RECV_ID: sensor id to accept, 0 any (0)
    HK_Int32 snr_min;    // SNR_MIN: least signal of a reading, 0 off (0)

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::RADAR; }
    // Adds one reading, m (any thread; takes the semaphore).
    void accumulate(float distance_m);
    // The mean of the readings since the last call; false when none
    // (main thread; takes the semaphore).
    bool get_reading(float &distance_m);

private:
    float _sum_m = 0.0f;
    uint32_t _count = 0;
};
