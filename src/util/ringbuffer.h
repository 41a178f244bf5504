// Fixed-slot chunk ring between the two sockets of a connection. Each slot holds one chunk
// exactly as one read produced it; chunks are never copied between slots. The slots' storage
// is taken with the first chunk and may be given back while the ring is empty.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#define RINGBUFFER_DEFAULT_SLOTS 3
#define RINGBUFFER_DEFAULT_DATA_LEN 32768

struct bufent {
    char *data;   // data_len bytes
    char *ptr;    // first byte not yet consumed
    int64_t left; // bytes not yet consumed
    bufent *next; // the last slot's next is the first
};

struct ringbuffer {
    bufent *slots; // at the start of the storage block; null (and head, tail) without storage
    bufent *head;  // oldest filled slot
    bufent *tail;  // next free slot
    char *buf;     // spare buffer of data_len + 1 bytes, lent to users (ringbuffer_spare)
    int used;
    int num_slots;
    int data_len;
};

// 0 for either value selects the default (3 slots, 32768 bytes). No slot storage yet.
void ringbuffer_init(ringbuffer *rb, int num_slots, int data_len);
void ringbuffer_cleanup(ringbuffer *rb);
// Gives the slots' storage back when the ring is empty (true); the next write takes it again.
bool ringbuffer_release(ringbuffer *rb);
bool ringbuffer_has_storage(const ringbuffer *rb);
// The spare buffer (data length + 1 bytes), allocated on first use.
char *ringbuffer_spare(ringbuffer *rb);
char *ringbuffer_write_ptr(ringbuffer *rb);
// The free slots from the write position on (at most max), for one read that fills several;
// the caller commits each filled slot in turn with ringbuffer_write_append. Requires a free
// slot. Returns the number of slots given.
int ringbuffer_write_iov(ringbuffer *rb, struct iovec *iov, int max);
void ringbuffer_write_append(ringbuffer *rb, int length);
char *ringbuffer_read_next(ringbuffer *rb, int *length);
void ringbuffer_read_skip(ringbuffer *rb, int length);
void ringbuffer_read_pop(ringbuffer *rb);
bool ringbuffer_is_empty(const ringbuffer *rb);
bool ringbuffer_is_full(const ringbuffer *rb);
int ringbuffer_size(const ringbuffer *rb);
int ringbuffer_capacity(const ringbuffer *rb);
