// The rangefinders' scene: rays against the ground, the water's bottom,
// boxes and walls, with distances worked out by hand from the geometry.
#include "sim/world/Scene.hpp"

#include <gtest/gtest.h>

#include <cmath>

using sim::Scene;
using sim::Vec3;

TEST(Scene, RaysMeetTheFirstSurface)
{
    const double s30 = 0.5;
    const double c30 = std::sqrt(3.0) / 2.0;
    struct Case {
        const char *what;
        double depth_m;
        bool box, wall;
        Vec3 origin, dir;
        double max_m;
        double expected; // infinity: nothing within reach
    };
    const double INF = INFINITY;
    // The box: centred 5 m north, 2 x 2 m, 1 m high. The wall: from 10 m
    // north, 5 m west to 10 m north, 5 m east, 0.5 m high.
    const Case cases[] = {
        {"down to the ground", 0, false, false, {0, 0, -1}, {0, 0, 1}, 50, 1.0},
        {"down into 4 m of water", 4, false, false, {0, 0, -0.3}, {0, 0, 1}, 50, 4.3},
        {"tilted 30 degrees", 0, false, false, {0, 0, -1}, {s30, 0, c30}, 50, 1.0 / c30},
        {"up: nothing", 0, false, false, {0, 0, -1}, {0, 0, -1}, 50, INF},
        {"ground beyond reach", 0, false, false, {0, 0, -10}, {0, 0, 1}, 5, INF},
        {"down onto the box's top", 0, true, false, {5, 0.5, -1.5}, {0, 0, 1}, 50, 0.5},
        {"down beside the box", 0, true, false, {6.2, 0, -1.5}, {0, 0, 1}, 50, 1.5},
        {"forward into the box's side", 0, true, false, {0, 0, -0.3}, {1, 0, 0}, 50, 4.0},
        {"forward over the box", 0, true, false, {0, 0, -1.2}, {1, 0, 0}, 50, INF},
        {"forward to the wall", 0, false, true, {0, 0, -0.3}, {1, 0, 0}, 50, 10.0},
        {"forward over the wall", 0, false, true, {0, 0, -0.6}, {1, 0, 0}, 50, INF},
        {"past the wall's end", 0, false, true, {0, 6, -0.3}, {1, 0, 0}, 50, INF},
        {"the box hides the wall", 0, true, true, {0, 0, -0.3}, {1, 0, 0}, 50, 4.0},
        // From 7 m west: the ray meets the wall 3 m east of home.
        {"45 degrees right to the wall",
         0,
         false,
         true,
         {0, -7, -0.3},
         {std::sqrt(0.5), std::sqrt(0.5), 0},
         50,
         10.0 * std::sqrt(2.0)},
        {"away from the wall", 0, false, true, {0, 0, -0.3}, {-1, 0, 0}, 50, INF},
    };
    for (const Case &c : cases) {
        Scene scene;
        scene.set_depth(c.depth_m);
        if (c.box) {
            scene.add_box({5.0, 0.0, 2.0, 2.0, 1.0});
        }
        if (c.wall) {
            scene.add_wall({10.0, -5.0, 10.0, 5.0, 0.5});
        }
        const double r = scene.range(c.origin, c.dir, c.max_m);
        if (std::isinf(c.expected)) {
            EXPECT_TRUE(std::isinf(r)) << c.what << ": " << r;
        } else {
            EXPECT_NEAR(r, c.expected, 1e-9) << c.what;
        }
    }
}

TEST(Scene, SurfaceHeightIsTheBoxTopOrTheBottom)
{
    Scene scene;
    scene.add_box({0.0, 0.0, 1.0, 1.0, 0.4});
    EXPECT_DOUBLE_EQ(scene.surface_height_m(0.0, 0.0), 0.4);
    EXPECT_DOUBLE_EQ(scene.surface_height_m(0.5, 0.5), 0.4); // on the edge
    EXPECT_DOUBLE_EQ(scene.surface_height_m(0.6, 0.0), 0.0);
    scene.set_depth(3.0);
    EXPECT_DOUBLE_EQ(scene.surface_height_m(2.0, 2.0), -3.0);
    EXPECT_DOUBLE_EQ(scene.surface_height_m(0.0, 0.0), -2.6);
}
