// SBUS (inverted, 100000 baud) bytes or pulses through the RC protocol front end (see
// rc_fuzz_harness.hpp).
#include "rc_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rc_fuzz::run(HK_RCProtocol::SBUS, 100000, true, rc_fuzz::Range{875, 2154, false}, data, size);
    return 0;
}
