#pragma once
// HK_LocationContext: where Location finds the reference altitudes and
// positions its frame conversions need.
//
// The home and the estimator's origin belong to the attitude and position
// estimator; the terrain height to a terrain database (none is built into
// this system). Location reaches them only through this interface, which the
// estimator installs with Location::set_context() at start-up; tests install
// a fake. Without a context every conversion that needs one reports false.
//
// Context: called from the thread doing the conversion (main thread, mission
// and fence code); reads without locking, so implementations return cached
// values and never block.

#include <cstdint>

class Location;

class HK_LocationContext {
public:
    // The home position (altitude in cm above mean sea level); false while
    // home is not set, leaving `home` untouched.
    virtual bool get_home(Location &home) const = 0;

    // The estimator's origin (altitude in cm above mean sea level); false
    // when no origin is set, leaving `origin` untouched.
    virtual bool get_origin(Location &origin) const = 0;

    // The terrain height at `loc` in metres above mean sea level; false when
    // there is no terrain data for it. No terrain source is built in.
    virtual bool get_terrain_height_amsl(const Location &loc, float &height_m) const
    {
        (void)loc;
        (void)height_m;
        return false;
    }

protected:
    ~HK_LocationContext() = default;
};
