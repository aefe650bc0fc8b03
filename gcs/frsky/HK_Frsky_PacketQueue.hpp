#pragma once
// HK_Frsky_PacketQueue: a fixed ring of SPort packets shared by two
// threads (the FrSky thread or the FPort decoder's, and the I/O thread).
// The passthrough keeps two: received uplink packets (a full queue drops
// its oldest) and MAVlite replies waiting to go down (a full queue refuses
// a whole message, see has_room).
//
// Every call takes the queue's lock when one was given (null: one thread,
// as in tests and fuzz targets). No allocation.

#include "gcs/frsky/HK_Frsky_Backend.hpp"
#include "hal/Semaphore.hpp"

#include <cstdint>

class HK_Frsky_PacketQueue {
public:
    using Packet = HK_Frsky_Backend::sport_packet_t;
    static constexpr uint16_t CAPACITY = 210;

    // sem: owned by the queue (deleted with it), or null.
    explicit HK_Frsky_PacketQueue(HK_HAL::Semaphore *sem) : _sem(sem) {}
    ~HK_Frsky_PacketQueue();
    HK_Frsky_PacketQueue(const HK_Frsky_PacketQueue &) = delete;
    HK_Frsky_PacketQueue &operator=(const HK_Frsky_PacketQueue &) = delete;

    // Appends p; when full the oldest packet is dropped first.
    void push_force(const Packet &p);
    // Appends all n packets when there is room for them all; else none.
    bool push_all(const Packet *p, uint8_t n);
    // The oldest packet without removing it; false when empty.
    bool peek(Packet &p);
    // Removes the oldest packet (nothing when empty).
    void pop();
    // Copies and removes the oldest packet; false when empty.
    bool pop(Packet &p);
    uint16_t size();
    uint16_t space() { return uint16_t(CAPACITY - size()); }
    bool empty() { return size() == 0; }

private:
    HK_HAL::Semaphore *_sem;
    Packet _ring[CAPACITY] = {};
    uint16_t _head = 0;
    uint16_t _count = 0;
};
