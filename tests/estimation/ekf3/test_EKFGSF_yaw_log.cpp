// The yaw estimator's records written through the logger to the card and
// read back by the independent reader of tools/: the table entries
// describe them, every field is in its place, and an uninitialised bank
// writes nothing.
#include "estimation/ekf3/EKFGSF_yaw.hpp"
#include "estimation/ekf3/LogStructure_EKFGSF.hpp"
#include "tests/core/logger/LoggerFakes.hpp"

#include <sstream>

namespace {

const LogStructure GSF_STRUCTURES[] = {
    LOG_CORE_STRUCTURES,
    TEST_VEHICLE_STRUCTURES,
    LOG_EKFGSF_STRUCTURES,
};
constexpr uint8_t NUM_GSF_STRUCTURES = sizeof(GSF_STRUCTURES) / sizeof(GSF_STRUCTURES[0]);

// The rows of a --csv output after its header, as numbers.
std::vector<std::vector<double>> csv_rows(const std::string &csv)
{
    std::vector<std::vector<double>> rows;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line); // labels
    while (std::getline(in, line)) {
        if (line.find(": warning: ") != std::string::npos) {
            continue;
        }
        std::vector<double> row;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) {
            row.push_back(std::strtod(cell.c_str(), nullptr));
        }
        rows.push_back(row);
    }
    return rows;
}

// A tilt-aligned, level bank; started by one fusion when `start`.
void make_bank(EKFGSF_yaw &gsf, bool start)
{
    const float dt = 0.02f;
    gsf.update(Vector3<float>(), Vector3<float>(0.0f, 0.0f, -9.80665f * dt), dt, dt, true, 0.0f);
    if (start) {
        gsf.fuseVelData(Vector2<float>(1.0f, -2.0f), 0.5f);
    }
}

} // namespace

class EKFGSF_yaw_Log : public LoggerFixture {};

TEST_F(EKFGSF_yaw_Log, RecordsReadBackFieldByField)
{
    // The table holds the estimator's records alone: no mission items to
    // list at the log's start (they would have no format).
    sv.mission_items = -1;
    start(1, 16, GSF_STRUCTURES, NUM_GSF_STRUCTURES);
    run_until_logging();

    EKFGSF_yaw idle;
    make_bank(idle, false);
    idle.Log_Write(111, LOG_XKY0_MSG, LOG_XKY1_MSG, 0); // not initialised: nothing

    // A fresh bank: the hypotheses -144..144 deg as 0..360, equal weights,
    // a 36 deg sigma (pi/5 rad), and the innovations of no fusion yet.
    EKFGSF_yaw fresh;
    make_bank(fresh, true);
    fresh.Log_Write(222000, LOG_XKY0_MSG, LOG_XKY1_MSG, 1);
    // A fused bank (core 0): the innovations are predicted - measured.
    EKFGSF_yaw fused;
    make_bank(fused, true);
    fused.update(Vector3<float>(), Vector3<float>(0.0f, 0.0f, -9.80665f * 0.02f), 0.02f, 0.02f,
                 true, 0.0f);
    fused.fuseVelData(Vector2<float>(1.25f, -2.5f), 0.5f);
    fused.Log_Write(333000, LOG_XKY0_MSG, LOG_XKY1_MSG, 0);
    flush();

    const std::string path = "/HKV/LOGS/00000001.BIN";
    std::string out;
    ASSERT_EQ(reader(path, "--check", out), 0) << out;

    ASSERT_EQ(reader(path, "--csv XKY0", out), 0) << out;
    const std::vector<std::vector<double>> xky0 = csv_rows(out);
    ASSERT_EQ(xky0.size(), 2U) << out;
    const double fresh_xky0[] = {222000, 1, 0, 36, 216, 288, 0, 72, 144, 0.2, 0.2, 0.2, 0.2, 0.2};
    ASSERT_EQ(xky0[0].size(), 14U);
    for (size_t i = 0; i < 14; i++) {
        EXPECT_NEAR(xky0[0][i], fresh_xky0[i], 1e-3 * (1.0 + fabs(fresh_xky0[i]))) << i;
    }
    EXPECT_EQ(xky0[1][0], 333000.0);
    EXPECT_EQ(xky0[1][1], 0.0);
    double weight_sum = 0.0;
    for (size_t i = 9; i < 14; i++) {
        weight_sum += xky0[1][i];
    }
    EXPECT_NEAR(weight_sum, 1.0, 1e-4);

    ASSERT_EQ(reader(path, "--csv XKY1", out), 0) << out;
    const std::vector<std::vector<double>> xky1 = csv_rows(out);
    ASSERT_EQ(xky1.size(), 2U) << out;
    ASSERT_EQ(xky1[0].size(), 12U);
    EXPECT_EQ(xky1[0][0], 222000.0);
    EXPECT_EQ(xky1[0][1], 1.0);
    for (size_t i = 2; i < 12; i++) {
        EXPECT_EQ(xky1[0][i], 0.0) << i;
    }
    // Still, so every model still holds the first velocity (1, -2): the
    // innovations are (1 - 1.25, -2 + 2.5) = (-0.25, 0.5).
    for (size_t i = 0; i < EKFGSF_yaw::NUM_MODELS; i++) {
        EXPECT_NEAR(xky1[1][2 + i], -0.25, 1e-4) << i;
        EXPECT_NEAR(xky1[1][7 + i], 0.5, 1e-4) << i;
    }
}
