#pragma once
// ConsoleFrameFilter: what the console's mirror on standard output leaves
// out. The console port also carries the ground-station link, so its bytes
// mix text with MAVLink frames; a frame (MAVLink 1 or 2, a known message
// whose checksum matches, signature included) is dropped whole, everything
// else goes through in order. Bytes that might start a frame are held until
// the frame is complete or has failed; a failed candidate lets its first
// byte through and the rest is examined again.
//
// Kernel context (the console's write path); one instance per stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class ConsoleFrameFilter {
public:
    using Sink = std::function<void(const uint8_t *data, size_t n)>;

    // Passes what is not a frame to out (in order, maybe in other pieces).
    void feed(const uint8_t *data, size_t n, const Sink &out);

private:
    // Length of the complete frame at the start of _held; 0 when it cannot
    // be one; -1 when more bytes are needed.
    int frame_at_start() const;

    std::vector<uint8_t> _held;
};

} // namespace sim
