// Simple CAN drivers: who gets the bus in each configuration of the slot
// (CAN_P1_DRIVER x CAN_D1_PROTOCOL x CAN_D1_PROTOCOL2), their threads and
// texts, the shared callback list of MultiCAN, and frames both ways for a
// driver with its own bus and one riding on the main driver.
#include "can/MultiCAN.hpp"
#include "tests/can/CanFixture.hpp"

namespace can_test {
namespace {

using Sensors = CanTest;

// Records the frames the list offers it; answers `take`.
struct Catcher {
    // Returning false passes the frame on to the next callback in the list; returning true ends
    // the walk at this catcher.
    bool take = false;
    std::vector<uint32_t> ids;
    // Several catchers may point at one vector, so the order of calls across them can be read
    // back; null when a test looks only at ids.
    std::vector<int> *order = nullptr;
    int tag = 0;
    bool cb(HK_HAL::CANFrame &f)
    {
        ids.push_back(f.id);
        if (order != nullptr) {
            order->push_back(tag);
        }
        return take;
    }
    // The functor is bound to this object, so the catcher has to outlive the sensor built from it.
    // The tests declare the catcher before the sensor, which makes the sensor go first at the end
    // of the scope.
    MultiCAN::FrameCb functor()
    {
        return FUNCTOR_BIND_MEMBER(&Catcher::cb, bool, HK_HAL::CANFrame &);
    }
};

TEST_F(Sensors, RegistrationMatrix)
{
    on_board([&] {
        // OWN_THREAD: the sensor becomes the slot's driver and starts a reading thread. RIDES: it
        // is attached to the main driver as its 11-bit driver and starts none. REFUSED: it gets no
        // bus.
        enum Outcome { OWN_THREAD, RIDES, REFUSED };
        struct Case {
            int8_t driver;
            int8_t protocol;
            int8_t protocol2;
            Outcome outcome;
        } cases[] = {
            {0, HK_CAN::Benewake, 0, REFUSED},
            {0, HK_CAN::DroneCAN, HK_CAN::Benewake, REFUSED},
            {1, HK_CAN::Benewake, 0, OWN_THREAD},
            {1, HK_CAN::Benewake, HK_CAN::Benewake, OWN_THREAD},
            {1, HK_CAN::DroneCAN, HK_CAN::Benewake, RIDES},
            {1, HK_CAN::DroneCAN, 0, REFUSED},
            {1, HK_CAN::DroneCAN, HK_CAN::NRA24, REFUSED},
            {1, HK_CAN::NRA24, 0, REFUSED},
            {1, HK_CAN::PiccoloCAN, HK_CAN::Benewake, REFUSED}, // hosts no 11-bit driver
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << int(c.driver) << " x " << int(c.protocol) << " x " << int(c.protocol2));
            // Each row needs a fresh fixture: both OWN_THREAD rows expect exactly one thread, so a
            // thread left over from the row before would make the count wrong.
            TearDown();
            SetUp();
            configure(c.driver, c.protocol, c.protocol2);
            mgr->next_driver.reset(new FakeDriver());
            // With Benewake as the second protocol, this flag separates the two hosts: DroneCAN
            // accepts the sensor and it rides, PiccoloCAN does not and it is refused.
            mgr->next_driver->accept_11bit = c.protocol == HK_CAN::DroneCAN;
            mgr->init();
            // Taken after init() so that `added` holds only what the sensor's constructor caused
            // to be logged.
            const std::string before = log();
            Catcher catcher;
            {
                MultiCAN sensor(catcher.functor(), HK_CAN::Benewake, "Benewake");
                const std::string added = log().substr(before.size());
                switch (c.outcome) {
                case OWN_THREAD:
                    ASSERT_EQ(scheduler.threads.size(), 1u);
                    EXPECT_EQ(scheduler.threads[0].name, "Benewake");
                    EXPECT_EQ(scheduler.threads[0].stack, 2048u);
                    EXPECT_EQ(scheduler.threads[0].base, HK_HAL::Scheduler::PRIORITY_CAN);
                    EXPECT_EQ(scheduler.threads[0].offset, 0);
                    EXPECT_EQ(mgr->get_driver(0), &sensor);
                    EXPECT_FALSE(sensor.is_aux_11bit_driver());
                    // The whole text is compared, so it also fixes the order: the manager hands
                    // over the interface first, then the sensor runs its init, and the constructed
                    // line comes last.
                    EXPECT_EQ(added, "\nCANMGR INFO :Adding Interface 1 to Driver 1"
                                     "\nBenewake DEBUG :starting init"
                                     "\nBenewake DEBUG :init done"
                                     "\nBenewake INFO :Benewake: constructed");
                    break;
                case RIDES:
                    EXPECT_TRUE(scheduler.threads.empty());
                    EXPECT_TRUE(sensor.is_aux_11bit_driver());
                    ASSERT_EQ(mgr->created->riders.size(), 1u);
                    EXPECT_EQ(mgr->created->riders[0], &sensor);
                    EXPECT_EQ(added, "");
                    break;
                case REFUSED:
                    EXPECT_TRUE(scheduler.threads.empty());
                    EXPECT_FALSE(sensor.initialized());
                    // With the slot off (driver 0) the text is left unchecked; with driver 1 the
                    // refusal has to log exactly this one line.
                    if (c.driver == 1) {
                        EXPECT_EQ(added, "\nBenewake ERROR :Failed to register CANSensor Benewake");
                    }
                    break;
                }
                // The sensor is still alive here and is destroyed at the closing brace, so the
                // manager has to let go of it before that.
                mgr.reset(); // the manager may hold the sensor
            }
        }
    });
}

TEST_F(Sensors, SecondOfOneProtocolSharesTheFirstsThreadNewestFirst)
{
    on_board([&] {
        configure(1, HK_CAN::Benewake);
        mgr->init();
        std::vector<int> order;
        Catcher a, b, c;
        // One vector for all three, told apart by tag; separate id lists could not show which
        // callback ran first.
        a.order = b.order = c.order = &order;
        a.tag = 1;
        b.tag = 2;
        c.tag = 3;
        {
            MultiCAN first(a.functor(), HK_CAN::Benewake, "Benewake");
            MultiCAN second(b.functor(), HK_CAN::Benewake, "Benewake");
            MultiCAN third(c.functor(), HK_CAN::Benewake, "Benewake");
            EXPECT_EQ(scheduler.threads.size(), 1u);
            // Only the first sensor is the slot's driver. The later two just add their callbacks
            // to the shared list, which is why every frame below is read through `first`.
            EXPECT_EQ(mgr->get_driver(0), &first);

            // Nobody takes it: every callback sees it, newest first.
            iface.bus_frame(HK_HAL::CANFrame(0x12, nullptr, 0));
            ASSERT_TRUE(first.read_one(20000));
            EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));

            // The second takes it: the first never sees it.
            order.clear();
            // Catcher c (tag 3) still answers false, so the frame moves on to b (tag 2), which
            // answers true and ends the walk: the order is 3, 2 and tag 1 is missing.
            b.take = true;
            iface.bus_frame(HK_HAL::CANFrame(0x13, nullptr, 0));
            ASSERT_TRUE(first.read_one(20000));
            EXPECT_EQ(order, (std::vector<int>{3, 2}));
            EXPECT_FALSE(first.read_one(20000)); // nothing left
            // Done inside the block, while the sensor held as driver 0 still exists.
            mgr.reset();
        }
    });
}

TEST_F(Sensors, InitAndInterfaceRefusals)
{
    on_board([&] {
        configure(1, HK_CAN::Benewake);
        mgr->init();
        Catcher catcher;
        MultiCAN sensor(catcher.functor(), HK_CAN::Benewake, "BW");
        const std::string before = log();

        // The constructor has already run init through the manager. A repeated call logs its
        // starting line before it notices this, so the expected text has a DEBUG line ahead of the
        // error.
        sensor.init(0, false);                              // already running
        EXPECT_FALSE(sensor.add_interface(&iface)); // it has one
        EXPECT_EQ(log().substr(before.size()), "\nBW DEBUG :starting init"
                                               "\nBW ERROR :already initialized"
                                               "\nBW ERROR :Multiple Interface not supported");
        mgr.reset();
    });
}

TEST_F(Sensors, InterfaceChecksOfAFreshSensor)
{
    on_board([&] {
        configure(1, HK_CAN::Benewake);
        mgr->init();
        // Has to be set before the sensor is built, because the thread is created during
        // construction.
        scheduler.threads_ok = false;
        Catcher catcher;
        MultiCAN sensor(catcher.functor(), HK_CAN::Benewake, "BW");
        EXPECT_FALSE(sensor.initialized());
        const std::string before = log();
        // Claimed, but its thread could not start; its interface was taken.
        EXPECT_NE(before.find("\nBW ERROR :couldn't create thread"), std::string::npos);

        // Each row breaks one condition and leaves the others good, so the logged text names the
        // check that refused: a null pointer, an interface not started, or an event handle not
        // accepted.
        struct Case {
            bool null_iface;
            bool started;
            bool accept_event;
            bool ok;
            const char *text;
        } cases[] = {
            {true, true, true, false, "\nBW ERROR :CAN driver not found"},
            {false, false, true, false, "\nBW ERROR :Driver not initialized"},
            {false, true, false, false, "\nBW ERROR :Cannot add event handle"},
        };
        for (const Case &c : cases) {
            FakeCANIface other;
            other.initialised = c.started;
            other.accept_event = c.accept_event;
            Catcher k;
            // The slot's interface already went to `sensor`, so this one has none of its own;
            // otherwise add_interface would stop at the multiple-interface refusal before reaching
            // the checks under test.
            MultiCAN fresh(k.functor(), HK_CAN::Benewake, "BW");
            // Read after the constructor, whose own lines must not count towards the expected
            // text.
            const std::string at = log();
            EXPECT_EQ(fresh.add_interface(c.null_iface ? nullptr : &other), c.ok);
            EXPECT_EQ(log().substr(at.size()), c.text);
        }
        mgr.reset();
    });
}

TEST_F(Sensors, ARiderReceivesFromItsHostAndSendsThroughIt)
{
    on_board([&] {
        configure(1, HK_CAN::DroneCAN, HK_CAN::Benewake);
        mgr->next_driver.reset(new FakeDriver());
        // Without this the host would turn the sensor away, and there would be no rider to test.
        mgr->next_driver->accept_11bit = true;
        mgr->init();
        Catcher catcher;
        catcher.take = true;
        {
            MultiCAN sensor(catcher.functor(), HK_CAN::Benewake, "Benewake");
            ASSERT_TRUE(sensor.is_aux_11bit_driver());
            // The host hands it a frame from its own thread.
            HK_HAL::CANFrame in(0x7F0, nullptr, 0);
            sensor.handle_frame(in);
            EXPECT_EQ(catcher.ids, (std::vector<uint32_t>{0x7F0}));
            // Its frames leave through the host, not the interface.
            const uint8_t data[] = {1, 2};
            HK_HAL::CANFrame out(0x123, data, 2);
            EXPECT_TRUE(sensor.write_frame(out, 1000));
            // The frame must show up at the host exactly once and unchanged, while the interface's
            // own list stays empty.
            ASSERT_EQ(mgr->created->aux_frames.size(), 1u);
            EXPECT_EQ(mgr->created->aux_frames[0], out);
            EXPECT_TRUE(iface.sent.empty());
            mgr.reset();
        }
    });
}

TEST_F(Sensors, AnOwnerSendsOnItsInterface)
{
    on_board([&] {
        configure(1, HK_CAN::Benewake);
        mgr->init();
        Catcher catcher;
        MultiCAN sensor(catcher.functor(), HK_CAN::Benewake, "Benewake");
        const uint8_t data[] = {9};
        HK_HAL::CANFrame out(0x321, data, 1);
        EXPECT_TRUE(sensor.write_frame(out, 1000));
        ASSERT_EQ(iface.sent.size(), 1u);
        EXPECT_EQ(iface.sent[0].frame, out);
        // The fake interface now takes no frame, and write_frame has to report that as false to
        // its caller.
        iface.hold = true;
        EXPECT_FALSE(sensor.write_frame(out, 1000));
        mgr.reset();
    });
}

} // namespace
} // namespace can_test
