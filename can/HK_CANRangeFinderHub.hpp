#pragma once
// HK_CANRangeFinderHub: the CAN layer's way for the CAN rangefinders to
// reach the bus. For each backend the front end attaches it makes one
// MultiCAN for the backend's protocol and driver name, whose frame
// callback is the backend's handle_frame(); MultiCAN offers each frame to
// the callbacks newest first until one consumes it. The vehicle installs
// it with RangeFinder::set_can_hub() before the rangefinders' init, after
// the CAN manager's.
//
// Context: attach() at start-up on the main thread (allocates, kept for
// the run); frames arrive on the CAN sensor's thread.

#include "sensors/rangefinder/HK_RangeFinder_Backend_CAN.hpp"
#include "sensors/rangefinder/HK_RangeFinder_CANHub.hpp"

class MultiCAN;

class HK_CANRangeFinderHub : public HK_RangeFinder_CANHub {
public:
    HK_CANRangeFinderHub() = default;
    // Takes every attached backend off its frame list (the backends stay).
    ~HK_CANRangeFinderHub() override;
    HK_CANRangeFinderHub(const HK_CANRangeFinderHub &) = delete;
    HK_CANRangeFinderHub &operator=(const HK_CANRangeFinderHub &) = delete;

    // False when memory ran out or every rangefinder instance is attached.
    bool attach(HK_RangeFinder_Backend_CAN &backend, uint8_t protocol,
                const char *driver_name) override;

private:
    // One attached backend and its place on the protocol's frame list.
    struct Link {
        HK_RangeFinder_Backend_CAN *backend;
        MultiCAN *multican;
        bool on_frame(HK_HAL::CANFrame &frame) { return backend->handle_frame(frame); }
    };
    Link *_links[RangeFinder::MAX_INSTANCES] = {};
    uint8_t _num_links = 0;
};
