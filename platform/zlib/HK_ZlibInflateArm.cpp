// The zlib inflate calls on the chip, answered by hk_inflate: the subset
// the firmware uses, which is a whole stream in one inflate(Z_FINISH) call
// into an output buffer that holds all of it. windowBits selects the
// wrapper as zlib's does (8..15 zlib, 24..31 gzip, -8..-15 raw; 40..47,
// automatic detection, is taken as gzip when the data starts with the gzip
// magic and as zlib otherwise). Any other use answers Z_STREAM_ERROR
// rather than a partial result.
#if defined(HK_TARGET_ARM)

#include "platform/zlib/HK_Inflate.hpp"

#include <zlib.h>

namespace {

// Kept in z_stream::data_type between inflateInit2 and inflate: the
// wrapper plus one, 0 when the stream was never set up.
constexpr int WRAP_AUTO = 4;

int wrap_for(int window_bits)
{
    if (window_bits >= -15 && window_bits <= -8) {
        return int(HK_InflateWrap::RAW) + 1;
    }
    if (window_bits >= 8 && window_bits <= 15) {
        return int(HK_InflateWrap::ZLIB) + 1;
    }
    if (window_bits >= 24 && window_bits <= 31) {
        return int(HK_InflateWrap::GZIP) + 1;
    }
    if (window_bits >= 40 && window_bits <= 47) {
        return WRAP_AUTO;
    }
    return 0;
}

} // namespace

extern "C" {

int inflateInit2_(z_streamp strm, int windowBits, const char *version, int stream_size)
{
    (void)version;
    if (strm == nullptr || stream_size != int(sizeof(z_stream))) {
        return Z_STREAM_ERROR;
    }
    const int wrap = wrap_for(windowBits);
    if (wrap == 0) {
        return Z_STREAM_ERROR;
    }
    strm->data_type = wrap;
    strm->total_in = 0;
    strm->total_out = 0;
    strm->msg = nullptr;
    return Z_OK;
}

int inflate(z_streamp strm, int flush)
{
    if (strm == nullptr || strm->data_type <= 0 || strm->data_type > WRAP_AUTO ||
        flush != Z_FINISH || strm->next_in == nullptr || strm->next_out == nullptr ||
        strm->total_out != 0) {
        return Z_STREAM_ERROR;
    }
    HK_InflateWrap wrap = HK_InflateWrap(strm->data_type - 1);
    if (strm->data_type == WRAP_AUTO) {
        wrap = strm->avail_in >= 2 && strm->next_in[0] == 0x1F && strm->next_in[1] == 0x8B
                   ? HK_InflateWrap::GZIP
                   : HK_InflateWrap::ZLIB;
    }
    const HK_InflateOutcome o =
        hk_inflate(wrap, strm->next_in, strm->avail_in, strm->next_out, strm->avail_out);
    strm->next_in += o.in_used;
    strm->avail_in -= uInt(o.in_used);
    strm->total_in += uLong(o.in_used);
    strm->next_out += o.out_len;
    strm->avail_out -= uInt(o.out_len);
    strm->total_out += uLong(o.out_len);
    switch (o.result) {
    case HK_InflateResult::OK:
        return Z_STREAM_END;
    case HK_InflateResult::DATA_ERROR:
        strm->msg = const_cast<char *>("invalid compressed data");
        return Z_DATA_ERROR;
    case HK_InflateResult::NO_MEMORY:
        return Z_MEM_ERROR;
    case HK_InflateResult::INPUT_ENDED:
    case HK_InflateResult::OUTPUT_FULL:
        return Z_BUF_ERROR;
    }
    return Z_STREAM_ERROR;
}

int inflateEnd(z_streamp strm)
{
    if (strm == nullptr) {
        return Z_STREAM_ERROR;
    }
    strm->data_type = 0;
    return Z_OK;
}
}

#endif
