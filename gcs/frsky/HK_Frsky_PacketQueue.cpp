/*
 * Keeps the packets in a circular array described by the oldest entry's index and a count, both
 * changed only under the lock. New packets go in at head plus count, modulo the capacity.
 */
#include "gcs/frsky/HK_Frsky_PacketQueue.hpp"

#include "hal/WithSemaphore.hpp"

HK_Frsky_PacketQueue::~HK_Frsky_PacketQueue()
{
    delete _sem;
}

void HK_Frsky_PacketQueue::push_force(const Packet &p)
{
    WITH_SEMAPHORE(_sem);
    if (_count == CAPACITY) {
        _head = uint16_t((_head + 1) % CAPACITY);
        _count--;
    }
    // With the head at 209 and 3 packets stored, the next goes to 212 % 210 = 2.
    _ring[(_head + _count) % CAPACITY] = p;
    _count++;
}

bool HK_Frsky_PacketQueue::push_all(const Packet *p, uint8_t n)
{
    WITH_SEMAPHORE(_sem);
    // Tested under the same lock as the copying, so the space cannot vanish in between and a
    // message is never queued in part.
    if (uint16_t(CAPACITY - _count) < n) {
        return false;
    }
    for (uint8_t i = 0; i < n; i++) {
        _ring[(_head + _count) % CAPACITY] = p[i];
        _count++;
    }
    return true;
}

bool HK_Frsky_PacketQueue::peek(Packet &p)
{
    WITH_SEMAPHORE(_sem);
    if (_count == 0) {
        return false;
    }
    p = _ring[_head];
    return true;
}

void HK_Frsky_PacketQueue::pop()
{
    WITH_SEMAPHORE(_sem);
    if (_count == 0) {
        return;
    }
    _head = uint16_t((_head + 1) % CAPACITY);
    _count--;
}

// Copies and removes under one lock. With peek() and then pop(), a push_force() on a full queue in
// between could drop the packet that was peeked.
bool HK_Frsky_PacketQueue::pop(Packet &p)
{
    WITH_SEMAPHORE(_sem);
    if (_count == 0) {
        return false;
    }
    p = _ring[_head];
    _head = uint16_t((_head + 1) % CAPACITY);
    _count--;
    return true;
}

uint16_t HK_Frsky_PacketQueue::size()
{
    WITH_SEMAPHORE(_sem);
    return _count;
}
