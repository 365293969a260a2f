/* util/lists.h - circular doubly linked lists with a head node.
 * Any record whose first two fields are `next` and `prev` pointers can be a
 * node. A list never owns its nodes: whoever made a node frees it with
 * list_node_free. A detached node points at itself both ways. */
#pragma once
#include <cstddef>

struct list_node {
    list_node* next;
    list_node* prev;
};

// Views any record that begins with next/prev links as a list node.
inline list_node* as_node(void* record) { return static_cast<list_node*>(record); }
inline const list_node* as_node(const void* record) { return static_cast<const list_node*>(record); }

// Makes a head empty or a node detached: both links point at itself.
inline void list_reset(void* head) {
    as_node(head)->next = as_node(head);
    as_node(head)->prev = as_node(head);
}
// True when the list headed by `head` holds no node.
inline bool list_empty(const void* head) { return as_node(head)->next == as_node(head); }

// The basic splice: with left and right adjacent and node detached, links the node
// between them; applied to (node->prev, node, node->next) it takes the node out.
// Returns the node.
void* list_relink(void* left, void* node, void* right);
// Puts a detached node directly after the anchor. Returns the node.
void* list_link_after(void* node, void* anchor);
// Takes the node off its list and leaves it detached (no-op when detached). Returns the node.
void* list_unlink(void* node);
// Allocates `size` zero-filled bytes (links included) from the tracked allocator, detached,
// linked after `anchor` when it is given. Null when memory is exhausted.
[[nodiscard]] void* list_node_new(void* anchor, std::size_t size);
// Unlinks the node and frees it with the tracked allocator.
void list_node_free(void* node);
// Moves every node of the source list, in order, to the tail of the destination;
// the source head is left empty.
void list_move_all(void* dest_head, void* source_head);
// Comb sort in place. `greater` returns non-zero when its first node must come after its second.
using list_compare = int (*)(const void* a, const void* b);
void list_sort(void* head, list_compare greater);

// Appending is linking after the head's last node.
inline void* list_append(void* head, void* node) { return list_link_after(node, as_node(head)->prev); }
