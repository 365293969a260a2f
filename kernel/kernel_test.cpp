// The kernel's records: registry by name, declaration failures, events and their
// replies, threads and queues, termination, and every allocation failing in turn.
#include "kernel/kernel.h"
#include "kernel/message.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/kernel_support.h"
#include "util/memory.h"

namespace {

// thread_new refuses an agent without an initialiser (code 16), so the test agents get this one.
// No test here steps the kernel while a thread is alive, so it is stored but never run.
void start_nothing(Thread*) {}

// Each test gets a kernel of its own, so queue numbers, thread ids and the lost-event count can be
// checked as exact values.
class KernelTest : public ::testing::Test {
protected:
    // The heap is marked before kernel_init, so the registry and whatever else the kernel
    // allocates must also be given back by kernel_term.
    void SetUp() override {
        heap_.mark();
        ASSERT_EQ(kernel_init(), 0);
    }
    // A failed ASSERT leaves a test early, perhaps with allocation failures or a fixed clock still
    // switched on. Both are cleared first, so that neither reaches the next test. The heap is
    // compared last, because agents and registry are freed only by kernel_term.
    void TearDown() override {
        heap_fail_clear();
        kernel_set_now(0);
        EXPECT_EQ(kernel_term(), 0);
        heap_.expect_back();
    }
    // An agent whose threads can start.
    Agent* worker(const char* name, uint16_t context_size = 0) {
        // Null when agent_new failed; its code is then still in kernel_error for the caller to
        // look at.
        Agent* agent = agent_new(name);
        if (agent) {
            agent->initialiser = start_nothing;
            agent->context_size = context_size;
        }
        return agent;
    }
    HeapMark heap_;
};

// A plain TEST, because the fixture would start the kernel. It relies on the kernel being down,
// whatever tests ran before it.
TEST(KernelUninitialised, EveryOperationFailsWithCode10) {
    ASSERT_EQ(kernel_term(), 0);  // not initialised: nothing to do
    struct Case {
        const char* what;
        bool failed;
    };
    // The calls are made here, in order, while the array is built; the loop below only reads the
    // results. method_new gets a null agent, so it has to notice that the kernel is down before it
    // touches the agent.
    const Case cases[] = {
        {"agent_new", agent_new("arkx") == nullptr},
        {"agent_find", agent_find("arkx") == nullptr},
        {"method_new", method_new(nullptr, "X", 1, 0) == nullptr},
        {"queue_find", queue_find(QueueId{0, 1}) == nullptr},
        {"event_post", event_post(QueueId{0, 1}, NULL_QUEUE_ID, "X", nullptr, 0, nullptr, nullptr, nullptr, 0) == -1},
        {"thread_new", thread_new("arkx", "") == nullptr},
        {"thread_find", thread_find("arkx", "") == nullptr},
        {"register_term_handler", register_term_handler(+[] {}) == -1},
        {"kernel_step", kernel_step() == 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.failed);
    }
    // Checked once after all the calls, so this does not show which of them set the code.
    EXPECT_EQ(kernel_error, KERNEL_NOT_INITIALISED);
    EXPECT_STREQ(kernel_error_text(KERNEL_NOT_INITIALISED), "ARK API not initialised");
}

TEST(KernelErrors, TextsAreIndexedByCode) {
    EXPECT_STREQ(kernel_error_text(0), "No errors");
    EXPECT_STREQ(kernel_error_text(6), "Event queue not defined");
    EXPECT_STREQ(kernel_error_text(11), "Not enough heap memory left");
    EXPECT_STREQ(kernel_error_text(18), "Too many threads");
    // The table holds codes 0 to 18. 19 (KERNEL_ERROR_COUNT) and -1 are its nearest neighbours on
    // either side, and both must give an empty text, not a null pointer.
    EXPECT_STREQ(kernel_error_text(19), "");
    EXPECT_STREQ(kernel_error_text(-1), "");
}

// A thread's context shares the thread's block: it starts zeroed, holds the agent's whole
// context size, and writing all of it leaves the record and other threads' contexts alone.
TEST_F(KernelTest, ContextsAreZeroedWholeAndApart) {
    // The elements are spelled as uint16_t because the list needs one common type and thread
    // contexts are sized with it.
    for (uint16_t size : {uint16_t{1}, uint16_t{648}, uint16_t{5000}}) {
        SCOPED_TRACE(size);
        // The context size belongs to the agent and an agent's name cannot be declared twice, so
        // every size gets its own agent: arkctx1, arkctx648, arkctx5000.
        std::string name = "arkctx" + std::to_string(size);
        ASSERT_NE(worker(name.c_str(), size), nullptr);
        Thread* a = thread_new(name.c_str(), "");
        Thread* b = thread_new(name.c_str(), "");
        ASSERT_TRUE(a && b);
        for (Thread* t : {a, b}) {
            auto* bytes = static_cast<unsigned char*>(t->context);
            ASSERT_NE(bytes, nullptr);
            // The context follows other data in the thread's block, yet agents lay their own
            // structures over it, so it must start at an address fit for a value of any standard
            // type.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % alignof(std::max_align_t), 0u);
            for (uint16_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
        }
        // Copied before the contexts are filled, so that a write running into the record or its
        // queue shows up as a changed id.
        QueueId queue_a = a->queue->id;
        std::memset(a->context, 0xA1, size);
        std::memset(b->context, 0xB2, size);
        // a was filled before b. If the two contexts overlapped here, the last byte of a would now
        // read 0xB2.
        EXPECT_EQ(static_cast<unsigned char*>(a->context)[size - 1], 0xA1);
        EXPECT_EQ(a->queue->id, queue_a);
        EXPECT_EQ(a->current_event, nullptr);
        EXPECT_STREQ(a->name, "");
        EXPECT_EQ(thread_free(a, true), 0);
        EXPECT_EQ(thread_free(b, true), 0);
    }
}

// The same Agent pointer must come back: a second init that built a new registry would lose the
// agents already declared.
TEST_F(KernelTest, SecondInitDoesNothing) {
    Agent* agent = agent_new("arkone");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(kernel_init(), 0);
    EXPECT_EQ(agent_find("arkone"), agent);
}

TEST_F(KernelTest, NamesIgnoreLetterCaseAndRepeatsFail) {
    Agent* agent = agent_new("ArkTest");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->priority, 100);
    // The name is kept as it was written; only the comparison ignores the case of letters.
    EXPECT_STREQ(agent->name, "ArkTest");
    EXPECT_EQ(agent_find("arktest"), agent);
    EXPECT_EQ(agent_find("ARKTEST"), agent);
    EXPECT_EQ(agent_new("arkTEST"), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_AGENT_DECLARED);
    EXPECT_EQ(agent_find("arkother"), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_NO_AGENT);

    Method* method = method_new(agent, "Sock_Read_OK", 7, 0);
    ASSERT_NE(method, nullptr);
    // 0 was given and is stored as 100. The 255 given further down is stored as it is.
    EXPECT_EQ(method->priority, 100);
    EXPECT_EQ(method->event_number, 7);
    EXPECT_EQ(method->agent, agent);
    EXPECT_EQ(method_find(agent, "SOCK_READ_OK"), method);
    // The event number and priority differ from the first declaration, which makes no difference:
    // the name alone decides whether a method is a repeat.
    EXPECT_EQ(method_new(agent, "sock_read_ok", 8, 50), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_METHOD_DECLARED);
    EXPECT_EQ(method_find(agent, "SOCK_WRITE_OK"), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_UNKNOWN_METHOD);
    // The same method name belongs to each agent separately.
    Agent* other = agent_new("arkother");
    ASSERT_NE(other, nullptr);
    Method* shutdown = method_new(other, "SOCK_READ_OK", 1, 255);
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(shutdown->priority, 255);
    // Both agents now have a method of this name, so the lookup must go by agent and name
    // together. Freeing one below must likewise leave the other findable.
    EXPECT_EQ(method_find(agent, "sock_read_ok"), method);
    EXPECT_EQ(method_free(method), 0);
    EXPECT_EQ(method_find(agent, "sock_read_ok"), nullptr);
    EXPECT_EQ(method_find(other, "sock_read_ok"), shutdown);
}

// One case for each reason thread_new can refuse, apart from short memory and a kernel that is
// down, which have tests of their own.
TEST_F(KernelTest, ThreadDeclarationFailures) {
    Agent* agent = worker("arkwork", 16);
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(agent_new("arkbare"), nullptr);  // no initialiser

    struct Case {
        const char* agent;
        const char* thread;
        int16_t code;
    };
    // Must exist before the cases run, since two of them try to declare it again in other letter
    // cases.
    Thread* main_thread = thread_new("arkwork", "Main");
    ASSERT_NE(main_thread, nullptr);
    const Case cases[] = {
        {"arknone", "", KERNEL_NO_AGENT},
        {"arkbare", "", KERNEL_AGENT_NOT_READY},
        {"arkwork", "main", KERNEL_THREAD_DECLARED},
        {"ARKWORK", "MAIN", KERNEL_THREAD_DECLARED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + "/" + c.thread);
        // Cleared for each case, so that a code left by the case before cannot pass for this
        // one's.
        kernel_error = 0;
        EXPECT_EQ(thread_new(c.agent, c.thread), nullptr);
        EXPECT_EQ(kernel_error, c.code);
    }
    // Until here the limit was 0, which means none. With "Main" alive the unnamed thread is the
    // second and still fits. "third" is a new name, so only the limit can refuse it.
    agent->max_threads = 2;
    ASSERT_NE(thread_new("arkwork", nullptr), nullptr);
    EXPECT_EQ(thread_new("arkwork", "third"), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_TOO_MANY_THREADS);
    // The refused thread must show in neither figure.
    EXPECT_EQ(agent->thread_count, 2);
    EXPECT_EQ(agent->thread_peak, 2);
    EXPECT_EQ(thread_find("arkwork", "nobody"), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_NO_THREAD);
}

TEST_F(KernelTest, ThreadsGetQueuesIdsAndContexts) {
    Agent* agent = worker("arkwork", 24);
    ASSERT_NE(agent, nullptr);
    // Set before the threads are made, because thread_new copies the flag into each new thread.
    agent->animate = 1;
    Thread* first = thread_new("arkwork", "");
    Thread* second = thread_new("arkwork", nullptr);
    Thread* named = thread_new("arkwork", "Log");
    ASSERT_TRUE(first && second && named);
    EXPECT_STREQ(second->name, "");
    // Thread ids count from 0 within the agent, while queue numbers count from 1 across the whole
    // kernel. Each thread_new makes one queue, so three threads give ids 0 to 2 and queues 1 to 3.
    EXPECT_EQ(first->id, 0);
    EXPECT_EQ(second->id, 1);
    EXPECT_EQ(named->id, 2);
    EXPECT_EQ(first->queue->id.number, 1);
    EXPECT_EQ(second->queue->id.number, 2);
    EXPECT_EQ(named->queue->id.number, 3);
    EXPECT_NE(first->context, nullptr);
    EXPECT_EQ(first->animate, 1);
    EXPECT_EQ(first->state, -1);
    EXPECT_EQ(first->sched_state, THREAD_ACTIVE);
    // A new thread goes straight onto the active list, which counts as one activation each,
    // although none of the three has run.
    EXPECT_EQ(agent->activation_count, 3u);
    // The newest unnamed thread is the one found; after it ends, the older one.
    EXPECT_EQ(thread_find("ARKWORK", ""), second);
    EXPECT_EQ(thread_find("arkwork", "LOG"), named);
    EXPECT_EQ(queue_find(first->queue->id), first->queue);
    // Copied first, because thread_free with drop_queue also frees the queue that holds the id.
    QueueId gone = second->queue->id;
    EXPECT_EQ(thread_free(second, true), 0);
    EXPECT_EQ(queue_find(gone), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_NO_QUEUE);
    EXPECT_EQ(thread_find("arkwork", ""), first);
    // The count follows the living threads down to 2; the peak keeps the 3 reached before.
    EXPECT_EQ(agent->thread_count, 2);
    EXPECT_EQ(agent->thread_peak, 3);
    // A thread freed without its queue leaves the queue (and its events) in place.
    QueueId kept = first->queue->id;
    ASSERT_EQ(event_post(kept, NULL_QUEUE_ID, "ping", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(thread_free(first, false), 0);
    ASSERT_NE(queue_find(kept), nullptr);
    EXPECT_EQ(queued_names(queue_find(kept)), std::vector<std::string>{"PING"});
    // Queue numbers are never reused.
    Thread* later = thread_new("arkwork", "");
    ASSERT_NE(later, nullptr);
    // Number 2 was freed above but is not given out again. Others may still hold the old id as a
    // reply address, and their events must not land in a stranger's queue.
    EXPECT_EQ(later->queue->id.number, 4);
}

TEST_F(KernelTest, PostingStoresOneUpperCasedEvent) {
    Agent* agent = worker("arkwork");
    ASSERT_NE(agent, nullptr);
    Thread* target = thread_new("arkwork", "target");
    Thread* sender = thread_new("arkwork", "sender");
    ASSERT_TRUE(target && sender);
    EventQueue* q = target->queue;
    const char body[] = "hello";
    // Read just before the post, so the difference below covers the event alone: record, name,
    // body and the three reply names.
    uint32_t allocations = heap_alloc_count();
    kernel_set_now(1000);
    ASSERT_EQ(event_post(q->id, sender->queue->id, "Sock_Read", body, sizeof body, "took", "refused", "lapsed", 30), 0);
    EXPECT_EQ(heap_alloc_count(), allocations + 1);  // one block for everything
    Event* e = event_next(q, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "SOCK_READ");
    EXPECT_EQ(e->queue, q);
    // sizeof counts the closing zero, so the body is 6 bytes for "hello". The kernel stores bytes
    // and adds no zero of its own.
    EXPECT_EQ(e->body_size, sizeof body);
    EXPECT_EQ(std::memcmp(e->body, body, sizeof body), 0);
    EXPECT_STREQ(e->take_reply, "TOOK");
    EXPECT_STREQ(e->refuse_reply, "REFUSED");
    EXPECT_STREQ(e->lapse_reply, "LAPSED");
    // The clock was fixed at 1000 and the time-out is 30 seconds, giving 1030. Without
    // kernel_set_now the sum would depend on the moment of the run.
    EXPECT_EQ(e->expiry, 1030);
    // Priority and event number are filled in only when the scheduler looks at the event, and the
    // kernel has not been stepped.
    EXPECT_EQ(e->priority, 0);
    EXPECT_EQ(q->has_timeouts, 1);
    EXPECT_EQ(q->event_count, 1);
    EXPECT_TRUE(e->reply_to == sender->queue->id);

    // Without a reply-to the reply names are dropped; a null body has size 0.
    ASSERT_EQ(event_post(q->id, NULL_QUEUE_ID, "plain", nullptr, 5, "took", "refused", "lapsed", 0), 0);
    Event* plain = event_next(q, e);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->body, nullptr);
    EXPECT_EQ(plain->body_size, 0);
    EXPECT_EQ(plain->take_reply, nullptr);
    EXPECT_EQ(plain->refuse_reply, nullptr);
    EXPECT_EQ(plain->lapse_reply, nullptr);
    EXPECT_EQ(plain->expiry, 0);
    // Reaching the end sets KERNEL_QUEUE_EMPTY although two events are queued. After event_next
    // the code means that no further event follows.
    EXPECT_EQ(event_next(q, plain), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_QUEUE_EMPTY);
}

TEST_F(KernelTest, PostingFailuresAndNoOps) {
    Agent* agent = worker("arkwork");
    ASSERT_NE(agent, nullptr);
    Thread* t = thread_new("arkwork", "");
    ASSERT_NE(t, nullptr);
    // No thread is attached to this queue, so it serves purely as a mailbox with room for two
    // events.
    EventQueue* small = queue_new(agent, 2);
    ASSERT_NE(small, nullptr);

    // A null destination counts as success, so a reply can be sent without first asking whether
    // the requester gave an address.
    EXPECT_EQ(event_post(NULL_QUEUE_ID, t->queue->id, "X", "a", 1, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(event_post(QueueId{0, 999}, NULL_QUEUE_ID, "X", nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(kernel_error, KERNEL_NO_QUEUE);
    EXPECT_EQ(event_post(small->id, NULL_QUEUE_ID, "A", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(event_post(small->id, NULL_QUEUE_ID, "B", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(event_post(small->id, NULL_QUEUE_ID, "C", nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(kernel_error, KERNEL_QUEUE_FULL);
    // An event is one heap block: its body can be up to event_body_max of its name (and
    // reply names), and not one byte more.
    static uint8_t big[0xFFFF];
    // 65535 is the largest size the parameter can express. The record and the name no longer fit
    // beside it in one heap block, which is reported as short memory.
    EXPECT_EQ(event_post(t->queue->id, NULL_QUEUE_ID, "BIG", big, sizeof big, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(kernel_error, KERNEL_NO_MEMORY);
    // For "BIG" this is HEAP_BLOCK_MAX less the record and 4 bytes of name with its zero. It has
    // to stay below 65535: otherwise the `most + 1` below would wrap to 0 and the post would
    // succeed.
    auto most = static_cast<uint16_t>(event_body_max("BIG"));
    EXPECT_EQ(event_post(t->queue->id, NULL_QUEUE_ID, "BIG", big, most + 1, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(t->queue->event_count, 0);
    EXPECT_EQ(event_post(t->queue->id, NULL_QUEUE_ID, "BIG", big, most, nullptr, nullptr, nullptr, 0), 0);
    // Each sizeof counts the closing zero, so the two reply names take 6 bytes from the body. They
    // count only because a reply-to is given; without one the names are dropped.
    auto with_replies = static_cast<uint16_t>(event_body_max("BIG", sizeof "OK" + sizeof "NO"));
    EXPECT_EQ(event_post(t->queue->id, small->id, "BIG", big, with_replies + 1, "ok", "no", nullptr, 0), -1);
    EXPECT_EQ(event_post(t->queue->id, small->id, "BIG", big, with_replies, "ok", "no", nullptr, 0), 0);
    EXPECT_EQ(t->queue->event_count, 2);
    while (t->queue->event_count) ASSERT_EQ(event_drop(t->queue, nullptr), 0);
    EXPECT_EQ(queued_names(small), (std::vector<std::string>{"A", "B"}));
}

// A message is encoded straight into the event that carries it: the same bytes as
// message_put, queued behind what was there, with its reply-to. Every way it can fail
// leaves nothing queued and nothing allocated, and is handled as a lost event.
TEST_F(KernelTest, MessagesAreEncodedIntoTheirEvent) {
    Agent* agent = worker("arkwork");
    ASSERT_NE(agent, nullptr);
    EventQueue* oper = queue_new(agent, 0);
    // The limit of 2 is used twice: FIRST and WRITE fill the queue here, and the full-queue
    // failure at the end needs it again.
    EventQueue* to = queue_new(agent, 2);
    EventQueue* from = queue_new(agent, 0);
    ASSERT_TRUE(oper && to && from);
    set_operator_queue(oper->id);
    ASSERT_EQ(event_post(to->id, NULL_QUEUE_ID, "FIRST", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);

    const char block[] = "block bytes";
    // In "mM" the length 5 comes first and the pointer second, so five bytes of block are sent; 11
    // and "text" belong to the q and s after them.
    ASSERT_EQ(message_send(to->id, from->id, "Write", "dqmMqs", 7, 9, 5, block, 11, "text"), 0);
    uint8_t expected[64];
    // Encoded a second time into a plain buffer with the same format and arguments. The event's
    // body must match it byte for byte.
    uint16_t length = message_put(expected, "dqmMqs", 7, 9, 5, block, 11, "text");
    EXPECT_EQ(queued_names(to), (std::vector<std::string>{"FIRST", "WRITE"}));
    // The inner call gives the oldest event, FIRST; the outer one gives the event after it, which
    // is the message.
    Event* sent = event_next(to, event_next(to, nullptr));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->reply_to, from->id);
    ASSERT_EQ(sent->body_size, length);
    EXPECT_EQ(std::memcmp(sent->body, expected, length), 0);
    EXPECT_EQ(message_send(NULL_QUEUE_ID, from->id, "X", "q", 1), 0) << "a null queue is no failure";

    static uint8_t big[MESSAGE_MAX];
    struct Case {
        const char* what;
        QueueId to;
        bool fail_memory;
        int16_t code;
        uint32_t lost;  // counted by report_lost_event
    };
    // Removes FIRST, so that one of the two places is free and a full queue cannot be the cause of
    // the failures in the cases.
    ASSERT_EQ(event_drop(to, nullptr), 0);
    const Case cases[] = {
        {"a queue that is gone", QueueId{0, 999}, false, KERNEL_NO_QUEUE, 0},
        {"memory short", to->id, true, KERNEL_NO_MEMORY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t lost = kernel_lost_events();
        uint32_t bytes = heap_bytes_in_use();
        if (c.fail_memory) heap_fail_after(0);
        EXPECT_EQ(message_send(c.to, from->id, "LOST", "qs", 1, "text"), -1);
        heap_fail_clear();
        EXPECT_EQ(kernel_error, c.code);
        EXPECT_EQ(kernel_lost_events() - lost, c.lost);
        // The operator's queue is covered too: a report queued there would still hold its block.
        // With memory short the loss is therefore counted but not told.
        EXPECT_EQ(heap_bytes_in_use(), bytes);
        EXPECT_EQ(to->event_count, 1);
    }
    // Longer than a message, or than an event's body, and a queue already full.
    EXPECT_EQ(message_send(to->id, from->id, "BIG", "mM", static_cast<int>(sizeof big), big), -1);
    EXPECT_EQ(kernel_error, KERNEL_NO_MEMORY);
    const auto most = static_cast<int>(event_body_max("BIG"));
    // The length written by "m" takes two bytes of the body. With most at 1000, 999 bytes of data
    // make a body of 1001, one too many, while the 998 of the next call make exactly 1000.
    EXPECT_EQ(message_send(to->id, from->id, "BIG", "mM", most - 1, big), -1);
    EXPECT_EQ(kernel_error, KERNEL_NO_MEMORY);
    ASSERT_EQ(message_send(to->id, from->id, "BIG", "mM", most - 2, big), 0);
    // The queue holds WRITE and then BIG. The second event is dropped, so that SECOND can fill the
    // queue and THIRD finds it full.
    ASSERT_EQ(event_drop(to, event_next(to, event_next(to, nullptr))), 0);
    ASSERT_EQ(message_send(to->id, from->id, "SECOND", "q", 2), 0);
    EXPECT_EQ(message_send(to->id, from->id, "THIRD", "q", 3), -1);
    EXPECT_EQ(kernel_error, KERNEL_QUEUE_FULL);
    EXPECT_EQ(queued_names(to), (std::vector<std::string>{"WRITE", "SECOND"}));
    // Queue numbers start again at 1 with the next test's kernel, so an operator id left behind
    // could name one of that test's queues.
    set_operator_queue(NULL_QUEUE_ID);
}

// A post that fails is told to the operator with its reason and counted; one for a queue
// that is gone is nobody's loss; one bound for the operator is only counted.
TEST_F(KernelTest, LostEventsAreReportedToTheOperator) {
    Agent* agent = worker("arkwork");
    ASSERT_NE(agent, nullptr);
    EventQueue* oper = queue_new(agent, 0);
    EventQueue* full = queue_new(agent, 1);
    ASSERT_NE(oper, nullptr);
    ASSERT_NE(full, nullptr);
    set_operator_queue(oper->id);
    ASSERT_EQ(event_post(full->id, NULL_QUEUE_ID, "A", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);

    ASSERT_EQ(event_post(full->id, NULL_QUEUE_ID, "B", nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
    // event_post only returns the failure; telling the operator is this separate call. It posts an
    // event itself, yet must leave the first failure's code in kernel_error.
    EXPECT_EQ(report_lost_event(full->id, "B"), -1);
    EXPECT_EQ(kernel_error, KERNEL_QUEUE_FULL);  // kept for the caller
    EXPECT_EQ(kernel_lost_events(), 1u);
    ASSERT_EQ(oper->event_count, 1);
    // A taken event belongs to the caller, hence the event_free once its text has been compared.
    Event* told = event_take(oper, nullptr);
    EXPECT_STREQ(told->name, "ERROR");
    // The text starts with "kernel" because no thread is running while the test calls in. oper is
    // queue 1 and full is queue 2, so it ends "to queue 2: Event queue is full".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(told->body)),
              "kernel: could not send B to queue " + std::to_string(full->id.number) + ": Event queue is full");
    event_free(told);

    // A text that cannot be posted reports itself.
    EXPECT_EQ(send_text_event(full->id, "PUT", "%s", "line"), -1);
    EXPECT_EQ(kernel_lost_events(), 2u);
    EXPECT_EQ(oper->event_count, 1);
    ASSERT_EQ(event_drop(oper, nullptr), 0);

    // A reply to a queue that is gone: nobody waits for it.
    EXPECT_EQ(event_post(QueueId{0, 999}, NULL_QUEUE_ID, "C", nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
    // The result is still -1, but neither the count nor the operator's queue changes.
    EXPECT_EQ(report_lost_event(QueueId{0, 999}, "C"), -1);
    EXPECT_EQ(kernel_lost_events(), 2u);
    EXPECT_EQ(oper->event_count, 0);

    // The operator's own queue: counted, not told again.
    oper->max_events = 1;
    ASSERT_EQ(event_post(oper->id, NULL_QUEUE_ID, "X", nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    // Reporting this to the same full queue would only fail again, so the loss goes into the count
    // alone.
    EXPECT_EQ(send_text_event(oper->id, "ERROR", "%s", "text"), -1);
    EXPECT_EQ(kernel_lost_events(), 3u);
    EXPECT_EQ(oper->event_count, 1);

    // A message that could not be encoded (length 0) is reported as lost too.
    oper->max_events = 0;
    ASSERT_EQ(event_drop(oper, nullptr), 0);
    block_descriptor message{0, nullptr};
    // Length 0 stands for a failed encoding, so the null descriptor is never read as a message.
    // The loss is counted as the fourth and told to the operator.
    EXPECT_EQ(send_message(full->id, NULL_QUEUE_ID, "M", &message, 0), -1);
    EXPECT_EQ(kernel_lost_events(), 4u);
    EXPECT_EQ(oper->event_count, 1);
    set_operator_queue(NULL_QUEUE_ID);
}

TEST_F(KernelTest, TakingRefusingAndLapsingSendTheirReplies) {
    Agent* agent = worker("arkwork");
    ASSERT_NE(agent, nullptr);
    Thread* target = thread_new("arkwork", "target");
    Thread* sender = thread_new("arkwork", "sender");
    ASSERT_TRUE(target && sender);
    EventQueue* q = target->queue;
    QueueId from = sender->queue->id;
    for (const char* name : {"one", "two", "three", "four"})
        ASSERT_EQ(event_post(q->id, from, name, "x", 2, "took", "refused", "lapsed", 0), 0);

    // The accept reply is queued before the event is handed over.
    Event* taken = event_take(q, nullptr);
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken->name, "ONE");
    // Checked before the event is freed: the reply comes from event_take itself, not from freeing
    // the event.
    EXPECT_EQ(queued_names(sender->queue), std::vector<std::string>{"TOOK"});
    Event* reply = event_next(sender->queue, nullptr);
    EXPECT_EQ(reply->body, nullptr);
    // A reply names no queue to answer to, so taking it cannot set off a further reply.
    EXPECT_TRUE(queue_id_null(reply->reply_to));
    EXPECT_EQ(event_free(taken), 0);

    // Null means the oldest event, here "two". That leaves "three" and "four", so the nested
    // event_next in the next call picks "four", and the drop after it removes "three".
    EXPECT_EQ(event_refuse(q, nullptr), 0);
    EXPECT_EQ(event_lapse(q, event_next(q, event_next(q, nullptr))), 0);  // "four"
    EXPECT_EQ(event_drop(q, nullptr), 0);                                 // "three": no reply
    EXPECT_EQ(queued_names(sender->queue), (std::vector<std::string>{"TOOK", "REFUSED", "LAPSED"}));
    EXPECT_EQ(q->event_count, 0);

    struct Case {
        const char* what;
        bool failed;
    };
    // All five calls run while the array is built, on a queue just emptied. The single check of
    // kernel_error afterwards sees only the last code set.
    const Case empty[] = {
        {"take", event_take(q, nullptr) == nullptr},
        {"refuse", event_refuse(q, nullptr) == -1},
        {"lapse", event_lapse(q, nullptr) == -1},
        {"drop", event_drop(q, nullptr) == -1},
        {"next", event_next(q, nullptr) == nullptr},
    };
    for (const Case& c : empty) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.failed);
    }
    EXPECT_EQ(kernel_error, KERNEL_QUEUE_EMPTY);

    // Accepting an event without a reply-to sends nothing.
    ASSERT_EQ(event_post(q->id, NULL_QUEUE_ID, "quiet", nullptr, 0, "took", nullptr, nullptr, 0), 0);
    EXPECT_EQ(event_free(event_take(q, nullptr)), 0);
    // Still the three replies from before: the accept name "took" was dropped because the event
    // had no reply-to.
    EXPECT_EQ(sender->queue->event_count, 3);
}

TEST_F(KernelTest, TextEventsCarryTheirZeroAndAreCut) {
    Agent* agent = worker("arkwork");
    ASSERT_NE(agent, nullptr);
    Thread* t = thread_new("arkwork", "");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(send_text_event(t->queue->id, "info", "arkwork: %d %s", 42, "up"), 0);
    // Of the 5000 characters 4095 are kept, and the zero makes a body of 4096 bytes with the zero
    // at index 4095.
    std::string longer(5000, 'x');
    ASSERT_EQ(send_text_event(t->queue->id, "info", "%s", longer.c_str()), 0);
    // Set directly before the call that reads it, since a library call in between may change
    // errno.
    errno = ENOENT;
    ASSERT_EQ(send_system_error(t->queue->id), 0);
    Event* e = event_next(t->queue, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "INFO");
    EXPECT_EQ(e->body_size, sizeof "arkwork: 42 up");
    EXPECT_STREQ(reinterpret_cast<const char*>(e->body), "arkwork: 42 up");
    e = event_next(t->queue, e);
    EXPECT_EQ(e->body_size, 4096);
    EXPECT_EQ(e->body[4095], 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(e->body)), 4095u);
    e = event_next(t->queue, e);
    EXPECT_STREQ(e->name, "ERROR");
    EXPECT_STREQ(reinterpret_cast<const char*>(e->body), std::strerror(ENOENT));
}

// Termination handlers are plain functions without arguments, so they can leave their trace only
// in a variable outside the test.
std::vector<std::string> term_trail;
// Looks the agent up while the handler runs, so the trail also shows whether the agents were still
// there at that moment.
void term_first() { term_trail.push_back(agent_find("arkwork") ? "first+agent" : "first"); }
void term_second() { term_trail.push_back("second"); }

TEST_F(KernelTest, TermHandlersRunOnceInOrderBeforeAgentsGo) {
    ASSERT_NE(worker("arkwork"), nullptr);
    // The vector outlives the test, so a repeated run in the same process would otherwise find the
    // old entries.
    term_trail.clear();
    EXPECT_EQ(register_term_handler(term_first), 0);
    EXPECT_EQ(register_term_handler(term_second), 0);
    // Registering a handler again succeeds but adds nothing: the trail below holds "first+agent"
    // once, at the place of the first registration.
    EXPECT_EQ(register_term_handler(term_first), 0);
    EXPECT_EQ(kernel_term(), 0);
    EXPECT_EQ(term_trail, (std::vector<std::string>{"first+agent", "second"}));
    ASSERT_EQ(kernel_init(), 0);  // for TearDown
}

TEST_F(KernelTest, FreeingAnAgentTakesEverythingWithIt) {
    Agent* agent = worker("arkwork", 8);
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(method_new(agent, "PING", 1, 0), nullptr);
    Thread* t = thread_new("arkwork", "main");
    ASSERT_NE(t, nullptr);
    // Copied because the thread and its queue are gone once the agent is freed.
    QueueId id = t->queue->id;
    ASSERT_EQ(event_post(id, NULL_QUEUE_ID, "PING", "abc", 3, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(agent_free(agent), 0);
    EXPECT_EQ(agent_find("arkwork"), nullptr);
    EXPECT_EQ(thread_find("arkwork", "main"), nullptr);
    EXPECT_EQ(queue_find(id), nullptr);
    // The thread was on the active list and had never run. A result of 0 shows that it left the
    // scheduler too; a leftover link would point to freed memory.
    EXPECT_EQ(kernel_step(), 0);  // nothing left to run
}

// Unnamed threads (one per connection) and every queue are kept out of the name
// registry: a queue is found by its number, the newest unnamed thread through its
// agent's queues, also among named threads, bare queues and the threads of another
// agent; a failed thread_new leaves nothing findable and freeing gives all memory back.
TEST_F(KernelTest, UnnamedThreadsAndQueuesAreFoundWithoutNames) {
    ASSERT_NE(worker("arkwork", 16), nullptr);
    ASSERT_NE(worker("arkother"), nullptr);
    // One thread is made and freed before measuring. The bucket that stays behind is then already
    // part of in_use, and the exact comparison at the end can hold.
    EXPECT_EQ(thread_free(thread_new("arkwork", ""), true), 0);  // the scheduler keeps its priority bucket
    uint32_t in_use = heap_bytes_in_use();
    std::vector<Thread*> unnamed;
    // Threads of the two agents are made in turn, so their queue numbers alternate and the newest
    // queue of the kernel is not arkwork's newest.
    for (int i = 0; i < 5; ++i) {
        unnamed.push_back(thread_new("arkwork", ""));
        ASSERT_NE(unnamed.back(), nullptr);
        ASSERT_NE(thread_new("arkother", nullptr), nullptr);
    }
    ASSERT_NE(thread_new("arkwork", "later"), nullptr);
    EventQueue* bare = queue_new(agent_find("arkwork"), 0);
    ASSERT_NE(bare, nullptr);
    // "later" and bare were added to arkwork after the last unnamed thread, so the search must get
    // past a named thread and a queue without threads.
    EXPECT_EQ(thread_find("ARKWORK", nullptr), unnamed.back());
    for (Thread* t : unnamed) EXPECT_EQ(queue_find(t->queue->id), t->queue);
    EXPECT_EQ(queue_find(bare->id), bare);
    // n allocations succeed before one fails. Either outcome is accepted for each n, as the number
    // thread_new needs is not fixed here; after both, the earlier newest thread must be found
    // again.
    for (uint32_t n = 0; n < 6; ++n) {
        heap_fail_after(n);
        Thread* made = thread_new("arkwork", "");
        heap_fail_clear();
        if (made) {
            EXPECT_EQ(thread_find("arkwork", ""), made) << "n=" << n;
            EXPECT_EQ(thread_free(made, true), 0);
        } else {
            EXPECT_EQ(kernel_error, KERNEL_NO_MEMORY) << "n=" << n;
        }
        EXPECT_EQ(thread_find("arkwork", ""), unnamed.back()) << "n=" << n;
    }
    // Ending the newest finds the one before; a queue kept after its thread ends is
    // still found by number and holds no thread.
    QueueId kept = unnamed[2]->queue->id;
    EXPECT_EQ(thread_free(unnamed[2], false), 0);
    EXPECT_EQ(thread_free(unnamed[4], true), 0);
    EXPECT_EQ(thread_find("arkwork", ""), unnamed[3]);
    ASSERT_NE(queue_find(kept), nullptr);
    // queue_free frees the queue's threads as well. With numbers 2 and 4 already ended, arkwork
    // has no unnamed thread left.
    for (Thread* t : {unnamed[0], unnamed[1], unnamed[3]}) EXPECT_EQ(queue_free(t->queue), 0);
    EXPECT_EQ(thread_find("arkwork", ""), nullptr);
    EXPECT_EQ(kernel_error, KERNEL_NO_THREAD);
    EXPECT_NE(thread_find("arkwork", "later"), nullptr);
    EXPECT_NE(thread_find("arkother", ""), nullptr);
    (void)queue_free(queue_find(kept));
    (void)queue_free(bare);
    (void)thread_free(thread_find("arkwork", "later"), true);
    while (Thread* t = thread_find("arkother", "")) (void)thread_free(t, true);
    // Everything made since the measurement has been freed, including the queue that outlived its
    // thread, so the byte count must match exactly.
    EXPECT_EQ(heap_bytes_in_use(), in_use);
}

// Each allocating operation, with the Nth allocation failing, fails with code 11 and
// leaves nothing behind; a larger N lets it succeed.
TEST_F(KernelTest, ShortMemoryUndoesEachDeclaration) {
    ASSERT_NE(worker("arkwork", 32), nullptr);
    struct Case {
        const char* what;
        // A plain function pointer: the lambdas capture nothing, so each finds its agent or thread
        // by name when it runs.
        bool (*attempt)();
    };
    // The order matters. What a case finally creates stays in place, and event_post needs the
    // thread "named" made two cases before it.
    const Case cases[] = {
        {"agent_new", [] { return agent_new("arkfresh") != nullptr; }},
        {"method_new", [] { return method_new(agent_find("arkwork"), "PING", 1, 0) != nullptr; }},
        {"queue_new", [] { return queue_new(agent_find("arkwork"), 0) != nullptr; }},
        {"thread_new", [] { return thread_new("arkwork", "named") != nullptr; }},
        {"thread_new unnamed", [] { return thread_new("arkwork", "") != nullptr; }},
        {"event_post",
         [] {
             Thread* t = thread_find("arkwork", "named");
             return event_post(t->queue->id, t->queue->id, "PING", "body", 4, "a", "r", "e", 9) == 0;
         }},
        {"register_term_handler", [] { return register_term_handler(+[] {}) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool done = false;
        // An operation that makes three allocations fails for n = 0, 1 and 2 and succeeds for n =
        // 3. The bound of 20 ends the loop for one that never succeeds; done then stays false and
        // the check after the loop reports it.
        for (uint32_t n = 0; n < 20 && !done; ++n) {
            uint32_t in_use = heap_bytes_in_use();
            heap_fail_after(n);
            kernel_error = 0;
            done = c.attempt();
            heap_fail_clear();
            if (!done) {
                EXPECT_EQ(kernel_error, KERNEL_NO_MEMORY) << "n=" << n;
                // A failed attempt must give back what it had allocated before the failing step.
                // The comparison is skipped on success, when the new record is meant to stay.
                EXPECT_EQ(heap_bytes_in_use(), in_use) << "n=" << n;
            }
        }
        EXPECT_TRUE(done);
    }
    EXPECT_NE(thread_find("arkwork", "named"), nullptr);
    // The two threads that were finally made. A failed attempt that had already raised the count
    // without lowering it again would show here.
    EXPECT_EQ(agent_find("arkwork")->thread_count, 2);
}

}  // namespace
