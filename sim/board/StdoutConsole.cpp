/*
 * Hands the console's bytes to stdout and returns how many fwrite accepted.
 */
#include "sim/board/StdoutConsole.hpp"

#include <cstdio>

namespace sim {

size_t StdoutConsole::_write(const uint8_t *buffer, size_t size)
{
    const size_t n = fwrite(buffer, 1, size, stdout);
    fflush(stdout);
    return n;
}

} // namespace sim
