/*
 * Answers the letter 'd' with the newest stored distance as a line of text. on_measurement()
 * refreshes _latest at the sensor's own pace, and on_receive() formats it and schedules the reply.
 */
#include "sim/devices/rangefinder/LightWareSerialModel.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

#include <cstdio>

namespace sim {

LightWareSerialModel::LightWareSerialModel(const char *name, const Scene &scene,
                                           const VirtualClockPort &clock, const TruthHistory &truth,
                                           uint64_t run_seed)
    : SerialRangefinderModel(name, {0.2, 120.0, 0.1, 0.01, 50000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

void LightWareSerialModel::on_measurement(uint64_t t_us)
{
    _latest = sample(t_us);
    _have_latest = true;
}

void LightWareSerialModel::on_receive(const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // Other bytes, line ends included, are skipped, and nothing is answered before the first
        // measurement. Two 'd's in one chunk get two replies.
        if (data[i] != 'd' || !_have_latest || silent(now_us())) {
            continue;
        }
        char text[24];
        if (_latest.kind == Kind::FAR) {
            // Lies beyond the 120 m reach, so it cannot pass for a measured range.
            snprintf(text, sizeof(text), "130.00\r\n");
        } else {
            snprintf(text, sizeof(text), "%.2f\r\n", _latest.range_m);
        }
        // The answer leaves after the device's turnaround.
        const std::string s(text);
        HK_HostKernel::schedule_event(now_us() + REPLY_DELAY_US, "lightware reply", [this, s] {
            send(std::vector<uint8_t>(s.begin(), s.end()));
        });
    }
}

} // namespace sim
