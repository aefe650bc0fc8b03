/*
 * Speaks a line-based text protocol: on_receive() gathers bytes into command lines and echoes
 * them, and on_measurement() sends distances once a GO command has set _running. No command clears
 * that flag again.
 */
#include "sim/devices/rangefinder/WaspModel.hpp"

#include <cstdio>

namespace sim {

WaspModel::WaspModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                     const TruthHistory &truth, uint64_t run_seed)
    : SerialRangefinderModel(name, {0.3, 200.0, 0.01, 0.01, 50000}, BAUD, scene, clock, truth,
                             run_seed)
{
}

void WaspModel::on_measurement(uint64_t t_us)
{
    const Sample s = sample(t_us);
    if (!_running || stopped()) {
        return;
    }
    char text[24];
    const double m = s.kind == Kind::VALID || s.kind == Kind::NEAR ? s.range_m : 0.0;
    snprintf(text, sizeof(text), "%.2f\n", m);
    const std::string t(text);
    send(std::vector<uint8_t>(t.begin(), t.end()));
}

void WaspModel::on_receive(const uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const char c = char(data[i]);
        if (c != '\n') {
            // Characters beyond LINE_MAX are dropped, but the shortened line is still handled at
            // its newline.
            if (_line.size() < LINE_MAX) {
                _line.push_back(c);
            }
            continue;
        }
        // Copied and cleared before the checks, so a rejected line cannot run into the next one.
        const std::string line = _line;
        _line.clear();
        if (line.size() < 2 || line[0] != '>' || stopped()) {
            continue;
        }
        const std::string command = line.substr(1);
        // An exact match: "GO" with anything after it is echoed but starts nothing.
        if (command == "GO") {
            _running = true;
        }
        const std::string echo = command + "\n";
        send(std::vector<uint8_t>(echo.begin(), echo.end()));
    }
}

} // namespace sim
