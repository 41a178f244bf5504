// The manager-to-worker management channel: one pipe per worker carrying fixed 136-byte
// messages (a new worker generation, or a changed backend address).
#pragma once

#include <cstdint>

struct ev_loop;
struct ev_io;
struct backend;

enum { MGT_NEW_GENERATION = 0, MGT_BACKEND_ADDR = 1 };

struct mgt_msg {
    int32_t type;
    int32_t padding;
    union {
        int32_t generation;
        unsigned char payload[128]; // the backend socket address, as many bytes as its family needs
    };
};
static_assert(sizeof(mgt_msg) == 136, "the management message is 136 bytes on the pipe");

// Copies the backend's socket address into a type-1 message.
void mgt_set_backend_addr(mgt_msg *msg, const backend *b);
// Manager: sends msg to the workers that need it.
void notify_workers(const mgt_msg *msg);
// Worker: receives and applies one message.
void handle_mgt_rd(struct ev_loop *loop, ev_io *w, int revents);
// Manager: a type-1 message with the current backaddr, or a type-0 message, to the workers.
void notify_backend_change();
void notify_new_generation(int generation);
