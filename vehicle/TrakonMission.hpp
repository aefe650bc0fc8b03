#pragma once
// TrakonMission: the vehicle's mission and its "@MISSION/" files, hosted
// together. The mission reaches the vehicle through this object (the AHRS
// home, the armed state the HAL keeps, the lock over item reads and
// writes); the file back end reaches the mission through its link, and
// is installed in HK::FS() by install_files() at start-up, with the
// vehicle's fence store behind "fence.dat" and its rally points behind
// "rally.dat", each through its own link.
//
// Calling context: construction with the vehicle; install_files() and
// init() from the start-up; everything else as HK_Mission says.
#include "board_port/Semaphore.hpp"
#include "filesystem/HK_Filesystem_Mission.hpp"
#include "vehicle/mission/HK_Mission.hpp"
#include "vehicle/mission/HK_MissionGcsStore.hpp"
#include "vehicle/mission/HK_MissionFileLink.hpp"
#include "vehicle/rally/HK_RallyFileLink.hpp"

class Trakon;

class TrakonMission : public HK_MissionServices {
public:
    explicit TrakonMission(Trakon &vehicle);
    ~TrakonMission() override;
    TrakonMission(const TrakonMission &) = delete;
    TrakonMission &operator=(const TrakonMission &) = delete;

    // Installs the "@MISSION/" back end (start-up, main thread).
    void install_files();

    bool home(Location &loc) override;
    bool armed() override;
    // Only in the guided mode, which drives there.
    bool guided_destination(const Location &loc) override;
    HK_HAL::Semaphore &item_lock() override { return _lock; }

    HK_Mission mission{*this};
    // The mission as the ground-station link's mission store.
    HK_MissionGcsStore gcs_store{mission, *this};

private:
    Trakon &_v;
    ChibiOS::Semaphore _lock;
    HK_MissionFileLink _link{mission};
    HK_RallyFileLink _rally_link;
    HK_Filesystem_Mission _files;
    bool _installed = false;
};
