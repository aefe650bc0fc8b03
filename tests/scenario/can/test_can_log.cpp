// The whole firmware in-process with CAN on: the CAN text log read through
// the file system, the interface's own lines first, and its absence with
// the log off; the interface's counters only once it exists.
#include "filesystem/HK_Filesystem.hpp"
#include "sim/board/VirtualCanBus.hpp"
#include "tests/scenario/VehicleFixture.hpp"

#include <cerrno>
#include <fcntl.h>

namespace {

class CanInProcess : public trakon_test::TrakonFixture {
protected:
    void TearDown() override
    {
        trakon_test::TrakonFixture::TearDown();
        bus.reset();
    }
    // The board's CAN1 on a simulated bus with one other node.
    void attach_bus()
    {
        bus.reset(new sim::VirtualCanBus());
        (void)bus->add_node(true);
    }
    std::unique_ptr<sim::VirtualCanBus> bus;

    // The file's text, or "" with the error in err.
    static std::string read_file(const char *name, int &err)
    {
        err = 0;
        const int fd = HK::FS().open(name, O_RDONLY);
        if (fd < 0) {
            err = errno;
            return "";
        }
        std::string text;
        char buf[256];
        int32_t n;
        while ((n = HK::FS().read(fd, buf, sizeof(buf))) > 0) {
            text.append(buf, size_t(n));
        }
        HK::FS().close(fd);
        return text;
    }
};

TEST_F(CanInProcess, TextLogHoldsTheInterfaceLinesThenTheManagers)
{
    attach_bus();
    defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 11\nCAN_LOGLEVEL 4\n";
    std::string log;
    std::string stats;
    int log_err = -1;
    int stats_err = -1;
    each_loop = [&](Trakon &) {
        if (log_err < 0 && HK_HAL::millis() > 2000) {
            log = read_file("@SYS/can_log.txt", log_err);
            stats = read_file("@SYS/can0_stats.txt", stats_err);
        }
    };
    run(3000000);
    ASSERT_EQ(log_err, 0);
    const std::string started = "\nCANMGR INFO :CAN Interface 1 initialized well";
    const size_t at = log.find(started);
    ASSERT_NE(at, std::string::npos) << log;
    // Everything before it is the interface's own debug lines.
    ASSERT_GT(at, 0u);
    std::string before = log.substr(0, at);
    size_t pos = 0;
    while (pos < before.size()) {
        ASSERT_EQ(before.compare(pos, 17, "\nCANIface DEBUG :"), 0) << before;
        const size_t next = before.find('\n', pos + 1);
        pos = next == std::string::npos ? before.size() : next;
    }
    // A rangefinder protocol: no driver is created, so nothing follows.
    EXPECT_EQ(log.substr(at), started);
    EXPECT_EQ(stats_err, 0);
    EXPECT_FALSE(stats.empty());
}

TEST_F(CanInProcess, LogOffMeansNoFileAndCanOffNoCounters)
{
    defaults += "CAN_LOGLEVEL 0\n";
    int log_err = -1;
    int stats_err = -1;
    each_loop = [&](Trakon &) {
        if (log_err < 0 && HK_HAL::millis() > 2000) {
            (void)read_file("@SYS/can_log.txt", log_err);
            (void)read_file("@SYS/can0_stats.txt", stats_err);
        }
    };
    run(3000000);
    EXPECT_EQ(log_err, ENOENT);
    EXPECT_EQ(stats_err, ENOENT);
    bool reported = false;
    for (const trakon_test::Text &t : trakon_test::texts()) {
        reported = reported || (t.text == "Log buffer not available" && t.severity == 3);
    }
    EXPECT_TRUE(reported);
}

} // namespace
