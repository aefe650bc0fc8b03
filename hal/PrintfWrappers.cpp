// Link-time replacements of the runtime library's formatted printing, so
// that every snprintf of the firmware image, including those inside the
// runtime, uses the system's printing engine. The chip's firmware image is
// linked with --wrap=snprintf,--wrap=vsnprintf,--wrap=asprintf,
// --wrap=vasprintf, which sends those calls here. The host build links no
// wrapping, so the test runner and the simulator keep the host's own
// printf; firmware code calls the engine by its own names
// (HK_HAL::Util::snprintf, BetterStream::printf) on both builds.

#include "hal/Util.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>

extern "C" {

int __wrap_vsnprintf(char *str, size_t size, const char *format, va_list ap);
int __wrap_snprintf(char *str, size_t size, const char *format, ...);
int __wrap_vasprintf(char **strp, const char *format, va_list ap);
int __wrap_asprintf(char **strp, const char *format, ...);

int __wrap_vsnprintf(char *str, size_t size, const char *format, va_list ap)
{
    return HK_HAL::Util::vsnprintf(str, size, format, ap);
}

int __wrap_snprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = HK_HAL::Util::vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

// Measures, allocates length + 1 zero-filled bytes, formats into them.
// Returns the length, or -1 (and *strp untouched) when the text is empty
// or memory runs out.
int __wrap_vasprintf(char **strp, const char *format, va_list ap)
{
    if (strp == nullptr) {
        return -1;
    }
    va_list measure;
    va_copy(measure, ap);
    const int len = HK_HAL::Util::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (len <= 0) {
        return -1;
    }
    char *buf = static_cast<char *>(calloc(size_t(len) + 1U, 1));
    if (buf == nullptr) {
        return -1;
    }
    (void)HK_HAL::Util::vsnprintf(buf, size_t(len) + 1U, format, ap);
    *strp = buf;
    return len;
}

int __wrap_asprintf(char **strp, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = __wrap_vasprintf(strp, format, ap);
    va_end(ap);
    return n;
}

} // extern "C"
