// PPM sum pulse widths through the RC protocol front end (see rc_fuzz_harness.hpp).
#include "rc_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rc_fuzz::run(HK_RCProtocol::PPM, 0, false, rc_fuzz::Range{701, 2299, false}, data, size);
    return 0;
}
