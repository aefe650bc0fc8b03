// libFuzzer target: bytes from outside through open, write and close of
// each "@MISSION/" file (the upload parser and the checks before the
// mission and rally stores change), then a download of the result. The first byte
// picks the file, whether the upload is split into writes, and whether the
// vehicle is armed with the mission running; the rest is the file.
//
// Built 32-bit like the firmware over the mission tests' board: a RAM
// store under the storage areas and a clock that starts at 0.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include "filesystem/HK_Filesystem_Mission.hpp"
#include "tests/vehicle/mission/MissionTestHal.hpp"
#include "vehicle/mission/HK_Mission.hpp"
#include "vehicle/mission/HK_MissionFileLink.hpp"
#include "vehicle/rally/HK_RallyFileLink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    mission_test::world().reset();
    mission_test::FakeMissionServices services;
    HK_Mission mission(services);
    mission.init();
    HK_MissionFileLink link(mission);
    HK_Filesystem_Mission files;
    files.set_owner(HK_Filesystem_Mission::MISSION, &link);
    HK_Rally rally;
    HK_RallyFileLink rally_link(rally);
    files.set_owner(HK_Filesystem_Mission::RALLY, &rally_link);

    const uint8_t control = data[0];
    const char *name = HK_Filesystem_Mission::file_name(
        HK_Filesystem_Mission::FileType((control & 3) % HK_Filesystem_Mission::NUM_TYPES));
    services.is_armed = (control & 4) != 0;
    mission.set_state((control & 8) != 0 ? HK_Mission::MISSION_RUNNING
                                         : HK_Mission::MISSION_STOPPED);
    const uint32_t chunk = (control & 16) != 0 ? 7 : UINT32_MAX;

    const int fd = files.open(name, O_WRONLY);
    if (fd < 0) {
        __builtin_trap();
    }
    const uint8_t *body = data + 1;
    const size_t len = size - 1;
    for (size_t at = 0; at < len;) {
        const uint32_t n = uint32_t(len - at < chunk ? len - at : chunk);
        if (files.write(fd, body + at, n) < 0) {
            break; // ENOSPC: the close then fails
        }
        at += n;
    }
    (void)files.close(fd);

    // Whatever was stored reads back whole.
    const int rd = files.open(name, O_RDONLY);
    uint8_t buf[97];
    while (files.read(rd, buf, sizeof(buf)) > 0) {
    }
    (void)files.close(rd);
    return 0;
}
