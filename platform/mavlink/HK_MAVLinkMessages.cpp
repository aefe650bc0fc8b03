// Compiles every generated message header with the firmware's flags in both
// builds, so a definition that generates bad code fails here rather than in
// whichever component first sends that message. It defines nothing: the
// messages are inline functions and cost flash only where they are used.
#include "mavlink/HK_MAVLinkMessages.hpp"
