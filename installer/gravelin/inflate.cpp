/*
 * Inflates a zlib stream held in memory in steps of at most 64 KiB and accepts it only if it ends
 * at exactly the stated size. InflateStream pairs inflateInit with inflateEnd whichever way the
 * function returns.
 */
#include "gravelin/inflate.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace gravelin {

namespace {

constexpr std::size_t output_step = 64 * 1024;

struct InflateStream {
    z_stream stream{};
    bool ready = false;
    InflateStream() { ready = inflateInit(&stream) == Z_OK; }
    ~InflateStream() {
        if (ready) inflateEnd(&stream);
    }
};

}  // namespace

bool inflate_exact(const std::vector<u8>& compressed, u32 expected_size, std::vector<u8>& out) {
    out.clear();
    if (compressed.size() > UINT_MAX) return false;
    InflateStream z;
    if (!z.ready) return false;
    z.stream.next_in = const_cast<Bytef*>(compressed.data());
    z.stream.avail_in = static_cast<uInt>(compressed.size());
    // One byte of room past the stated size shows a stream that would inflate further.
    const u64 limit = static_cast<u64>(expected_size) + 1;
    for (;;) {
        std::size_t produced = out.size();
        // With expected_size 65536 the limit is 65537, so the steps are 65536 bytes and then 1. A
        // correct stream ends without using that last byte; one that uses it is refused.
        std::size_t room = static_cast<std::size_t>(std::min<u64>(output_step, limit - produced));
        if (room == 0) return false;
        out.resize(produced + room);
        z.stream.next_out = out.data() + produced;
        z.stream.avail_out = static_cast<uInt>(room);
        int result = inflate(&z.stream, Z_NO_FLUSH);
        out.resize(produced + room - z.stream.avail_out);
        if (result == Z_STREAM_END) return out.size() == expected_size;
        if (result != Z_OK) return false;  // damaged stream, or input ended early
        // No output and no input left means another round could not get further, so the loop must
        // end here.
        if (out.size() == produced && z.stream.avail_in == 0) return false;
    }
}

}  // namespace gravelin
