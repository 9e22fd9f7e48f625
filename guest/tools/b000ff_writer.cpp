/*
 * Turns a layout of raw segments into the bytes of a B000FF file, or into a one-line message when
 * the layout is refused. All checks run before the first output byte, so a refusal leaves no
 * partial image. Overlap, launch and span are judged on pointers sorted by address, while the
 * records are written in the order the caller gave.
 */
#include "b000ff_writer.h"

#include <algorithm>
#include <cstdio>

namespace guest {
namespace {

constexpr std::uint8_t kSignature[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};

// Little-endian whatever the host: 0xA0000000 goes out as 00 00 00 A0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t byte_sum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// One past the last byte, in 64 bits: a segment that ends at the very top gives 0x100000000, which
// 32 bits would wrap to 0.
std::uint64_t end_of(const Segment& segment) { return std::uint64_t{segment.address} + segment.bytes.size(); }

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> build_b000ff(const ImageLayout& layout) {
    if (layout.segments.empty()) return std::string("nothing to wrap: no input files");
    // A zero step would keep the record loop below at offset 0 forever.
    if (layout.max_record == 0) return std::string("the record size must be at least 1 byte");

    std::vector<const Segment*> order;
    for (const Segment& segment : layout.segments) {
        if (segment.bytes.empty()) return segment.name + " is empty";
        if (end_of(segment) > 0x100000000ull)
            return segment.name + " at " + hex32(segment.address) + " runs past the end of the address space";
        // A record at address 0 reads as the closing record whenever its length
        // runs past the end of the file, so a loader could mistake it.
        if (segment.address == 0) return segment.name + " cannot be loaded at address 0";
        order.push_back(&segment);
    }
    std::sort(order.begin(), order.end(), [](const Segment* a, const Segment* b) { return a->address < b->address; });
    // Comparing neighbours is enough once sorted. Touching is allowed: two bytes at 0xA0000000 end
    // at 0xA0000002, where the next segment may start.
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (end_of(*order[i - 1]) > order[i]->address)
            return order[i - 1]->name + " and " + order[i]->name + " overlap";
    }

    // An address in a gap between segments is refused even though the image span covers it.
    const bool launch_inside = std::any_of(order.begin(), order.end(), [&](const Segment* segment) {
        return layout.launch >= segment->address && layout.launch < end_of(*segment);
    });
    if (!launch_inside) return "launch address " + hex32(layout.launch) + " is outside every input file";

    const std::uint32_t start = order.front()->address;
    // Without overlaps the last segment has the highest end. The start is at least 1, so the span
    // fits the 32-bit field.
    const std::uint64_t span = end_of(*order.back()) - start;

    std::vector<std::uint8_t> out(std::begin(kSignature), std::end(kSignature));
    put_u32(out, start);
    put_u32(out, static_cast<std::uint32_t>(span));
    for (const Segment& segment : layout.segments) {  // file order follows the command line
        for (std::size_t offset = 0; offset < segment.bytes.size(); offset += layout.max_record) {
            const std::size_t length = std::min<std::size_t>(layout.max_record, segment.bytes.size() - offset);
            const std::uint8_t* data = segment.bytes.data() + offset;
            put_u32(out, segment.address + static_cast<std::uint32_t>(offset));
            put_u32(out, static_cast<std::uint32_t>(length));
            put_u32(out, byte_sum(data, length));
            out.insert(out.end(), data, data + length);
        }
    }
    put_u32(out, 0);
    put_u32(out, layout.launch);
    put_u32(out, 0);
    return out;
}

}  // namespace guest
