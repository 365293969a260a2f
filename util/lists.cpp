// Circular doubly linked lists with a head node.
#include "util/lists.h"

#include <cstring>

#include "util/memory.h"

// Swaps left->next with node->next and right->prev with node->prev, so the same steps insert or
// remove. Inserting n between a and b gives a->next = n and n->next = b; a second run hands b back
// to a and leaves n pointing at itself. left and right may both be the head of an empty list.
void* list_relink(void* left, void* node, void* right) {
    list_node* l = as_node(left);
    list_node* n = as_node(node);
    list_node* r = as_node(right);
    list_node* swap = l->next;
    l->next = n->next;
    n->next = swap;
    swap = r->prev;
    r->prev = n->prev;
    n->prev = swap;
    return node;
}

void* list_link_after(void* node, void* anchor) {
    return list_relink(anchor, node, as_node(anchor)->next);
}

void* list_unlink(void* node) {
    list_node* n = as_node(node);
    if (n->next == n) return node;
    return list_relink(n->prev, node, n->next);
}

void* list_node_new(void* anchor, std::size_t size) {
    // A smaller block could not hold the two links that list_reset writes.
    if (size < sizeof(list_node)) return nullptr;
    void* node = heap_alloc(nullptr, size);
    if (!node) return nullptr;
    std::memset(node, 0, size);
    list_reset(node);
    if (anchor) list_link_after(node, anchor);
    return node;
}

void list_node_free(void* node) {
    if (!node) return;
    list_unlink(node);
    heap_free(node);
}

void list_move_all(void* dest_head, void* source_head) {
    list_node* dest = as_node(dest_head);
    list_node* src = as_node(source_head);
    // With an empty source, first and last would be the source head itself, which would then be
    // spliced into the destination.
    if (list_empty(src)) return;
    list_node* first = src->next;
    list_node* last = src->prev;
    list_node* dest_last = dest->prev;
    dest_last->next = first;
    first->prev = dest_last;
    last->next = dest;
    dest->prev = last;
    list_reset(src);
}

// The comparison must be strict: if it returned non-zero for equal nodes, they would swap on each
// pass and the loop would not end. Equal nodes may change their relative order.
void list_sort(void* head, list_compare greater) {
    list_node* h = as_node(head);
    std::size_t count = 0;
    for (list_node* n = h->next; n != h; n = n->next) ++count;
    if (count < 2) return;
    std::size_t gap = count;
    bool swapped = true;
    while (gap > 1 || swapped) {
        // Shrinks the gap by about 1.3 in integers: 11 nodes give gaps 8, 6, 4, 3, 2, 1. Passes at
        // gap 1 repeat until one makes no swap.
        gap = (gap * 10 + 3) / 13;
        if (gap < 1) gap = 1;
        list_node* left = h->next;
        list_node* right = left;
        for (std::size_t i = 0; i < gap && right != h; ++i) right = right->next;
        swapped = false;
        while (right != h) {
            if (greater(left, right)) {
                // Exchange the positions of the two nodes.
                list_node* before_left = left->prev;
                list_unlink(left);
                list_link_after(left, right);
                list_unlink(right);
                list_link_after(right, before_left);
                // The nodes have changed places, so the pointers are exchanged too; left stays the
                // earlier one and the gap holds for the next step.
                list_node* t = left;
                left = right;
                right = t;
                swapped = true;
            }
            left = left->next;
            right = right->next;
        }
    }
}
