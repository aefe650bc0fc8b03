/*
 * Keeps recent truths in a ring, overwriting the oldest, and searches it backwards from the newest
 * entry.
 */
#include "sim/devices/TruthHistory.hpp"

namespace sim {

TruthHistory::TruthHistory(const World &world) : _world(world)
{
    _ring[0] = world.sensor_truth();
    _count = 1;
}

void TruthHistory::record(const GroundTruth &truth)
{
    _head = (_head + 1) % CAPACITY;
    _ring[_head] = _world.sensor_truth();
    if (_count < CAPACITY) {
        _count++;
    }
    if (_next != nullptr) {
        _next->record(truth);
    }
}

const GroundTruth &TruthHistory::at(uint64_t t_us) const
{
    for (unsigned k = 0; k < _count; k++) {
        // CAPACITY is added before subtracting to keep the index from going below zero: head 2 and
        // k 5 give slot 61.
        const GroundTruth &g = _ring[(_head + CAPACITY - k) % CAPACITY];
        if (g.time_us <= t_us) {
            return g;
        }
    }
    return _ring[(_head + CAPACITY - (_count - 1)) % CAPACITY];
}

} // namespace sim
