/*
 * Holds defaults for optional board services and the bounded text formatter, where snprintf only
 * wraps vsnprintf.
 */
#include "hal/Util.hpp"

#include "hal/BufferPrinter.hpp"
#include "hal/print_vprintf.hpp"

namespace HK_HAL {

void Util::set_soft_armed(bool b)
{
    _soft_armed = b;
    // Mirrored into the record so the armed state outlives a watchdog reset.
    persistent_data.armed = b ? 1 : 0;
}

void Util::commandline_arguments(uint8_t &argc, char *const *&argv)
{
    argc = 0;
    argv = nullptr;
}

bool Util::get_persistent_param_by_name(const char *, char *, size_t &) const
{
    return false;
}

int Util::snprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

int Util::vsnprintf(char *str, size_t size, const char *format, va_list ap)
{
    if (str == nullptr) {
        // A null buffer counts as size 0, so the call only measures the text.
        size = 0;
    }
    BufferPrinter printer(str, size == 0 ? 0 : size - 1);
    print_vprintf(&printer, format, ap);
    const size_t count = printer.count();
    if (size != 0) {
        // With size 8, a 10-character text ends at str[7] and returns 10; a 3-character one ends
        // at str[3].
        str[count < size ? count : size - 1] = '\0';
    }
    return int(count);
}

} // namespace HK_HAL
