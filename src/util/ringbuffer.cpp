// Fixed-slot chunk ring. The slots' storage is taken when the first chunk is written and
// can be given back whenever the ring is empty, so an idle connection holds none of it;
// blocks given back are kept in a small per-process cache for the next ring of the same size.
#include "util/ringbuffer.h"

#include <stdlib.h>

#include "util/check.h"

namespace {

// Blocks of the most common size kept for reuse: a busy worker takes and gives back a block
// for nearly every request, and reused pages need neither the allocator nor a page fault.
constexpr int BLOCK_CACHE_MAX = 16;
char *block_cache[BLOCK_CACHE_MAX];
int block_cache_n = 0;
size_t block_cache_len = 0;

// The slot records sit at the start of the block, before the slots' data: an idle ring
// holds neither.
size_t slots_len(const ringbuffer *rb) {
    return sizeof(bufent) * static_cast<size_t>(rb->num_slots);
}

size_t block_len(const ringbuffer *rb) {
    return slots_len(rb) + static_cast<size_t>(rb->data_len) * static_cast<size_t>(rb->num_slots);
}

char *block_take(size_t len) {
    if (block_cache_n > 0 && block_cache_len == len) return block_cache[--block_cache_n];
    return static_cast<char *>(malloc(len));
}

void block_give(char *block, size_t len) {
    if (block_cache_n > 0 && block_cache_len != len) {
        // The configured size changed (a reload): the cached blocks are of no more use.
        while (block_cache_n > 0)
            free(block_cache[--block_cache_n]);
    }
    if (block_cache_n < BLOCK_CACHE_MAX) {
        block_cache_len = len;
        block_cache[block_cache_n++] = block;
        return;
    }
    free(block);
}

void attach_block(ringbuffer *rb) {
    char *block = block_take(block_len(rb));
    KAS_AN(block);
    rb->slots = reinterpret_cast<bufent *>(block);
    char *data = block + slots_len(rb);
    const size_t dl = static_cast<size_t>(rb->data_len);
    for (int x = 0; x < rb->num_slots; x++) {
        rb->slots[x].data = data + dl * static_cast<size_t>(x);
        rb->slots[x].ptr = rb->slots[x].data;
        rb->slots[x].left = 0;
        rb->slots[x].next = &rb->slots[(x + 1) % rb->num_slots];
    }
    rb->head = rb->tail = &rb->slots[0];
}

void detach_block(ringbuffer *rb) {
    block_give(reinterpret_cast<char *>(rb->slots), block_len(rb));
    rb->slots = rb->head = rb->tail = nullptr;
}

} // namespace

void ringbuffer_init(ringbuffer *rb, int num_slots, int data_len) {
    KAS_ASSERTX(num_slots >= 0 && data_len >= 0);
    rb->num_slots = num_slots != 0 ? num_slots : RINGBUFFER_DEFAULT_SLOTS;
    rb->data_len = data_len != 0 ? data_len : RINGBUFFER_DEFAULT_DATA_LEN;
    rb->slots = rb->head = rb->tail = nullptr;
    rb->buf = nullptr;
    rb->used = 0;
}

void ringbuffer_cleanup(ringbuffer *rb) {
    // A ring torn down with chunks still queued: the block goes back all the same.
    if (rb->slots != nullptr) detach_block(rb);
    free(rb->buf);
    rb->buf = nullptr;
    rb->used = 0;
}

bool ringbuffer_release(ringbuffer *rb) {
    if (rb->used != 0 || rb->slots == nullptr) return false;
    // The next chunk starts the circle afresh.
    detach_block(rb);
    return true;
}

bool ringbuffer_has_storage(const ringbuffer *rb) {
    return rb->slots != nullptr;
}

char *ringbuffer_spare(ringbuffer *rb) {
    if (rb->buf == nullptr) {
        rb->buf = static_cast<char *>(malloc(static_cast<size_t>(rb->data_len) + 1));
        KAS_AN(rb->buf);
    }
    return rb->buf;
}

char *ringbuffer_write_ptr(ringbuffer *rb) {
    KAS_ASSERTX(rb->used < rb->num_slots);
    if (rb->slots == nullptr) attach_block(rb);
    return rb->tail->data;
}

int ringbuffer_write_iov(ringbuffer *rb, struct iovec *iov, int max) {
    KAS_ASSERTX(rb->used < rb->num_slots);
    if (rb->slots == nullptr) attach_block(rb);
    int n = 0;
    bufent *b = rb->tail;
    for (int x = rb->used; x < rb->num_slots && n < max; x++, b = b->next)
        iov[n++] = {b->data, static_cast<size_t>(rb->data_len)};
    return n;
}

void ringbuffer_write_append(ringbuffer *rb, int length) {
    KAS_ASSERTX(rb->used < rb->num_slots);
    KAS_ASSERTX(length >= 0 && length <= rb->data_len);
    if (rb->slots == nullptr) attach_block(rb);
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
