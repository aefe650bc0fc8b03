/*
 * Gives a sensor model its serial wire and its measurement clock. attach() sets the wire, and
 * start() begins a chain of kernel events that calls on_measurement(), from which a derived model
 * can call send(). Bytes pass intact in either direction only while line_matches() holds;
 * otherwise incoming ones are dropped and outgoing ones turn into noise or vanish.
 */
#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace sim {

SerialRangefinderModel::SerialRangefinderModel(const char *name, const Spec &spec,
                                               uint32_t line_baud, const Scene &scene,
                                               const VirtualClockPort &clock,
                                               const TruthHistory &truth, uint64_t run_seed)
    : RangefinderModel(name, spec, scene, clock, truth, run_seed), _line_baud(line_baud)
{
}

void SerialRangefinderModel::attach(UsartModel *usart)
{
    _usart = usart;
    if (_usart == nullptr) {
        return;
    }
    _usart->set_tx_sink([this](const uint8_t *data, size_t n) {
        if (line_matches()) {
            on_receive(data, n);
        }
    });
}

void SerialRangefinderModel::start(uint64_t at_us)
{
    schedule(at_us + spec().period_us);
}

void SerialRangefinderModel::schedule(uint64_t at_us)
{
    // The next event is timed from this one's due time, so the period does not drift.
    HK_HostKernel::schedule_event(at_us, "rangefinder", [this, at_us] {
        on_measurement(at_us);
        schedule(at_us + spec().period_us);
    });
}

bool SerialRangefinderModel::line_matches() const
{
    if (_usart == nullptr || _usart->byte_time_us() == 0) {
        return false;
    }
    // Ten bits per byte, rounded up to whole microseconds: 115200 baud gives 86.8, so 87.
    return _usart->byte_time_us() == (10U * 1000000U + _line_baud - 1) / _line_baud;
}

void SerialRangefinderModel::send(const std::vector<uint8_t> &bytes)
{
    if (_usart == nullptr || bytes.empty()) {
        return;
    }
    // Counted even when the port is closed or the rate is wrong.
    _bytes_sent += bytes.size();
    if (line_matches()) {
        _usart->receive(bytes.data(), bytes.size());
        return;
    }
    const uint32_t port_us = _usart->byte_time_us();
    if (port_us == 0) {
        return; // the port is not open: nothing arrives
    }
    // Noise fills the time the real bytes would take: 5 bytes at 115200 baud last 434 us, so a
    // port at 261 us per byte gets 1.
    const double own_us = 10.0e6 / double(_line_baud);
    const size_t n = size_t(double(bytes.size()) * own_us / double(port_us));
    std::vector<uint8_t> garbage(n);
    for (uint8_t &g : garbage) {
        g = uint8_t(rng().uniform() * 256.0);
    }
    _usart->receive(garbage.data(), garbage.size());
}

} // namespace sim
