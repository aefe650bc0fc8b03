// LedChangeLog: what a NeoPixel string on one output showed over a run.
// Each burst on the output is decoded as a NeoPixel frame in the
// string's green-red-blue order (LedStringDecoder's decoding); a frame
// that differs from the one before is kept with its burst's virtual start
// time, so a run ends with every change of colour however long it was
// (the decoder itself keeps only the last bursts).
//
// Kernel context (the burst callback).
#pragma once

#include "sim/board/LedStringDecoder.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class LedChangeLog final : public BurstObserver {
public:
    // The string on 0-based output out.
    explicit LedChangeLog(uint8_t out) : _out(out) {}

    void burst(const OutputBurst &b) override;

    uint8_t output() const { return _out; }
    // Every change, oldest first.
    const std::vector<LedStringDecoder::TimedFrame> &changes() const { return _changes; }

private:
    const uint8_t _out;
    std::vector<LedStringDecoder::TimedFrame> _changes;
};

} // namespace sim
