// Fuzz target: the IR-LOCK camera's I2C byte stream. The input is what
// the camera answers, read after read; each frame is searched for its
// sync and block, and a block taken is mapped through the lens, as the
// driver does every 20 ms. Reads past the input fail, as an unanswered
// bus transfer would.
#include "sensors/irlock/HK_IRLockFrame.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class InputBytes : public HK_IRLockBytes {
public:
    InputBytes(const uint8_t *data, size_t size) : _data(data), _size(size) {}
    bool read(uint8_t *buf, uint8_t n) override
    {
        if (_pos + n > _size) {
            _pos = _size;
            return false;
        }
        for (uint8_t i = 0; i < n; i++) {
            buf[i] = _data[_pos++];
        }
        return true;
    }
    bool done() const { return _pos >= _size; }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputBytes bytes(data, size);
    while (!bytes.done()) {
        HK_IRLockBlock block;
        if (!HK_IRLockFrame::read_block(bytes, block)) {
            continue;
        }
        float X = 0.0f;
        float Y = 0.0f;
        if (HK_IRLockFrame::target(block, X, Y) && !(std::isfinite(X) && std::isfinite(Y))) {
            // A block inside the image always maps to a finite point.
            abort();
        }
    }
    return 0;
}
