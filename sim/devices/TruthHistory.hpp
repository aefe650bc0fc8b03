// The last few sensor truths of the World, one per physics step, so that a
// chip model can take each of its samples at the chip's own sample
// instant from the physics step in force then, although it generates them
// only when the firmware reads the chip (lazily, not as one kernel event
// per sample).
//
// It is the World's truth recorder: after each step it stores
// World::sensor_truth() and passes the step on to the next recorder (the
// truth CSV writer, say). CAPACITY steps of 1 ms cover far longer than
// any chip is left unread while it runs; a sample older than the oldest
// entry takes the oldest.
//
// Called from the physics step (kernel context) and from the chip models
// under the kernel lock: one timeline, no locking.
#pragma once

#include "sim/world/GroundTruth.hpp"
#include "sim/world/World.hpp"

#include <cstdint>

namespace sim {

class TruthHistory final : public TruthRecorder {
public:
    static constexpr unsigned CAPACITY = 64;

    // world is borrowed and must outlive the history; records its current
    // truth as the first entry. Does not install itself: the owner calls
    // world.set_recorder(&history).
    explicit TruthHistory(const World &world);

    void set_next(TruthRecorder *next) { _next = next; }
    void record(const GroundTruth &truth) override;

    // The truth of the step in force at t_us: the newest entry whose time
    // is at or before t_us (the oldest entry when none is).
    const GroundTruth &at(uint64_t t_us) const;
    const World &world() const { return _world; }

private:
    const World &_world;
    TruthRecorder *_next = nullptr;
    GroundTruth _ring[CAPACITY];
    unsigned _head = 0; // index of the newest entry
    unsigned _count = 0;
};

} // namespace sim
