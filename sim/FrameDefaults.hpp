// The parameter defaults a user would give the firmware for the simulated
// frame (--frame): each wired output's SERVOn_FUNCTION from the frame's
// wiring table, FRAME_CLASS 2 for the boats and 3 for the balance bot,
// FRAME_TYPE 2 for the four-motor omni frame, and the balance bot's pitch
// tuning (no throttle slew limit, ATC_BAL_D 0.1). halvark-sim applies them as
// defaults below the --defaults file's lines and the stored values.
#pragma once

#include "sim/SimOptions.hpp"

#include <string>

namespace sim {

// "NAME VALUE" lines, one per parameter, each ending in a newline; empty
// where the firmware's own defaults already fit the frame.
std::string frame_param_defaults(Frame frame);

// below's lines whose parameter the text above does not name, then above:
// the frame's defaults under the user's (a parameter named in both keeps
// only the user's line). Lines are "NAME VALUE" or "NAME,VALUE"; blank and
// '#' lines pass through.
std::string merge_param_defaults(const std::string &below, const std::string &above);

} // namespace sim
