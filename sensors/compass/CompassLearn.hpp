#pragma once
// CompassLearn: learns the compasses' offsets while the vehicle moves,
// from the estimator's yaw-only estimate (COMPASS_LEARN 3). Once the
// vehicle is armed and has been moving for 3 s, level within 50° of
// pitch, and the yaw estimate has converged (variance at least
// 1.1920929e-7 and below 5° squared, at most one clipped weight), it runs
// the fixed-yaw calibration of every compass at that yaw and, when that
// is accepted, sets and saves COMPASS_LEARN 0 ("CompassLearn: Finished").
// Until then no compass is used for yaw (Compass::use_for_yaw).
//
// Created and run by Compass::read() (main thread); kept for the boot.

#include <cstdint>

class Compass;
class HK_CompassNeighbours;

class CompassLearn {
public:
    // Sends "CompassLearn: Initialised". compass and neighbours are
    // borrowed and must outlive the learner.
    CompassLearn(Compass &compass, const HK_CompassNeighbours &neighbours);
    // One step (10 Hz); nothing unless COMPASS_LEARN is 3 and the gates
    // above hold. A failed calibration is tried again at the next step.
    void update();

    static constexpr uint32_t MOVING_MIN_MS = 2999;
    static constexpr float PITCH_MAX_RAD = 0.87266463f; // 50°
    static constexpr float YAW_VARIANCE_MIN = 1.1920929e-7f;
    static constexpr float YAW_VARIANCE_MAX = 0.007615435f; // (5°)², rad²
    static constexpr uint8_t CLIP_COUNT_MAX = 1;

private:
    Compass &_compass;
    const HK_CompassNeighbours &_neighbours;
};
