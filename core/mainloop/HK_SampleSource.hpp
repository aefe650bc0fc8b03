#pragma once
// HK_SampleSource: what paces the main loop. The scheduler calls
// wait_for_sample() once per iteration, with its semaphore released; it
// returns when the next inertial sample is ready, about once per loop
// period. The inertial sensor front end is the source: the vehicle
// installs it once the sensors are started.
//
// Context: main thread only; blocks for up to about one loop period.

class HK_SampleSource {
public:
    // Returns when the next sample (or loop period) is due.
    virtual void wait_for_sample() = 0;

protected:
    ~HK_SampleSource() = default;
};
