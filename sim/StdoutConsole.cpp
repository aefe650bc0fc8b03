/*
 * Passes console writes and flushes on to the C library's buffered stdout, returning fwrite's byte
 * count.
 */
#include "sim/StdoutConsole.hpp"

#include <cstdio>

namespace sim {

size_t StdoutConsole::_write(const uint8_t *buffer, size_t size)
{
    return fwrite(buffer, 1, size, stdout);
}

void StdoutConsole::_flush()
{
    fflush(stdout);
}

} // namespace sim
