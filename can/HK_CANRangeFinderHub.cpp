/*
 * Ties a rangefinder backend to the bus by pairing a heap-allocated Link with a MultiCAN that
 * calls it, and stores only complete pairs.
 */
#include "can/HK_CANRangeFinderHub.hpp"

#include "can/HK_CAN.hpp"
#include "can/MultiCAN.hpp"

#include <new>

HK_CANRangeFinderHub::~HK_CANRangeFinderHub()
{
    for (uint8_t i = 0; i < _num_links; i++) {
        // The MultiCAN goes first, because its callback points at the link.
        delete _links[i]->multican;
        delete _links[i];
    }
}

bool HK_CANRangeFinderHub::attach(HK_RangeFinder_Backend_CAN &backend, uint8_t protocol,
                                  const char *driver_name)
{
    if (_num_links >= RangeFinder::MAX_INSTANCES) {
        return false;
    }
    // On the heap, so that the address bound below stays fixed.
    Link *link = new (std::nothrow) Link{&backend, nullptr};
    if (link == nullptr) {
        return false;
    }
    link->multican =
        new (std::nothrow) MultiCAN(MultiCAN::FrameCb::bind<Link, &Link::on_frame>(link),
                                    HK_CAN::Protocol(protocol), driver_name);
    if (link->multican == nullptr) {
        delete link;
        return false;
    }
    _links[_num_links++] = link;
    return true;
}
