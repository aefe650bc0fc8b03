// The calibrator alone: samples from a known hard- and soft-iron
// distortion of the earth's field seen at many attitudes, fed one per
// step as the "compasscal" thread would; the fit must give back the
// distortion, and the radius and orientation checks must judge it.
#include "sensors/compass/CompassCalibrator.hpp"
#include "sensors/compass/HK_CompassNeighbours.hpp"
#include "sensors/declination/HK_Declination.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"
#include "tests/sensors/compass/Tumble.hpp"

#include <cmath>
#include <cstdint>
#include <string>

using namespace compass_test;

namespace {

typedef CompassCalibrator::Status Status;

// The attitude and GPS the calibrator reads.
class CalNeighbours : public HK_CompassNeighbours {
public:
    Matrix3<float> dcm = Matrix3<float>::identity();
    uint8_t fix_type = 0;
    float lat_deg = 0.0f;
    float lon_deg = 0.0f;
    void ahrs_body_to_earth(Matrix3<float> &m) const override { m = dcm; }
    uint8_t gps_fix_type() const override { return fix_type; }
    void gps_location_deg(float &lat, float &lon) const override
    {
        lat = lat_deg;
        lon = lon_deg;
    }
};

const double EARTH_MG[3] = {210.0, 15.0, 420.0}; // 470 mG, dip 63°

class Calibrator : public CompassFixture {
protected:
    CalNeighbours cal_neighbours;
    std::unique_ptr<CompassCalibrator> cal;

    void SetUp() override
    {
        CompassFixture::SetUp();
        cal.reset(new CompassCalibrator());
        cal->set_neighbours(&cal_neighbours);
    }
    // Steps the calibrator with one sample per step (1 ms each) until it
    // ends or max_steps pass; the final status.
    Status run(Tumble &t, uint32_t max_steps = 60000, Rotation true_mount = ROTATION_NONE)
    {
        for (uint32_t k = 0; k < max_steps; k++) {
            cal->new_sample(t.next(cal_neighbours.dcm, true_mount));
            cal->update();
            sched.advance_us(1000);
            const Status s = cal->get_state().status;
            if (s == Status::SUCCESS || s == Status::FAILED || s == Status::BAD_ORIENTATION ||
                s == Status::BAD_RADIUS) {
                return s;
            }
        }
        return cal->get_state().status;
    }
};

const Distortion IDENTITY = {{0, 0, 0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The fit gives the offsets back (-hard iron) and a soft-iron matrix M
// with M S = (radius / |e|) I: the corrected field is a sphere of the
// fitted radius.
TEST_F(Calibrator, FitRecoversHardAndSoftIron)
{
    struct Case {
        const char *name;
        Distortion d;
    };
    const Case cases[] = {
        {"none", IDENTITY},
        {"hard iron only", {{150.0, -80.0, 60.0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"hard and soft iron",
         {{-120.0, 95.0, 150.0}, {{1.10, 0.05, -0.03}, {0.05, 0.92, 0.02}, {-0.03, 0.02, 1.04}}}},
        {"large offsets", {{600.0, -450.0, 300.0}, {{0.95, 0, 0}, {0, 1.05, 0}, {0, 0, 1.0}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cal.reset(new CompassCalibrator());
        cal->set_neighbours(&cal_neighbours);
        Tumble t(c.d, EARTH_MG, 7);
        cal->start(false, 0.0f, 1800, 0, 16.0f);
        ASSERT_EQ(run(t), Status::SUCCESS);
        const CompassCalibrator::Report r = cal->get_report();
        EXPECT_NEAR(r.ofs.x, -c.d.hard_mg[0], 5.0);
        EXPECT_NEAR(r.ofs.y, -c.d.hard_mg[1], 5.0);
        EXPECT_NEAR(r.ofs.z, -c.d.hard_mg[2], 5.0);
        const double earth =
            sqrt(EARTH_MG[0] * EARTH_MG[0] + EARTH_MG[1] * EARTH_MG[1] + EARTH_MG[2] * EARTH_MG[2]);
        const double radius = double(cal->params().radius);
        const double m[3][3] = {{r.diag.x, r.offdiag.x, r.offdiag.y},
                                {r.offdiag.x, r.diag.y, r.offdiag.z},
                                {r.offdiag.y, r.offdiag.z, r.diag.z}};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                double ms = 0.0;
                for (int k = 0; k < 3; k++) {
                    ms += m[i][k] * c.d.soft[k][j];
                }
                EXPECT_NEAR(ms * earth / radius, i == j ? 1.0 : 0.0, 0.02) << i << "," << j;
            }
        }
        EXPECT_LT(r.fitness, 16.0f);
        EXPECT_EQ(r.scale_factor, 0.0f); // no GPS: strength unknown
        EXPECT_FLOAT_EQ(cal->get_state().completion_pct, 100.0f);
    }
}

// Residual: radius - |M (s + offset)|, checked against a hand calculation.
TEST_F(Calibrator, ResidualOfTheSymmetricMatrix)
{
    CompassCalibrator::param_t p;
    p.radius = 300.0f;
    p.offset = Vector3<float>(10.0f, -20.0f, 5.0f);
    p.diag = Vector3<float>(1.0f, 2.0f, 1.0f);
    p.offdiag = Vector3<float>(0.5f, 0.0f, 0.0f);
    // s + offset = (100, 50, 0); M rows (1, .5, 0), (.5, 2, 0), (0, 0, 1):
    // A = (125, 150, 0), |A| = 195.256...
    EXPECT_NEAR(CompassCalibrator::calc_residual(Vector3<float>(90.0f, 70.0f, -5.0f), p),
                300.0 - sqrt(125.0 * 125.0 + 150.0 * 150.0), 1e-3);
}

// The strength check against the magnetic model at the GPS position: a
// fitted radius within 1.5x of the model's gives the scale factor, one
// outside fails with status 7; without a fix the same fit passes with
// scale factor 0.
TEST_F(Calibrator, RadiusCheckAgainstTheModel)
{
    const float lat = 47.4f, lon = 8.5f;
    float intensity_g = 0, dec = 0, inc = 0;
    ASSERT_TRUE(HK_Declination::get_mag_field_ef(lat, lon, intensity_g, dec, inc));
    const double model_mg = double(intensity_g) * 1000.0;
    struct Case {
        double field_mg;
        uint8_t fix;
        Status expected;
    };
    const Case cases[] = {
        {model_mg * 1.2, 3, Status::SUCCESS},
        {900.0, 3, Status::BAD_RADIUS}, // 900 vs about 480: correction 0.53
        {900.0, 0, Status::SUCCESS},
        {900.0, 1, Status::SUCCESS}, // no 2-D fix
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field_mg);
        texts().clear();
        cal.reset(new CompassCalibrator());
        cal->set_neighbours(&cal_neighbours);
        cal_neighbours.fix_type = c.fix;
        cal_neighbours.lat_deg = lat;
        cal_neighbours.lon_deg = lon;
        const double dir[3] = {0.447, 0.0, 0.894}; // unit, dip 63°
        const double earth[3] = {dir[0] * c.field_mg, dir[1] * c.field_mg, dir[2] * c.field_mg};
        Tumble t(IDENTITY, earth, 11);
        cal->start(false, 0.0f, 1800, 0, 16.0f);
        ASSERT_EQ(run(t), c.expected);
        const float scale = cal->get_report().scale_factor;
        if (c.expected == Status::BAD_RADIUS) {
            ASSERT_FALSE(texts().empty());
            EXPECT_EQ(texts().back().rfind("Mag(0) bad radius 90", 0), 0u) << texts().back();
        } else if (c.fix >= 2) {
            EXPECT_NEAR(scale, model_mg / (c.field_mg * 0.9999), 0.01);
        } else {
            EXPECT_EQ(scale, 0.0f);
        }
    }
}

// The orientation check of a compass mounted at yaw 90 while its
// parameter says none, and of one mounted as its parameter says.
TEST_F(Calibrator, OrientationCheck)
{
    struct Case {
        const char *name;
        Rotation true_mount;
        bool external;
        bool fix;
        Status expected;
        Rotation solution;
        const char *text_prefix;
    };
    const Case cases[] = {
        {"external, corrected", ROTATION_YAW_90, true, true, Status::SUCCESS, ROTATION_YAW_90,
         "Mag(0) new orientation: 2 was 0 "},
        {"external, report only", ROTATION_YAW_90, true, false, Status::BAD_ORIENTATION,
         ROTATION_YAW_90, "Mag(0) internal bad orientation: 2 "},
        {"internal", ROTATION_YAW_90, false, true, Status::BAD_ORIENTATION, ROTATION_YAW_90,
         "Mag(0) internal bad orientation: 2 "},
        {"right", ROTATION_NONE, true, true, Status::SUCCESS, ROTATION_NONE,
         "Mag(0) good orientation: 0 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        texts().clear();
        cal.reset(new CompassCalibrator());
        cal->set_neighbours(&cal_neighbours);
        const Distortion d = {{80.0, -40.0, 120.0}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        Tumble t(d, EARTH_MG, 3);
        cal->set_orientation(ROTATION_NONE, c.external, c.fix, false);
        cal->start(false, 0.0f, 1800, 0, 16.0f);
        ASSERT_EQ(run(t, 60000, c.true_mount), c.expected);
        const CompassCalibrator::Report r = cal->get_report();
        EXPECT_EQ(r.orientation, c.solution);
        EXPECT_EQ(r.original_orientation, ROTATION_NONE);
        EXPECT_TRUE(r.check_orientation);
        bool found = false;
        for (const std::string &s : texts()) {
            found = found || s.rfind(c.text_prefix, 0) == 0;
        }
        EXPECT_TRUE(found) << c.text_prefix;
        if (c.expected == Status::SUCCESS) {
            // The offsets are those of the compass in its true mounting.
            Vector3<float> hard(80.0f, -40.0f, 120.0f);
            EXPECT_NEAR(r.ofs.x, -hard.x, 5.0f);
            EXPECT_NEAR(r.ofs.y, -hard.y, 5.0f);
            EXPECT_NEAR(r.ofs.z, -hard.z, 5.0f);
            EXPECT_GT(r.orientation_confidence, 4.0f);
        }
    }
}

TEST_F(Calibrator, CandidateRotationsSkipTheDuplicates)
{
    struct Case {
        uint8_t n;
        Rotation r;
    };
    const Case cases[] = {{0, ROTATION_NONE},
                          {25, ROTATION_PITCH_270},
                          {26, ROTATION_ROLL_90_PITCH_90},
                          {35, ROTATION_ROLL_90_YAW_270},
                          {36, ROTATION_PITCH_315},
                          {37, ROTATION_ROLL_90_PITCH_315},
                          {38, ROTATION_ROLL_45},
                          {39, ROTATION_ROLL_315},
                          {40, ROTATION_NONE}}; // beyond: internal error, none
    for (const Case &c : cases) {
        EXPECT_EQ(CompassCalibrator::auto_rotation_index(c.n), c.r) << int(c.n);
    }
}

// Start delay, collection in one plane, stop, restart on failure.
TEST_F(Calibrator, StatusChanges)
{
    Tumble t(IDENTITY, EARTH_MG, 5);
    // Delay 5 s: waiting while samples arrive, collecting after.
    cal->start(false, 5.0f, 1800, 0, 16.0f);
    for (int k = 0; k < 4900; k++) {
        cal->new_sample(t.next(cal_neighbours.dcm));
        cal->update();
        sched.advance_us(1000);
    }
    EXPECT_EQ(cal->get_state().status, Status::WAITING_TO_START);
    for (int k = 0; k < 200; k++) {
        cal->new_sample(t.next(cal_neighbours.dcm));
        cal->update();
        sched.advance_us(1000);
    }
    EXPECT_EQ(cal->get_state().status, Status::RUNNING_STEP_ONE);
    EXPECT_TRUE(cal->running());
    cal->stop();
    cal->update();
    EXPECT_EQ(cal->get_state().status, Status::NOT_STARTED);

    // Turning about one axis only: few distinct samples, no fit.
    cal->start(false, 0.0f, 1800, 0, 16.0f);
    for (int k = 0; k < 20000; k++) {
        const float yaw = float(k) * 0.01f;
        const Vector3<float> v(470.0f * cosf(yaw), 470.0f * sinf(yaw), 0.0f);
        cal->new_sample(v);
        cal->update();
    }
    const CompassCalibrator::State s = cal->get_state();
    EXPECT_EQ(s.status, Status::RUNNING_STEP_ONE);
    EXPECT_LE(s.completion_pct, 33.3f);
    EXPECT_LT(cal->samples_collected(), CompassCalibrator::COMPASS_CAL_NUM_SAMPLES);
}

// With retry a failed check starts over at once and counts one attempt;
// without, the failure stays.
TEST_F(Calibrator, RetryCountsOneAttemptPerFailure)
{
    cal_neighbours.fix_type = 3;
    cal_neighbours.lat_deg = 47.4f;
    cal_neighbours.lon_deg = 8.5f;
    const double earth[3] = {400.0, 0.0, 800.0}; // 894 mG: a bad radius here
    Tumble t(IDENTITY, earth, 13);
    cal->start(true, 0.0f, 1800, 0, 16.0f);
    uint8_t attempt = 1;
    for (uint32_t k = 0; k < 60000 && attempt == 1; k++) {
        cal->new_sample(t.next(cal_neighbours.dcm));
        cal->update();
        attempt = cal->get_state().attempt;
    }
    EXPECT_EQ(attempt, 2);
    const Status s = cal->get_state().status;
    EXPECT_TRUE(s == Status::WAITING_TO_START || s == Status::RUNNING_STEP_ONE) << int(s);
}

} // namespace
