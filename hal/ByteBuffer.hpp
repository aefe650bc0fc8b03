#pragma once
// ByteBuffer: a lock-free ring of bytes between one producer and one
// consumer (serial receive and transmit buffers, CAN and telemetry
// queues). The producer only moves the tail, the consumer only the head;
// both are atomic with full barriers, so the two sides may run on
// different threads or in an interrupt handler without a lock. Several
// producers or several consumers must lock around it.
//
// One byte is always left free, so a ring of size bytes holds at most
// size - 1: head == tail means empty, and the two sides never need to
// agree on a count. Storage is allocated zero-filled at construction or by
// set_size (start-up only), or borrowed from the caller (external).

#include <atomic>
#include <cstddef>
#include <cstdint>

class ByteBuffer {
public:
    // One contiguous region of the ring.
    struct IoVec {
        uint8_t *data;
        uint32_t len;
    };

    // Allocates size bytes; on failure the ring has size 0.
    explicit ByteBuffer(uint32_t size);
    // Uses buf (size bytes) as storage; it is never freed or resized.
    ByteBuffer(uint8_t *buf, uint32_t size);
    ~ByteBuffer();

    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    // Empties the ring and gives it size bytes (the same storage when the
    // size is unchanged). False for external storage, or when the
    // allocation fails (the ring then has size 0).
    bool set_size(uint32_t size);
    // set_size(size), retrying with 3/4 of the size until it works; false
    // when even the smallest size failed.
    bool set_size_best(uint32_t size);
    uint32_t get_size() const { return _size; }

    // Empties the ring. Only safe while neither side is active.
    void clear();

    // Bytes stored; bytes free; whether empty. Either side.
    uint32_t available() const;
    uint32_t space() const;
    bool is_empty() const;

    // Producer side. write copies up to n bytes in and returns the count
    // written (less when space is short). reserve returns the free region
    // (one or two vectors, up to n bytes) to fill in place; commit then
    // publishes n of those bytes (false when n exceeds the space).
    uint32_t write(const uint8_t *data, uint32_t n);
    uint8_t reserve(IoVec vec[2], uint32_t n);
    bool commit(uint32_t n);

    // Consumer side. read copies up to n bytes out and consumes them;
    // peekbytes copies without consuming; both return the count. readptr
    // gives the contiguous run at the head (null and 0 when empty);
    // peekiovec gives up to n stored bytes as one or two vectors; advance
    // consumes n bytes (false, nothing consumed, when fewer are stored).
    uint32_t read(uint8_t *data, uint32_t n);
    uint32_t peekbytes(uint8_t *data, uint32_t n) const;
    const uint8_t *readptr(uint32_t &len) const;
    uint8_t peekiovec(IoVec vec[2], uint32_t n) const;
    bool advance(uint32_t n);

    // Where the ring's storage comes from: zero-filled allocation and its
    // release. The defaults use the runtime heap; tests and the board may
    // replace them before any ring is built.
    typedef void *(*alloc_fn)(size_t size);
    typedef void (*free_fn)(void *ptr);
    static void set_allocator(alloc_fn alloc, free_fn release);

private:
    void release_storage();

    uint8_t *_buf = nullptr;
    uint32_t _size = 0;
    std::atomic<uint32_t> _head{0}; // next byte to read
    std::atomic<uint32_t> _tail{0}; // next free byte
    bool _external = false;

    static alloc_fn _alloc;
    static free_fn _free;
};
