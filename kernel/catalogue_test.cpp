/*
 * Checks the message encoders, decoders and senders against a heap whose allocations can be made
 * to fail. A put function turns a record into one heap block and returns its length; the matching
 * get function rebuilds a separate record from that block, which the matching free function
 * releases. The send functions go further and post the encoded message to a queue, where the tests
 * take the event off and read its body field by field. The plain fixture needs just the heap,
 * while the derived one also starts the kernel and makes an agent with a queue.
 */
#include "kernel/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/kernel_support.h"

namespace {

class Catalogue : public HeapTest {};

TEST_F(Catalogue, PutLaysOutTheFieldsInFormatOrder)
{
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    uint8_t* block = nullptr;
    // 15 is 2 + 4 + 2 + 3 + 4: timeout, socket, data size, the data bytes, tag. Numbers go high
    // byte first, so 30 becomes 00 1E.
    ASSERT_EQ(put_sock_write_request({30, 5, 3, abc, 7}, &block), 15);
    const std::vector<uint8_t> expected = {0x00, 0x1E, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03,
                                           0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x07};
    EXPECT_EQ(std::vector<uint8_t>(block, block + 15), expected);
    heap_free(block);

    // one allocation of exactly the message's size; none left when it fails
    uint32_t before = heap_bytes_in_use();
    // The text takes 6 bytes because its terminating zero travels with it; the three numbers take
    // 4 each, giving 18.
    ASSERT_EQ(put_tran_slice_request({9, "a.txt", 10, 20}, &block), 4 + 6 + 4 + 4);
    EXPECT_EQ(heap_bytes_in_use(), before + 18);
    heap_free(block);
    heap_fail_once(0);
    // Starts from a non-null pointer, so the null check below proves that the failed put cleared
    // it.
    block = reinterpret_cast<uint8_t*>(&before);
    EXPECT_EQ(put_tran_slice_request({9, "a.txt", 10, 20}, &block), 0);
    EXPECT_EQ(block, nullptr);
}

TEST_F(Catalogue, ReceivedRecordsRoundTrip)
{
    uint8_t* block = nullptr;
    uint16_t length = put_wsx_install({"", "/Admin", "ovadmin"}, &block);
    wsx_install* install = get_wsx_install(block, length);
    // The block goes before the record is looked at, so the record must hold its own copies of the
    // texts. The cases below keep this order.
    heap_free(block);
    ASSERT_NE(install, nullptr);
    EXPECT_STREQ(install->host, "");
    EXPECT_STREQ(install->path, "/Admin");
    EXPECT_STREQ(install->agent, "ovadmin");
    free_wsx_install(install);

    length = put_wsx_cancel({"www.example.com", nullptr}, &block);
    wsx_cancel* cancel = get_wsx_cancel(block, length);
    heap_free(block);
    ASSERT_NE(cancel, nullptr);
    EXPECT_STREQ(cancel->host, "www.example.com");
    EXPECT_STREQ(cancel->path, "") << "a null text arrives as an empty one";
    free_wsx_cancel(cancel);

    // A negative socket shows that the sign survives the trip through the message.
    length = put_ssl_accept({-12, "fred", "cipher", 128}, &block);
    ssl_accept* accept = get_ssl_accept(block, length);
    heap_free(block);
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->socket, -12);
    EXPECT_STREQ(accept->user, "fred");
    EXPECT_STREQ(accept->extra_text, "cipher");
    EXPECT_EQ(accept->extra_value, 128);
    free_ssl_accept(accept);

    // The zero and 0xFF bytes show that the data is carried by its size and not as text.
    const uint8_t data[] = {0, 1, 2, 0xFF};
    length = put_ssl_read_reply({4, data}, &block);
    ssl_read_reply* reply = get_ssl_read_reply(block, length);
    heap_free(block);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->size, 4);
    EXPECT_EQ(std::memcmp(reply->data, data, 4), 0);
    free_ssl_read_reply(reply);
    free_ssl_read_reply(nullptr);
}

TEST_F(Catalogue, GetFailsWholeWhenMemoryOrBodyIsShort)
{
    uint8_t* block = nullptr;
    uint16_t length = put_wsx_install({"host", "path", "agent"}, &block);
    ASSERT_EQ(length, 5 + 5 + 6);
    // Failing allocation n lets the n before it succeed, so each pass stops the decoder one step
    // later and leaves it more to release.
    for (uint32_t n = 0; n < 4; ++n) {  // the record, then three texts
        SCOPED_TRACE(n);
        heap_fail_once(n);
        EXPECT_EQ(get_wsx_install(block, length), nullptr);
    }
    heap_fail_clear();
    // The whole body is 16 bytes. A cut at 4 loses the first text's terminator, 5 ends right after
    // it, and 15 lacks just the final terminator.
    for (uint16_t cut : {0, 4, 5, 15}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(get_wsx_install(block, cut), nullptr);
    }
    heap_free(block);
}

class CatalogueSend : public Catalogue {
protected:
    void SetUp() override
    {
        Catalogue::SetUp();
        ASSERT_EQ(kernel_init(), 0);
        agent = agent_new("arktest");
        ASSERT_NE(agent, nullptr);
        queue = queue_new(agent, 0);
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse, ending the kernel before the heap fixture. The agent and queue
        // are not released separately.
        kernel_term();
        Catalogue::TearDown();
    }
    Agent* agent = nullptr;
    EventQueue* queue = nullptr;
};

TEST_F(CatalogueSend, SendersPostUnderTheirEventNames)
{
    QueueId reply{0, 77};
    ASSERT_EQ(send_sock_read_request(queue->id, reply, nullptr, nullptr, nullptr, 0,
                                     {30, 5, 512, 1, 0xCAFEF00D}),
              0);
    ASSERT_EQ(send_xlog_record(queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                               {"1.2.3.4", "5.6.7.8", "-", "HTTP", "GET / HTTP/1.0", "GET", "200",
                                100, 2000, 30, "", "agent", "/x", "host"}),
              0);

    // Events come off in the order they were sent: the read request first, then the log record.
    Event* event = event_take(queue, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->name, "READ");
    EXPECT_EQ(event->reply_to.number, 77);
    uint16_t timeout = 0, max_size = 0, min_size = 0;
    uint32_t socket = 0, tag = 0;
    // In the format, d fills a 16-bit variable and q a 32-bit one, in the order the record lists
    // its fields.
    ASSERT_EQ(message_get(event->body, "dqddq", &timeout, &socket, &max_size, &min_size, &tag), 0);
    EXPECT_EQ(timeout, 30);
    EXPECT_EQ(socket, 5u);
    EXPECT_EQ(max_size, 512);
    EXPECT_EQ(min_size, 1);
    EXPECT_EQ(tag, 0xCAFEF00Du);
    event_free(event);

    event = event_take(queue, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->name, "LOG");
    char* status = nullptr;
    char* host = nullptr;
    uint32_t bytes = 0;
    // A null target skips its field. Status is the 7th of the 14 fields, bytes the 8th and host
    // the last; the two texts come back as heap blocks that the test must free.
    ASSERT_EQ(message_get(event->body, "sssssssqqqssss", nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, &status, &bytes, nullptr, nullptr, nullptr, nullptr,
                          nullptr, &host),
              0);
    EXPECT_STREQ(status, "200");
    EXPECT_EQ(bytes, 100u);
    EXPECT_STREQ(host, "host");
    heap_free(status);
    heap_free(host);
    event_free(event);
}

TEST_F(CatalogueSend, FailedPutSendsNothing)
{
    // 5000 data bytes make the message too large for the stack, so its block is the first
    // allocation and the one that fails.
    std::vector<uint8_t> data(5000, 'd');
    heap_fail_once(0);  // the message block of a large message
    EXPECT_EQ(send_sock_write_request(queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0,
                                      {0, 3, 5000, data.data(), 1}),
              -1);
    EXPECT_EQ(queue->event_count, 0);
    heap_fail_once(0);  // a small message is encoded on the stack: the event's block fails
    EXPECT_EQ(send_sock_flush_request(queue->id, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, {3}), -1);
    EXPECT_EQ(queue->event_count, 0);
    EXPECT_EQ(send_sock_flush_request(QueueId{0, 999}, NULL_QUEUE_ID, nullptr, nullptr, nullptr, 0, {3}),
              -1) << "no such queue";
}

}  // namespace
