/*
 * The mission's file back end is joined to the global file system, and the mission's questions
 * about home, arming and guided driving are answered from the vehicle. The file system holds a
 * pointer to a member of this object, so _installed records whether the destructor must withdraw
 * it.
 */
#include "vehicle/TrakonMission.hpp"

#include "filesystem/HK_Filesystem.hpp"
#include "hal/HK_HAL.hpp"
#include "vehicle/Trakon.hpp"

// The vehicle's rally reference is bound before this member is built; the
// points are only reached once the start-up runs.
TrakonMission::TrakonMission(Trakon &vehicle) : _v(vehicle), _rally_link(vehicle.rally) {}

TrakonMission::~TrakonMission()
{
    if (_installed) {
        HK::FS().install_backend(HK_Filesystem::MISSION, nullptr);
    }
}

void TrakonMission::install_files()
{
    // The owners are set before the back end is installed, so no file access can arrive without
    // its mission, fence or rally link.
    _files.set_owner(HK_Filesystem_Mission::MISSION, &_link);
    _files.set_owner(HK_Filesystem_Mission::FENCE, &_v.fence_file_link);
    _files.set_owner(HK_Filesystem_Mission::RALLY, &_rally_link);
    HK::FS().install_backend(HK_Filesystem::MISSION, &_files);
    _installed = true;
}

bool TrakonMission::home(Location &loc)
{
    if (!_v.ahrs_home_is_set()) {
        return false;
    }
    return _v.ahrs_get_home(loc);
}

bool TrakonMission::armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

bool TrakonMission::guided_destination(const Location &loc)
{
    // Outside guided mode the destination is refused and the active mode's target is left alone.
    if (!_v.current_mode().in_guided_mode()) {
        return false;
    }
    return _v.current_mode().set_desired_location(loc, Location());
}
