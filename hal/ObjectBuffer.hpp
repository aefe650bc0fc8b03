#pragma once
// ObjectBuffer: a ring of fixed-size records (CAN frames, queued texts)
// between one producer and one consumer, over a ByteBuffer sized so that
// exactly the requested number of whole records fits. Records are copied in
// and out whole. T must be trivially copyable.

#include "hal/ByteBuffer.hpp"

#include <cstdint>
#include <type_traits>

template <typename T> class ObjectBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");

public:
    // Room for capacity records; allocated now (size 0 on failure).
    explicit ObjectBuffer(uint32_t capacity = 0) : _buffer((capacity + 1U) * uint32_t(sizeof(T))) {}

    // Empties the ring and makes room for capacity records; false when the
    // allocation fails. Start-up only.
    bool set_size(uint32_t capacity)
    {
        return _buffer.set_size((capacity + 1U) * uint32_t(sizeof(T)));
    }
    // Records the ring can hold.
    uint32_t get_size() const
    {
        return _buffer.get_size() == 0 ? 0 : _buffer.get_size() / sizeof(T) - 1U;
    }

    // Records stored; records that still fit.
    uint32_t available() const { return _buffer.available() / sizeof(T); }
    uint32_t space() const { return _buffer.space() / sizeof(T); }
    bool is_empty() const { return _buffer.is_empty(); }
    // Empties the ring. Only safe while neither side is active.
    void clear() { _buffer.clear(); }

    // Copies obj in when a whole record fits; true when it did.
    bool push(const T &obj)
    {
        if (_buffer.space() < sizeof(T)) {
            return false;
        }
        return _buffer.write(reinterpret_cast<const uint8_t *>(&obj), sizeof(T)) == sizeof(T);
    }

    // Copies the oldest record out and removes it; false when empty.
    bool pop(T &obj)
    {
        if (_buffer.available() < sizeof(T)) {
            return false;
        }
        return _buffer.read(reinterpret_cast<uint8_t *>(&obj), sizeof(T)) == sizeof(T);
    }

    // Removes the oldest record; false when empty.
    bool pop()
    {
        if (_buffer.available() < sizeof(T)) {
            return false;
        }
        return _buffer.advance(sizeof(T));
    }

    // Copies the oldest record out without removing it; false when empty.
    bool peek(T &obj) const
    {
        if (_buffer.available() < sizeof(T)) {
            return false;
        }
        return _buffer.peekbytes(reinterpret_cast<uint8_t *>(&obj), sizeof(T)) == sizeof(T);
    }

private:
    ByteBuffer _buffer;
};
