/*
 * Answers a Modbus read of the eight segments from the newest sample. on_measurement() stores the
 * sample in _latest; on_receive() gathers bytes in _request until eight of them form the expected
 * request, then schedules the reply. The same distance fills all the segments.
 */
#include "sim/devices/rangefinder/LeddarVu8Model.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/devices/rangefinder/LanbaoModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr size_t REQUEST_LEN = 8;
constexpr uint8_t SEGMENTS = 8;
} // namespace

LeddarVu8Model::LeddarVu8Model(const char *name, const Scene &scene, const VirtualClockPort &clock,
                               const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.1, 185.0, 0.05, 0.01, 10000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

void LeddarVu8Model::on_measurement(uint64_t t_us)
{
    _latest = sample(t_us);
}

void LeddarVu8Model::on_receive(const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        _request.push_back(data[i]);
        if (_request.size() < REQUEST_LEN) {
            continue;
        }
        // Built anew for each check, since set_address() may change the address between requests.
        const uint8_t want[6] = {_address, 0x04, 0x00, 0x10, 0x00, SEGMENTS};
        const uint16_t crc = LanbaoModel::crc_modbus(_request.data(), 6);
        bool match = _request[6] == uint8_t(crc & 0xFF) && _request[7] == uint8_t(crc >> 8);
        for (size_t k = 0; k < 6; k++) {
            match = match && _request[k] == want[k];
        }
        if (!match) {
            // Dropping just the oldest byte lets a request be found at any offset in the stream.
            _request.erase(_request.begin());
            continue;
        }
        // Cleared before the silence check, so a request that arrives during silence is used up
        // and not answered later.
        _request.clear();
        if (silent(now_us())) {
            continue;
        }
        const bool seen = _latest.kind == Kind::VALID || _latest.kind == Kind::NEAR;
        const double cm = seen ? std::round(_latest.range_m * 100.0) : 0.0;
        // Zero means an empty segment, so a seen target is raised to at least 1: 0.004 m rounds to
        // 0 and is sent as 1 cm.
        const uint16_t d = uint16_t(cm > 65535.0 ? 65535.0 : cm < 1.0 && seen ? 1.0 : cm);
        std::vector<uint8_t> r = {_address, 0x04, 2 * SEGMENTS};
        for (uint8_t s = 0; s < SEGMENTS; s++) {
            r.push_back(uint8_t(d >> 8));
            r.push_back(uint8_t(d & 0xFF));
        }
        const uint16_t rc = LanbaoModel::crc_modbus(r.data(), r.size());
        r.push_back(uint8_t(rc & 0xFF));
        r.push_back(uint8_t(rc >> 8));
        HK_HostKernel::schedule_event(now_us() + REPLY_DELAY_US, "leddarvu8 reply",
                                      [this, r] { send(r); });
    }
}

} // namespace sim
