// The banner at the start of a parameter download: the firmware version,
// then the line of each IMU driver that has one (the fast-sampling note),
// in driver order, as info texts on the link that asked.
#include "tests/gcs/GcsFixture.hpp"

#include "core/common/HK_FWVersion.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/imu/HK_InertialSensor_Backend.hpp"

namespace {

// A driver with a fixed banner (none when empty).
class BannerBackend : public HK_InertialSensor_Backend {
public:
    BannerBackend(HK_InertialSensor &imu, const char *text)
        : HK_InertialSensor_Backend(imu), _text(text)
    {
    }
    bool update() override { return true; }
    bool get_output_banner(char *buf, uint8_t len) override
    {
        if (_text[0] == '\0') {
            return false;
        }
        snprintf(buf, len, "%s", _text);
        return true;
    }

private:
    const char *_text;
};

class BannerTest : public gcs_test::LinkFixture {};

TEST_F(BannerTest, ParameterDownloadStartsWithTheVersionAndTheImuLines)
{
    struct Case {
        const char *what;
        std::vector<const char *> drivers;  // each driver's banner, "" none
        std::vector<std::string> imu_lines; // expected after the version
    };
    const std::string long_line(60, 'x');
    const Case cases[] = {
        {"no inertial sensor", {}, {}},
        {"a driver without a banner, then a fast-sampling one",
         {"", "IMU1: fast sampling enabled 4.0kHz"},
         {"IMU1: fast sampling enabled 4.0kHz"}},
        {"two lines in driver order",
         {"IMU0: fast sampling enabled 2.0kHz", "IMU1: fast sampling enabled 1.0kHz"},
         {"IMU0: fast sampling enabled 2.0kHz", "IMU1: fast sampling enabled 1.0kHz"}},
        {"a line cut to 49 characters", {long_line.c_str()}, {long_line.substr(0, 49)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<HK_InertialSensor> ins;
        if (!c.drivers.empty()) {
            ins.reset(new HK_InertialSensor());
            for (const char *t : c.drivers) {
                ASSERT_TRUE(ins->_add_backend(new BannerBackend(*ins, t)));
            }
        }
        port.bytes.clear();
        mavlink_param_request_list_t list = {};
        uint8_t payload[MAVLINK_MSG_ID_PARAM_REQUEST_LIST_LEN] = {};
        mavlink_msg_param_request_list_pack_payload(payload, &list);
        receive(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, payload);
        front->update_receive();
        front->service_statustext();

        std::vector<std::string> got;
        for (const mavlink_statustext_t &t : sent_texts()) {
            EXPECT_EQ(t.severity, MAV_SEVERITY_INFO);
            got.emplace_back(t.text, strnlen(t.text, sizeof(t.text)));
        }
        ASSERT_EQ(got.size(), 1 + c.imu_lines.size());
        EXPECT_EQ(got[0], HK_FWVersion::fwver.fw_string);
        for (size_t i = 0; i < c.imu_lines.size(); i++) {
            EXPECT_EQ(got[1 + i], c.imu_lines[i]);
        }
    }
}

} // namespace
