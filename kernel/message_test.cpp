/*
 * Checks the message codec in both directions: values are encoded into a stack buffer, the bytes
 * or the length are compared with hand-computed ones, and the same buffer is then decoded into
 * fresh variables. Later tests go through the failure paths, with an allocation made to fail at a
 * chosen field, bodies cut short and messages too long for a 16-bit length. Blocks the decoder
 * allocates belong to the test, which frees them.
 */
#include "kernel/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/kernel_support.h"

namespace {

std::vector<uint8_t> bytes_of(const uint8_t* data, std::size_t size) { return {data, data + size}; }

class Message : public HeapTest {};

TEST_F(Message, EncodesTheFifteenByteExampleAndSizesItFirst)
{
    const uint8_t block[] = {0x61, 0x62, 0x63};
    const std::vector<uint8_t> expected = {0x00, 0x1E, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03,
                                           0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x07};
    // The null buffer only sizes the message: d 2 + q 4 + m 2 + M 3 + q 4 = 15. The M field has no
    // length of its own; it takes 3 from the m before it.
    EXPECT_EQ(message_put(nullptr, "dqmMq", 30, 5, 3, block, 7), 15);

    uint8_t buffer[32];
    // The filler differs from the byte expected after the message, so an overrun into buffer[15]
    // would show.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(message_put(buffer, "dqmMq", 30, 5, 3, block, 7), 15);
    EXPECT_EQ(bytes_of(buffer, 15), expected);
    EXPECT_EQ(buffer[15], 0xEE) << "nothing written past the message";

    block_descriptor* descriptor = heap_descr_new(nullptr, nullptr, 15);
    ASSERT_NE(descriptor, nullptr);
    ASSERT_EQ(message_put_descriptor(descriptor, "dqmMq", 30, 5, 3, block, 7), 15);
    EXPECT_EQ(bytes_of(descriptor->data, 15), expected);
    // Only the recorded size shrinks; the block still has 15 bytes, so data[14] can be read and
    // written here.
    descriptor->size = 14;  // one byte short: refused, nothing past the size written
    descriptor->data[14] = 0xEE;
    EXPECT_EQ(message_put_descriptor(descriptor, "dqmMq", 30, 5, 3, block, 7), 0);
    EXPECT_EQ(descriptor->data[14], 0xEE);
    heap_free(descriptor);
}

TEST_F(Message, EveryLetterRoundTrips)
{
    const uint8_t block1[] = {1, 2, 3, 0, 5};
    const uint8_t block2[] = {9, 8, 7};
    uint8_t buffer[128];
    // The 16-bit letters are passed as int and keep their low bits, so 0x1FF for c becomes 0xFF.
    // Each block letter follows the letter that sets its size: m gives 5 for M, h gives 3 for H.
    uint16_t length = message_put(buffer, "bcdwBlqmMhHs-s", 'x', 0x1FF, 0xABCD, 0, 1,
                                  int32_t(-2), int32_t(0x80000001), 5, block1,
                                  int32_t(0x70000003), block2, "text", "second");
    // 1+1+2+2+2+4+4+2+5+4+3+5+7; '-' takes no value and no bytes
    ASSERT_EQ(length, 42);
    EXPECT_EQ(buffer[1], 0xFF) << "c keeps the low byte";

    char b = 0, c = 0;
    // d, w and flag start with values other than the expected ones. In particular w must decode to
    // 0, which a variable starting at 0 could not tell from a field never written.
    uint16_t d = 1, w = 1, flag = 7, m = 0;
    uint32_t l = 0, q = 0, h = 0;
    // A null pointer variable asks the decoder to allocate, while a non-null one names a block to
    // fill. Leaving such a variable uninitialised would make the decoder write through a stray
    // address.
    uint8_t* got_block1 = nullptr;
    uint8_t into_mine[3] = {};
    uint8_t* got_block2 = into_mine;  // copied into the caller's block
    char* text = nullptr;
    char* second = nullptr;
    ASSERT_EQ(message_get(buffer, "bcdwBlqmMhHs-s", &b, &c, &d, &w, &flag, &l, &q, &m,
                          &got_block1, &h, &got_block2, &text, nullptr, &second),
              0);
    EXPECT_EQ(b, 'x');
    // The cast is needed where char is signed: there 0xFF reads back as -1 and would not equal
    // 0xFF.
    EXPECT_EQ(static_cast<uint8_t>(c), 0xFF);
    EXPECT_EQ(d, 0xABCD);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(m, 5);
    EXPECT_EQ(static_cast<int32_t>(l), -2);
    EXPECT_EQ(q, 0x80000001u);
    EXPECT_EQ(h, 0x70000003u);
    ASSERT_NE(got_block1, nullptr);
    EXPECT_EQ(bytes_of(got_block1, 5), bytes_of(block1, 5));
    EXPECT_EQ(got_block2, into_mine);
    EXPECT_EQ(bytes_of(into_mine, 3), bytes_of(block2, 3)) << "h's low 16 bits are the size";
    EXPECT_STREQ(text, "text");
    EXPECT_STREQ(second, "second") << "the skipped letter took one destination";
    // got_block2 is left out because it points to the stack array into_mine, not to a tracked
    // block.
    heap_free(got_block1);
    heap_free(text);
    heap_free(second);
}

TEST_F(Message, NullTextsBlocksAndDestinations)
{
    uint8_t buffer[16];
    // a null text is one zero byte; a null block after m puts nothing although m holds 4
    ASSERT_EQ(message_put(buffer, "smMd", nullptr, 4, nullptr, 0x1234), 5);
    EXPECT_EQ(bytes_of(buffer, 5), (std::vector<uint8_t>{0x00, 0x00, 0x04, 0x12, 0x34}));

    char* text = nullptr;
    // Encoded again with m = 0 before decoding. In the first message m says 4 but no block bytes
    // follow, so a decoder would take the two bytes of d and two more past the end as the block.
    ASSERT_EQ(message_put(buffer, "smMd", nullptr, 0, nullptr, 0x1234), 5);
    uint16_t size = 9, after = 0;
    uint8_t* block = nullptr;
    ASSERT_EQ(message_get(buffer, "smMd", &text, &size, &block, &after), 0);
    EXPECT_STREQ(text, "") << "a null text decodes as an empty text";
    EXPECT_EQ(size, 0);
    EXPECT_EQ(block, nullptr) << "an empty block allocates nothing";
    EXPECT_EQ(after, 0x1234);
    heap_free(text);

    // null destinations skip fields but still step over them
    const uint8_t data[] = {0xAA, 0xBB};
    // 4 for "abc" and its zero, 2 for m, 2 for the block, 2 for d: 10 bytes.
    ASSERT_EQ(message_put(buffer, "smMd", "abc", 2, data, 77), 10);
    after = 0;
    // The size in m must still be read although its destination is null; otherwise the M field
    // could not be stepped over and d would be read from the wrong place.
    ASSERT_EQ(message_get(buffer, "smMd", nullptr, nullptr, nullptr, &after), 0);
    EXPECT_EQ(after, 77);
}

TEST_F(Message, FailedAllocationMidwayFreesWhatTheDecodeAllocated)
{
    const uint8_t data[] = {1, 2, 3};
    uint8_t buffer[64];
    ASSERT_GT(message_put(buffer, "ssmMsd", "first", "second", 3, data, "third", 99), 0);
    // fail_at counts the allocations that succeed first. The format needs four (two texts, the
    // block, a text), so 0 to 3 each hit a different field and 4 lets the decode finish.
    for (uint32_t fail_at = 0; fail_at <= 4; ++fail_at) {
        SCOPED_TRACE(fail_at);
        char* first = nullptr;
        char* second = nullptr;
        uint8_t* block = nullptr;
        char* third = nullptr;
        uint16_t size = 0, last = 0;
        uint32_t before = heap_bytes_in_use();
        heap_fail_once(fail_at);
        int result = message_get(buffer, "ssmMsd", &first, &second, &size, &block, &third, &last);
        // Disarmed before anything else runs: with fail_at 4 the decode never reaches the failure,
        // and it would otherwise hit some later allocation.
        heap_fail_clear();
        if (fail_at == 4) {  // four allocations: a fifth would be the first to fail
            EXPECT_EQ(result, 0);
            EXPECT_EQ(last, 99);
            heap_free(first);
            heap_free(second);
            heap_free(block);
            heap_free(third);
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(heap_bytes_in_use(), before) << "texts allocated before the failure are gone";
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(third, nullptr);
        EXPECT_EQ(last, 0) << "the decode stopped at the failing field";
    }
}

TEST_F(Message, SizedDecodeRefusesShortBodies)
{
    uint8_t buffer[32];
    uint16_t length = message_put(buffer, "qsmM", 5, "name", 3, "xyz");
    ASSERT_EQ(length, 4 + 5 + 2 + 3);
    uint32_t q = 0;
    char* name = nullptr;
    uint16_t size = 0;
    uint8_t* block = nullptr;
    EXPECT_EQ(message_get_sized(buffer, length, "qsmM", &q, &name, &size, &block), 0);
    EXPECT_STREQ(name, "name");
    heap_free(name);
    heap_free(block);
    // The fields end at bytes 4, 9, 11 and 14. So 0 and 3 cut the integer, 6 leaves the text
    // without its zero, 9 and 10 cut m, and 13 leaves two of the block's three bytes. From 9 on
    // the text itself is complete, yet its pointer must still come back null.
    for (uint16_t cut : {0, 3, 6, 9, 10, 13}) {
        SCOPED_TRACE(cut);
        // Both must be null again: after the full decode above they hold addresses already freed,
        // and the decoder would take them for the caller's blocks.
        name = nullptr;
        block = nullptr;
        EXPECT_EQ(message_get_sized(buffer, cut, "qsmM", &q, &name, &size, &block), -2);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(block, nullptr);
    }
}

TEST_F(Message, OverlongMessagesAreRefused)
{
    // Each text takes 40000 bytes with its zero. Two make 80000, which would wrap to 14464 in 16
    // bits, so 0 shows that the total is checked before it is narrowed. One alone fits, though it
    // is above the signed 16-bit maximum.
    std::vector<char> big(40000, 'a');
    big.back() = 0;
    EXPECT_EQ(message_put(nullptr, "ss", big.data(), big.data()), 0);
    EXPECT_EQ(message_put(nullptr, "s", big.data()), 40000);
}

}  // namespace
