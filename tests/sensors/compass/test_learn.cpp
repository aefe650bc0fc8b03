// Offset learning in motion: its gates, and the fixed-yaw calibration it
// runs once they hold.
#include "tests/sensors/compass/CompassFixture.hpp"

using namespace compass_test;

namespace {

const int32_t A = i2c_id(0, 0x1C, 8);

// Every test starts from inputs that let learning finish, so a test closes a gate by changing a
// single neighbour value.
class Learn : public CompassFixture {
protected:
    void SetUp() override
    {
        CompassFixture::SetUp();
        // Every gate open: armed, moving for 4 s, level, a converged yaw
        // estimate (0.005 rad², one clipped weight), a position.
        neighbours.have_location = true;
        neighbours.lat_deg = 47.4f;
        neighbours.lon_deg = 8.5f;
        neighbours.is_armed = true;
        neighbours.moving = true;
        neighbours.moving_ms = 4000;
        neighbours.have_yaw = true;
        neighbours.yaw_rad = 1.0f;
        neighbours.yaw_variance = 0.005f;
        neighbours.clip_count = 1;
        compass->_learn.set(3);
        boot({A});
    }
};

} // namespace

TEST_F(Learn, EachGateHoldsLearningBack)
{
    struct Case {
        const char *why;
        void (*close)(TestNeighbours &);
    };
    // Limits are probed close to the edge: 2999 ms is just too short, and (5 degrees)^2 =
    // 0.0872665^2 = 0.0076154 rad² is already too much, while the 0.005 from SetUp (about 4
    // degrees) passes. A variance of 0 must be refused too, although it lies below that limit.
    const Case cases[] = {
        {"disarmed", [](TestNeighbours &n) { n.is_armed = false; }},
        {"not moving", [](TestNeighbours &n) { n.moving = false; }},
        {"moving 2999 ms", [](TestNeighbours &n) { n.moving_ms = 2999; }},
        {"pitch 60 degrees", [](TestNeighbours &n) { n.pitch_rad = 1.0471976f; }},
        {"no yaw estimator", [](TestNeighbours &n) { n.have_yaw = false; }},
        {"variance 0.01", [](TestNeighbours &n) { n.yaw_variance = 0.01f; }},
        {"variance (5 degrees)^2", [](TestNeighbours &n) { n.yaw_variance = 0.007615435f; }},
        {"variance 0", [](TestNeighbours &n) { n.yaw_variance = 0.0f; }},
        {"two clipped weights", [](TestNeighbours &n) { n.clip_count = 2; }},
    };
    for (const Case &c : cases) {
        // A full copy, put back at the end of the pass, keeps closed gates from adding up;
        // otherwise a later case could pass because of an earlier one.
        const TestNeighbours open = neighbours;
        c.close(neighbours);
        step(Vector3<float>(200, 0, 400), 3);
        EXPECT_EQ(compass->_learn.get(), 3) << c.why;
        EXPECT_EQ(compass->get_offsets(0), Vector3<float>()) << c.why;
        neighbours = open;
    }
    // The count covers all the cases together: closing and reopening gates must not set the
    // learner up again.
    EXPECT_EQ(count_text("CompassLearn: Initialised"), 1u);
    EXPECT_FALSE(compass->use_for_yaw(0));
}

TEST_F(Learn, AConvergedYawSetsTheOffsetsAndEndsLearning)
{
    step(Vector3<float>(200, 0, 400));
    EXPECT_EQ(compass->_learn.get(), 0);
    EXPECT_EQ(store->stored(compass->_learn), 0);
    EXPECT_EQ(count_text("CompassLearn: Finished"), 1u);
    EXPECT_GT(compass->get_offsets(0).length(), 1.0f);
    EXPECT_TRUE(compass->use_for_yaw(0));
    // Done: later reads change nothing.
    const Vector3<float> ofs = compass->get_offsets(0);
    // With the same raw field, a yaw of 2 instead of 1 rad would lead a fresh calibration to other
    // offsets, so unchanged offsets show that none ran.
    neighbours.yaw_rad = 2.0f;
    step(Vector3<float>(200, 0, 400), 2);
    EXPECT_EQ(compass->get_offsets(0), ofs);
}
