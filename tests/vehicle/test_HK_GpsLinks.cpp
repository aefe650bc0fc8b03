// The vehicle's GPS links: the primary's fix status and satellites reach
// the notification flags that the LEDs and the link's status read, and
// the log calls are safe before the vehicle gives its logger.
#include "io/notify/HK_Notify.hpp"
#include "vehicle/HK_GpsLinks.hpp"

#include <gtest/gtest.h>

TEST(HK_GpsLinks, FixStatusAndSatellitesBecomeNotificationFlags)
{
    HK_GpsLinks links;
    HK_GPSNeighbours &seam = links;
    const uint8_t cases[][2] = {{3, 12}, {6, 21}, {0, 0}};
    for (const auto &c : cases) {
        seam.set_gps_notify(c[0], c[1]);
        EXPECT_EQ(HK_Notify::flags.gps_status, c[0]);
        EXPECT_EQ(HK_Notify::flags.gps_num_sats, c[1]);
    }
    EXPECT_FALSE(seam.should_log(0xFFFFFFFFu)) << "no logger yet";
    seam.write_message("before the logger");
    seam.write_event(1);
    Matrix3<float> m;
    Vector3<float> g;
    EXPECT_FALSE(seam.attitude(m, g)) << "no AHRS yet";
}
