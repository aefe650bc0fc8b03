/*
 * Keeps the newest sample and answers Modbus requests from it. on_measurement() overwrites
 * _latest; on_receive() slides an eight-byte window over the incoming bytes and, on a match,
 * builds the reply and schedules its sending. Measuring and answering are thus independent, and a
 * request does not trigger a new sample.
 */
#include "sim/devices/rangefinder/LeddarOneModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/devices/rangefinder/LanbaoModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint8_t REQUEST[] = {0x01, 0x04, 0x00, 0x14, 0x00, 0x0A};
constexpr size_t REQUEST_LEN = sizeof(REQUEST) + 2;
} // namespace

LeddarOneModel::LeddarOneModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                               const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.0, 40.0, 0.05, 0.001, 10000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

void LeddarOneModel::on_measurement(uint64_t t_us)
{
    _latest = sample(t_us);
}

void LeddarOneModel::on_receive(const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        _request.push_back(data[i]);
        if (_request.size() < REQUEST_LEN) {
            continue;
        }
        // The window is copied before its oldest byte goes, so a mismatch moves the search on by
        // one byte and a request is still found after stray bytes. The buffer never holds more
        // than eight.
        const std::vector<uint8_t> req = _request;
        _request.erase(_request.begin());
        const uint16_t crc = LanbaoModel::crc_modbus(req.data(), sizeof(REQUEST));
        bool match = req[6] == uint8_t(crc & 0xFF) && req[7] == uint8_t(crc >> 8);
        for (size_t k = 0; k < sizeof(REQUEST); k++) {
            match = match && req[k] == REQUEST[k];
        }
        if (!match || silent(now_us())) {
            continue;
        }
        // An answered request is dropped whole, so its bytes cannot count towards the next one.
        _request.clear();
        std::vector<uint8_t> r = {0x01, 0x04, 0x14};
        const uint32_t stamp = uint32_t(now_us() / 1000U);
        const bool seen = _latest.kind == Kind::VALID || _latest.kind == Kind::NEAR;
        const double mm = seen ? std::round(_latest.range_m * 1000.0) : 0.0;
        const uint16_t d = uint16_t(mm > 65535.0 ? 65535.0 : mm);
        // The low word of the millisecond stamp goes first: 70000 ms is 0x00011170, sent as 0x1170
        // then 0x0001. One detection at most is reported, so the second and third slots stay zero.
        const uint16_t regs[10] = {uint16_t(stamp & 0xFFFF),
                                   uint16_t(stamp >> 16),
                                   25 * 16,
                                   uint16_t(seen ? 1 : 0),
                                   d,
                                   uint16_t(seen ? 800 : 0),
                                   0,
                                   0,
                                   0,
                                   0};
        for (uint16_t v : regs) {
            r.push_back(uint8_t(v >> 8));
            r.push_back(uint8_t(v & 0xFF));
        }
        const uint16_t rc = LanbaoModel::crc_modbus(r.data(), r.size());
        r.push_back(uint8_t(rc & 0xFF));
        r.push_back(uint8_t(rc >> 8));
        // The reply is captured by value because r is gone when the event runs; its distance and
        // stamp are those of the request, not of the sending.
        HK_HostKernel::schedule_event(now_us() + REPLY_DELAY_US, "leddarone reply",
                                      [this, r] { send(r); });
    }
}

} // namespace sim
