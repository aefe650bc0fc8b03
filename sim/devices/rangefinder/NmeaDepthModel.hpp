// NmeaDepthModel: an NMEA 0183 depth sounder (talker "SD") on a USART at
// 4800 baud, sending once a second, as the NMEA 0183 standard describes
// the sentences:
//   $SDDBT,<feet>,f,<metres>,M,<fathoms>,F*hh   depth below transducer
//   $SDDPT,<metres>,0.0*hh                      depth, transducer offset
//   $SDMTW,<°C>,C*hh                            water temperature
// (hh: XOR of the characters between '$' and '*', two hex digits). When
// the bottom is out of reach the depth fields are empty. Range 0.3-100 m,
// accuracy 0.05 m, resolution 0.01 m.
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

#include <string>

namespace sim {

class NmeaDepthModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 4800;

    NmeaDepthModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                   const TruthHistory &truth, uint64_t run_seed);

    // A whole sentence with its checksum and "\r\n".
    static std::string sentence(const std::string &body);

protected:
    void on_measurement(uint64_t t_us) override;
};

} // namespace sim
