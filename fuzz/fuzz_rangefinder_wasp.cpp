// libFuzzer target: sensor bytes through the Wasp's text lines (dialogue echoes and distances in
// metres), split across updates as the harness's table says.
#include "fuzz/rangefinder_fuzz_harness.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Wasp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static RangeFinder::RangeFinder_State state;
    static HK_RangeFinder_Params params;
    HK_RangeFinder_Wasp drv(state, params);
    return rangefinder_fuzz::run(drv, state, params, data, size);
}
