// The code writer's labels: every jump to a label reaches it once it is bound, and code with a
// jump to a label never bound, a label bound twice, or more bytes than its room is never taken
// as complete.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "arm/x64.h"

namespace arm::x64 {
namespace {

i32 rel32_at(const u8* at) {
    i32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

TEST(CodeWriter, JumpsReachTheirLabelsForwardAndBackward) {
    std::array<u8, 64> code{};
    Writer w(code.data(), code.data() + code.size());
    Label ahead, behind;
    w.bind(behind);                  // offset 0
    w.jump(ahead);                   // E9 rel32 at 1, ends at 5
    w.jump(Jump::not_equal, ahead);  // 0F 85 rel32 at 7, ends at 11
    w.ret();                         // 11
    w.bind(ahead);                   // 12
    w.jump(Jump::equal, behind);     // 0F 84 rel32 at 14, ends at 18
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(code[0], 0xE9);
    EXPECT_EQ(rel32_at(&code[1]), 12 - 5);
    EXPECT_EQ(code[5], 0x0F);
    EXPECT_EQ(code[6], 0x85);
    EXPECT_EQ(rel32_at(&code[7]), 12 - 11);
    EXPECT_EQ(code[13], 0x84);
    EXPECT_EQ(rel32_at(&code[14]), 0 - 18);
    EXPECT_EQ(ahead.target(), code.data() + 12);
}

TEST(CodeWriter, IncompleteCodeIsNeverComplete) {
    struct Case {
        const char* name;
        void (*write)(Writer&);
    };
    const Case cases[] = {
        {"a jump to a label never bound",
         [](Writer& w) {
             Label never;
             w.jump(never);
         }},
        {"a label bound twice",
         [](Writer& w) {
             Label twice;
             w.jump(twice);
             w.bind(twice);
             w.bind(twice);
         }},
        {"more bytes than the room",
         [](Writer& w) {
             for (int i = 0; i < 8; ++i) w.mov_imm32(rax, 0);
         }},
    };
    for (const Case& c : cases) {
        std::array<u8, 32> code{};
        Writer w(code.data(), code.data() + code.size());
        c.write(w);
        EXPECT_FALSE(w.complete()) << c.name;
    }
    std::array<u8, 32> code{};
    Writer bound(code.data(), code.data() + code.size());
    Label later;
    bound.jump(later);
    bound.bind(later);
    EXPECT_TRUE(bound.complete()) << "the same jump, bound";
}

}  // namespace
}  // namespace arm::x64
