/*
 * Exercises the list functions on nodes taken from the tracked allocator. The heads are plain
 * stack variables that must be reset before use, while the nodes come from list_node_new and go
 * back through free_all or list_node_free. Order is checked by collecting keys along the forward
 * links, so the back links need checks of their own. The sort test runs a table of inputs and
 * compares each result with std::sort.
 */
#include "util/lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/util_support.h"
#include "util/memory.h"

namespace {

// Starts with next and prev, in the order of list_node, which is what lets a list pointer be cast
// to an item and back.
struct item {
    list_node* next;
    list_node* prev;
    int key;
    int seq;
};

// Yields 1 only for a strictly larger key, so equal keys count as ordered and list_sort can
// finish.
int by_key(const void* a, const void* b) {
    return static_cast<const item*>(a)->key > static_cast<const item*>(b)->key;
}

std::vector<int> keys(list_node* head) {
    std::vector<int> out;
    for (list_node* n = head->next; n != head; n = n->next) out.push_back(reinterpret_cast<item*>(n)->key);
    return out;
}

// list_node_free unlinks the node first, so head->next moves on by itself until the head is empty.
void free_all(list_node* head) {
    while (!list_empty(head)) list_node_free(head->next);
}

class Lists : public HeapTest {};

}  // namespace

TEST_F(Lists, NewNodeIsDetachedAndZeroed) {
    auto* n = static_cast<item*>(list_node_new(nullptr, sizeof(item)));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->next, as_node(n));
    EXPECT_EQ(n->prev, as_node(n));
    EXPECT_EQ(n->key, 0);
    list_unlink(n);  // unlinking a detached node changes nothing
    EXPECT_EQ(n->next, as_node(n));
    list_node_free(n);
}

TEST_F(Lists, SortTable) {
    struct Case {
        const char* what;
        std::vector<int> in;
    };
    // Empty and single lists take the early return in list_sort. The eleven mixed keys start at
    // gap 8, so they also exercise swaps of nodes that are not neighbours.
    const Case cases[] = {
        {"empty", {}},           {"one", {5}},          {"two reversed", {2, 1}},
        {"sorted", {1, 2, 3, 4}}, {"equal keys", {3, 3, 3}}, {"mixed", {9, 4, 7, 1, 8, 2, 2, 6, 0, 5, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list_node head;
        list_reset(&head);
        int seq = 0;
        for (int k : c.in) {
            // head.prev is the last node, or the head itself while the list is empty, so linking
            // after it appends and keeps the input order.
            auto* n = static_cast<item*>(list_node_new(head.prev, sizeof(item)));
            ASSERT_NE(n, nullptr);
            n->key = k;
            n->seq = seq++;
        }
        list_sort(&head, by_key);
        std::vector<int> expected = c.in;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys(&head), expected);
        // Back links agree with forward links.
        for (list_node* n = head.next; n != &head; n = n->next) EXPECT_EQ(n->next->prev, n);
        free_all(&head);
    }
}

TEST_F(Lists, MoveAllAppendsInOrderAndEmptiesSource) {
    list_node a, b;
    list_reset(&a);
    list_reset(&b);
    for (int k : {1, 2}) static_cast<item*>(list_node_new(a.prev, sizeof(item)))->key = k;
    for (int k : {3, 4}) static_cast<item*>(list_node_new(b.prev, sizeof(item)))->key = k;
    list_move_all(&a, &b);
    EXPECT_EQ(keys(&a), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(list_empty(&b));
    // list_empty looks only at next, so the back link of the emptied head is checked separately.
    EXPECT_EQ(b.prev, &b);
    list_move_all(&a, &b);  // moving an empty list changes nothing
    EXPECT_EQ(keys(&a), (std::vector<int>{1, 2, 3, 4}));
    free_all(&a);
}
