// The kernel tests on the emulated chip: runs every registered test on the
// Cortex-M4F kernel (platform/kernel/armv7m), prints each outcome on the
// emulated board's console (USART1) and ends the emulator through
// semihosting with the run's status. The last line is the count:
// "N passed, N failed, N skipped".
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/armv7m/HK_ArmCore.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

extern "C" void hk_console_mirror(const uint8_t *bytes, size_t len);

namespace hk_chip_test {

namespace {

// Tests form a singly linked list in the order they were registered. Both pointers are
// constant-initialised, so they are already null when the first static Registrar runs, before
// main.
TestCase *g_first = nullptr;
TestCase *g_last = nullptr;
// A failed check sets this and no later check clears it. main clears it before each body and reads
// it afterwards, so one failure among many checks fails the test.
bool g_failed = false;

// Tests of the host's own set-up, not of the kernel's behaviour.
struct Skip {
    const char *suite;
    const char *name;
    const char *why;
};
const Skip SKIPS[] = {
    {"KernelHeap", "DefaultHeapAndRegions", "the host's memory map"},
};

void out(const char *s)
{
    hk_console_mirror(reinterpret_cast<const uint8_t *>(s), strlen(s));
}

// The digits come out lowest first, so they are stored and then printed backwards. The do-while
// makes 0 print as "0", and 24 bytes hold the 20 digits of the largest 64-bit value.
void out_number(unsigned long long v)
{
    char buf[24];
    size_t n = 0;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        const char c[2] = {buf[--n], 0};
        out(c);
    }
}

const char *skip_reason(const TestCase &tc)
{
    for (const Skip &s : SKIPS) {
        if (strcmp(s.suite, tc.suite) == 0 && strcmp(s.name, tc.name) == 0) {
            return s.why;
        }
    }
    return nullptr;
}

// Takes a thread out of the registry's doubly linked list; the caller holds the kernel lock. A
// thread at either end moves reg_first or reg_last, and removing the only one leaves both null.
void unlink(thread_t *tp)
{
    hk_arm::Core &k = hk_arm::core();
    if (tp->older != nullptr) {
        tp->older->newer = tp->newer;
    } else {
        k.reg_first = tp->newer;
    }
    if (tp->newer != nullptr) {
        tp->newer->older = tp->older;
    } else {
        k.reg_last = tp->older;
    }
    tp->older = tp->newer = nullptr;
}

constexpr uint32_t SYS_EXIT = 0x18;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t ADP_STOPPED_RUN_TIME_ERROR = 0x20023;

[[noreturn]] void semihost_exit(bool success)
{
    register uint32_t r0 asm("r0") = SYS_EXIT;
    register uint32_t r1 asm("r1") =
        success ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR;
    // The semihosting call takes the operation in r0 and, for SYS_EXIT, the reason code itself in
    // r1. The loop below keeps the noreturn promise should the core go on after the breakpoint.
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    for (;;) {
    }
}

} // namespace

// The list keeps the address of this object's own member, so a Registrar must stay where it is
// until the last test has run.
Registrar::Registrar(const char *suite, const char *name, TestBody body)
    : tc{suite, name, body, nullptr}
{
    if (g_last != nullptr) {
        g_last->next = &tc;
    } else {
        g_first = &tc;
    }
    g_last = &tc;
}

// Text that does not fit is cut off without notice; the + 1 keeps room for the closing zero.
void Message::append(const char *s)
{
    while (*s != 0 && _len + 1 < sizeof _text) {
        _text[_len++] = *s++;
    }
    _text[_len] = 0;
}

void Message::append_unsigned(unsigned long long v)
{
    char buf[24];
    size_t n = 0;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    char rev[24];
    for (size_t i = 0; i < n; i++) {
        rev[i] = buf[n - 1 - i];
    }
    rev[n] = 0;
    append(rev);
}

void Message::append_signed(long long v)
{
    if (v < 0) {
        append("-");
        // Negating as unsigned also works for the lowest long long, whose magnitude no long long
        // can hold; -5 gives 5.
        append_unsigned(0ull - static_cast<unsigned long long>(v));
    } else {
        append_unsigned(static_cast<unsigned long long>(v));
    }
}

void Message::append_pointer(uintptr_t v)
{
    char buf[11] = "0x00000000";
    for (int i = 0; i < 8; i++) {
        // i = 0 puts the lowest four bits in buf[9] and i = 7 the highest in buf[2], so leading
        // zeros stay.
        buf[9 - i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    }
    append(buf);
}

void AssertHelper::operator=(const Message &m) const
{
    g_failed = true;
    out(_file);
    out(":");
    out_number(unsigned(_line));
    out(": Failure: ");
    out(_check);
    if (m.text()[0] != 0) {
        out(" (");
        out(m.text());
        out(")");
    }
    out("\n");
}

void run_in_kernel(const std::function<void()> &fn)
{
    thread_t *self = chThdGetSelfX();
    // A run is a fresh kernel on the host: its counts start at zero.
    hk_arm::core().stale_unlocks = 0;
    fn();
    // What the run left behind: threads still waiting or ready, armed
    // timers, mutexes held, events, an inherited priority.
    chSysLock();
    hk_arm::Core &k = hk_arm::core();
    for (thread_t *tp = k.reg_first; tp != nullptr;) {
        // Saved first, because unlink clears tp->newer and heap_free may release the memory tp
        // lies in.
        thread_t *next = tp->newer;
        if (tp != self) {
            unlink(tp);
            tp->state = HK_THREAD_FINAL;
            if (tp->from_heap != 0) {
                hk_arm::heap_free(tp->wabase);
            }
        }
        tp = next;
    }
    // The timers may live in objects of the finished test, so the whole list is dropped before the
    // hardware timer is reprogrammed.
    k.timers = nullptr;
    hk_arm::timer_reprogram();
    self->mtxlist = nullptr;
    self->epending = 0;
    self->prio = NORMALPRIO;
    self->realprio = NORMALPRIO;
    chSysUnlock();
}

} // namespace hk_chip_test

// The runtime's allocator on the kernel's default heap (the board's heaps
// are not set up in this image).
struct _reent;
extern "C" {
void *__wrap__malloc_r(struct _reent *, size_t size);
void *__wrap__calloc_r(struct _reent *, size_t n, size_t size);
void __wrap__free_r(struct _reent *, void *p);
void *__wrap__realloc_r(struct _reent *, void *p, size_t size);

void *__wrap__malloc_r(struct _reent *, size_t size)
{
    return chHeapAlloc(nullptr, size == 0 ? 1 : size);
}

void *__wrap__calloc_r(struct _reent *, size_t n, size_t size)
{
    // Without this check the product could wrap: with a 32-bit size_t, 0x10000 times 0x10000 is 0,
    // and the caller would get a single byte.
    if (size != 0 && n > SIZE_MAX / size) {
        return nullptr;
    }
    void *p = chHeapAlloc(nullptr, n * size == 0 ? 1 : n * size);
    if (p != nullptr) {
        memset(p, 0, n * size);
    }
    return p;
}

void __wrap__free_r(struct _reent *, void *p)
{
    if (p != nullptr) {
        chHeapFree(p);
    }
}

// Moves to a new block even when shrinking, so for a moment both blocks exist. If the new one
// cannot be had, the old one is left untouched and null is returned; a null p makes this a plain
// allocation.
void *__wrap__realloc_r(struct _reent *, void *p, size_t size)
{
    void *q = chHeapAlloc(nullptr, size == 0 ? 1 : size);
    if (q != nullptr && p != nullptr) {
        const size_t old = chHeapGetSize(p);
        memcpy(q, p, old < size ? old : size);
        chHeapFree(p);
    }
    return q;
}
}

int main()
{
    using namespace hk_chip_test;
    unsigned passed = 0;
    unsigned failed = 0;
    unsigned skipped = 0;
    out("Kernel tests on the emulated Cortex-M4F\n");
    for (TestCase *tc = g_first; tc != nullptr; tc = tc->next) {
        if (const char *why = skip_reason(*tc)) {
            out("[ SKIPPED  ] ");
            out(tc->suite);
            out(".");
            out(tc->name);
            out(" (");
            out(why);
            out(")\n");
            skipped++;
            continue;
        }
        out("[ RUN      ] ");
        out(tc->suite);
        out(".");
        out(tc->name);
        out("\n");
        g_failed = false;
        tc->body();
        out(g_failed ? "[  FAILED  ] " : "[       OK ] ");
        out(tc->suite);
        out(".");
        out(tc->name);
        out("\n");
        if (g_failed) {
            failed++;
        } else {
            passed++;
        }
    }
    out_number(passed);
    out(" passed, ");
    out_number(failed);
    out(" failed, ");
    out_number(skipped);
    out(" skipped\n");
    semihost_exit(failed == 0);
}
