#pragma once
// HK_RCInputServices: the running system's side of the RC protocol front
// end (HK_RCProtocolServices): the board clock, RC_PROTOCOLS and
// RC_OPTIONS from the RC channels (all protocols and no options while they
// do not exist), RCDA records into the binary log, the board's pulse
// capture (hal.rcin), and a system stop for singleton faults. The video
// transmitter does not exist on this board, so its settings are dropped.
//
// HK::RC() is the front end over these services: created on first use,
// with no protocol detected.

#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocolServices.hpp"

class HK_RCInputServices : public HK_RCProtocolServices {
public:
    uint32_t micros() override;
    uint32_t millis() override;
    uint64_t micros64() override;
    uint32_t rc_protocols() override;
    uint32_t rc_options() override;
    void log_frame(const FrameRecord &record) override;
    void pulse_input_enable(bool enable) override;
    [[noreturn]] void panic(const char *msg) override;
};

namespace HK {
HK_RCProtocol &RC();
}
