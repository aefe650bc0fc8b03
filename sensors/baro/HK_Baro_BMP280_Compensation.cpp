// The BMP280's compensation formulas, apart from the driver so that a
// program needing only them (the Cortex-M4F benchmark) links no bus code.
#include "sensors/baro/HK_Baro_BMP280.hpp"

int32_t HK_Baro_BMP280::compensate_t_fine(const Calibration &cal, int32_t adc_t, int32_t &temp_cdeg)
{
    const int32_t t1 = int32_t(cal.t1);
    const int32_t var1 = (((adc_t >> 3) - t1 * 2) * int32_t(cal.t2)) >> 11;
    const int32_t d = (adc_t >> 4) - t1;
    // The square in 64 bits: far from the trimmed range it leaves 32.
    const int32_t var2 = int32_t(((((int64_t(d) * d) >> 12)) * int64_t(cal.t3)) >> 14);
    const int32_t t_fine = var1 + var2;
    temp_cdeg = (t_fine * 5 + 128) >> 8;
    return t_fine;
}

bool HK_Baro_BMP280::compensate_pressure_q8(const Calibration &cal, int32_t t_fine, int32_t adc_p,
                                            uint32_t &pressure_q8)
{
    // The maker's formula; its left shifts of signed values are written as
    // multiplications (a shift of a negative value is undefined in C++17).
    int64_t var1 = int64_t(t_fine) - 128000;
    int64_t var2 = var1 * var1 * int64_t(cal.p6);
    var2 = var2 + var1 * int64_t(cal.p5) * (int64_t(1) << 17);
    var2 = var2 + int64_t(cal.p4) * (int64_t(1) << 35);
    var1 = ((var1 * var1 * int64_t(cal.p3)) >> 8) + var1 * int64_t(cal.p2) * (int64_t(1) << 12);
    var1 = (((int64_t(1) << 47) + var1) * int64_t(cal.p1)) >> 33;
    if (var1 == 0) {
        return false;
    }
    int64_t p = 1048576 - adc_p;
    p = ((p * (int64_t(1) << 31) - var2) * 3125) / var1;
    var1 = (int64_t(cal.p9) * (p >> 13) * (p >> 13)) >> 25;
    var2 = (int64_t(cal.p8) * p) >> 19;
    p = ((p + var1 + var2) >> 8) + int64_t(cal.p7) * 16;
    pressure_q8 = uint32_t(p);
    return true;
}
