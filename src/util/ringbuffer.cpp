// Fixed-slot chunk ring.
#include "util/ringbuffer.h"

#include <stdlib.h>

#include "util/check.h"

void ringbuffer_init(ringbuffer *rb, int num_slots, int data_len) {
    KAS_ASSERTX(num_slots >= 0 && data_len >= 0);
    rb->num_slots = num_slots != 0 ? num_slots : RINGBUFFER_DEFAULT_SLOTS;
    rb->data_len = data_len != 0 ? data_len : RINGBUFFER_DEFAULT_DATA_LEN;
    rb->slots = static_cast<bufent *>(malloc(sizeof(bufent) * static_cast<size_t>(rb->num_slots)));
    KAS_AN(rb->slots);
    // One block for every slot and the spare buffer, the slots first: an idle connection then
    // commits only the pages it writes (the allocator's header shares a page with slot 0).
    const size_t dl = static_cast<size_t>(rb->data_len);
    const size_t slots_len = dl * static_cast<size_t>(rb->num_slots);
    char *block = static_cast<char *>(malloc(slots_len + dl + 1));
    KAS_AN(block);
    rb->buf = block + slots_len;
    rb->head = &rb->slots[0];
    rb->tail = &rb->slots[0];
    for (int x = 0; x < rb->num_slots; x++) {
        rb->slots[x].next = &rb->slots[(x + 1) % rb->num_slots];
        rb->slots[x].data = block + dl * static_cast<size_t>(x);
        rb->slots[x].ptr = rb->slots[x].data;
        rb->slots[x].left = 0;
    }
    rb->used = 0;
}

void ringbuffer_cleanup(ringbuffer *rb) {
    if (rb->slots != nullptr) free(rb->slots[0].data); // the block holding every slot and buf
    free(rb->slots);
    rb->slots = nullptr;
    rb->buf = nullptr;
    rb->head = rb->tail = nullptr;
    rb->used = 0;
}

char *ringbuffer_write_ptr(ringbuffer *rb) {
    KAS_ASSERTX(rb->used < rb->num_slots);
    return rb->tail->data;
}

void ringbuffer_write_append(ringbuffer *rb, int length) {
    KAS_ASSERTX(rb->used < rb->num_slots);
    KAS_ASSERTX(length >= 0 && length <= rb->data_len);
    rb->used++;
    rb->tail->ptr = rb->tail->data;
    rb->tail->left = length;
    rb->tail = rb->tail->next;
}

char *ringbuffer_read_next(ringbuffer *rb, int *length) {
    KAS_ASSERTX(rb->used);
    *length = static_cast<int>(rb->head->left);
    return rb->head->ptr;
}

void ringbuffer_read_skip(ringbuffer *rb, int length) {
    KAS_ASSERTX(rb->used);
    KAS_ASSERTX(length >= 0 && length <= rb->head->left);
    rb->head->ptr += length;
    rb->head->left -= length;
}

void ringbuffer_read_pop(ringbuffer *rb) {
    KAS_ASSERTX(rb->used);
    rb->head = rb->head->next;
    rb->used--;
}

bool ringbuffer_is_empty(const ringbuffer *rb) {
    return rb->used == 0;
}
bool ringbuffer_is_full(const ringbuffer *rb) {
    return rb->used == rb->num_slots;
}
int ringbuffer_size(const ringbuffer *rb) {
    return rb->used;
}
int ringbuffer_capacity(const ringbuffer *rb) {
    return rb->num_slots;
}
