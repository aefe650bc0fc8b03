/*
 * Collects the bytes a USART transmits and cuts them into SBUS frames at idle gaps, recording the
 * line's settings and the decoded channels with each frame. Bytes arrive through the transmit
 * sink, gather in on_bytes() and become a Frame in finish(). A frame is closed only by later bytes
 * or by flush(), so call flush() after the last transmission.
 */
#include "sim/devices/rc/SbusOutReceiver.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cstring>

namespace sim {

SbusOutReceiver::SbusOutReceiver(UsartModel *usart) : _usart(usart)
{
    if (_usart != nullptr) {
        _usart->set_tx_sink([this](const uint8_t *d, size_t n) {
            on_bytes(d, n, HK_HostKernel::now_us(), _usart->line());
        });
    }
}

// The sink captures this, so it must be removed before the object goes; the USART model has to
// outlive the receiver.
SbusOutReceiver::~SbusOutReceiver()
{
    if (_usart != nullptr) {
        _usart->set_tx_sink(nullptr);
    }
}

bool SbusOutReceiver::decode(const uint8_t *frame, size_t n, uint16_t values[NUM_VALUES],
                             uint8_t &flags)
{
    if (n != FRAME_BYTES || frame[0] != 0x0F || frame[FRAME_BYTES - 1] != 0x00) {
        return false;
    }
    for (uint8_t ch = 0; ch < NUM_VALUES; ch++) {
        uint16_t v = 0;
        for (uint8_t bit = 0; bit < 11; bit++) {
            // Channels are packed lowest bit first without padding: channel index 1 starts at
            // position 11, which is bit 3 of frame[2].
            const uint32_t pos = uint32_t(ch) * 11U + bit; // bit index in bytes 1..22
            if ((frame[1 + pos / 8] >> (pos % 8)) & 1U) {
                v = uint16_t(v | (1U << bit));
            }
        }
        values[ch] = v;
    }
    flags = frame[23];
    return true;
}

void SbusOutReceiver::on_bytes(const uint8_t *data, size_t n, uint64_t now_us,
                               const UsartModel::Line &line)
{
    if (!_bytes.empty() && now_us - _last_us > IDLE_GAP_US) {
        finish();
    }
    if (_bytes.empty()) {
        _start_us = now_us;
    }
    _last_us = now_us;
    // Sticky until finish(): one chunk sent at wrong settings marks the whole frame.
    _framing = _framing || line.baud != BAUD || line.stop_bits != 2;
    _parity = _parity || line.parity != 1;
    _bytes.insert(_bytes.end(), data, data + n);
}

void SbusOutReceiver::flush()
{
    if (!_bytes.empty()) {
        finish();
    }
}

void SbusOutReceiver::finish()
{
    Frame f = {};
    f.at_us = _start_us;
    f.framing_error = _framing;
    f.parity_error = _parity;
    // Capped, because a plain cast would turn 300 bytes into 44. decode() still gets the full
    // size.
    f.length = uint8_t(_bytes.size() > 255 ? 255 : _bytes.size());
    f.layout_error = !decode(_bytes.data(), _bytes.size(), f.values, f.flags);
    _frames.push_back(f);
    _bytes.clear();
    _framing = false;
    _parity = false;
}

} // namespace sim
