// The stored list read back by tools/param_dump.py, a decoder written from
// the record format alone: what the firmware saves is what an outside tool
// finds, under the names the tables give.
#include "tests/core/param/ParamTables.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace param_test {
namespace {

using P = HK_Param;

// The test vehicle's tables, described for the tool by hand.
const char TABLES_JSON[] = R"({
 "vars": [{"name": "FORMAT_VERSION", "key": 0, "type": 2},
          {"name": "SYSID", "key": 1, "type": 1},
          {"name": "CRUISE", "key": 2, "type": 4},
          {"name": "BITS", "key": 3, "type": 3},
          {"name": "BIG16", "key": 4, "type": 2},
          {"name": "K300", "key": 300, "type": 2}],
 "groups": [{"prefix": "SCHED_", "key": 8, "members": [
              {"name": "LOOP_RATE", "idx": 0, "type": 2},
              {"name": "DEBUG", "idx": 1, "type": 1}]},
            {"prefix": "COMPASS_", "key": 9, "members": [
              {"name": "OFS", "idx": 0, "type": 5},
              {"name": "DEC", "idx": 1, "type": 4},
              {"name": "N_", "idx": 5, "members": [
                {"name": "GAIN", "idx": 2, "type": 4},
                {"name": "MODE", "idx": 0, "type": 1}]},
              {"name": "DEV_ID", "idx": 3, "type": 3}]}]
})";

class ParamDumpTool : public ParamFixture {
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        ASSERT_TRUE(P::load_all());
        char dir_template[] = "/tmp/hk_param_dump_XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
    }
    void TearDown() override
    {
        std::remove((dir + "/tables.json").c_str());
        std::remove((dir + "/store.bin").c_str());
        std::remove((dir + "/out.txt").c_str());
        rmdir(dir.c_str());
        ParamFixture::TearDown();
    }

    // Runs the tool over the store; its output, or "exit N" on failure.
    std::string run_tool()
    {
        std::ofstream(dir + "/tables.json") << TABLES_JSON;
        const std::vector<uint8_t> &store = world().storage.mirror;
        std::ofstream(dir + "/store.bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(store.data()), std::streamsize(store.size()));
        std::string root = HK_TEST_DATA_DIR; // <repository>/tests/data
        root.resize(root.rfind("/tests/"));
        const std::string cmd = "python3 " + root + "/tools/param_dump.py " + dir +
                                "/tables.json " + dir + "/store.bin > " + dir + "/out.txt 2>&1";
        const int rc = std::system(cmd.c_str());
        std::ifstream in(dir + "/out.txt");
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
    }

    std::string dir;
};

TEST_F(ParamDumpTool, DecodesWhatTheFirmwareStored)
{
    Vehicle &v = *vehicle;
    EXPECT_EQ(run_tool(), ""); // a fresh list holds no record
    v.format_version.set_and_save(16);
    v.sysid.set_and_save(-3);
    v.cruise.set_and_save(2.50001f); // within 1e-4 of its default: not stored
    v.bits.set_and_save(1001);       // an integer one off its default is
    v.big16.set_and_save(20000);
    v.k300.set_and_save(-300);
    v.sched.loop_rate.set_and_save(50); // re-saving the default forces it
    v.compass.ofs.set_and_save(Vector3<float>(0.5f, -1.25f, 3));
    v.compass.nested.gain.set_and_save(0.125f);
    v.compass.nested.mode.set_and_save(4);
    v.compass.dev_id.set_and_save(-70000);
    world().scheduler.run_io();
    v.sysid.set_and_save(9); // overwritten in place
    world().scheduler.run_io();
    EXPECT_EQ(run_tool(), "FORMAT_VERSION 16\n"
                          "SYSID 9\n"
                          "BITS 1001\n"
                          "BIG16 20000\n"
                          "K300 -300\n"
                          "SCHED_LOOP_RATE 50\n"
                          "COMPASS_OFS_X 0.5\n"
                          "COMPASS_OFS_Y -1.25\n"
                          "COMPASS_OFS_Z 3\n"
                          "COMPASS_N_GAIN 0.125\n"
                          "COMPASS_N_MODE 4\n"
                          "COMPASS_DEV_ID -70000\n");
}

TEST_F(ParamDumpTool, RefusesABrokenArea)
{
    world().storage.mirror[2] = 5; // wrong revision
    EXPECT_EQ(run_tool().rfind("exit", 0), 0u);
}

} // namespace
} // namespace param_test
