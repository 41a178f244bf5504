// The order of the relay's read callbacks within one loop pass: sockets that became readable
// are handled oldest first, a watcher stopped or given another callback earlier in the pass
// is not run, and events fed by a callback still run in the same pass.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "proxy/io_order.h"

namespace {

constexpr int N_SOCKS = 8;

struct ReadySockets;
void on_read(struct ev_loop *l, ev_io *x, int);
void on_read_other(struct ev_loop *l, ev_io *x, int);

struct ReadySockets {
    struct ev_loop *l = ev_default_loop(0);
    int fds[N_SOCKS][2];
    ev_io w[N_SOCKS];
    std::vector<int> ran, other_ran;
    // The callback of socket *_from stops / feeds / gives another callback to *_which.
    int stop_from = -1, stop_which = -1;
    int feed_from = -1, feed_which = -1;
    int switch_from = -1, switch_which = -1;

    ReadySockets() { io_order_install(l); }
    ~ReadySockets() {
        for (int i = 0; i < N_SOCKS; i++) {
            ev_io_stop(l, &w[i]);
            close(fds[i][0]);
            close(fds[i][1]);
        }
    }
    void start() {
        for (int i = 0; i < N_SOCKS; i++) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds[i]), 0);
            ev_io_init(&w[i], in_ready_order<on_read>, fds[i][0], EV_READ);
            w[i].data = this;
            ev_io_start(l, &w[i]);
        }
        // Registered with the kernel while nothing is readable, so that its ready list
        // follows the order in which the sockets become readable.
        ev_run(l, EVRUN_NOWAIT);
    }
    void make_readable(int i) { ASSERT_EQ(write(fds[i][1], "x", 1), 1); }
};

void on_read(struct ev_loop *l, ev_io *x, int) {
    ReadySockets *s = static_cast<ReadySockets *>(x->data);
    int i = int(x - s->w);
    s->ran.push_back(i);
    char c;
    while (read(x->fd, &c, 1) == 1) {
    }
    if (i == s->stop_from) ev_io_stop(l, &s->w[s->stop_which]);
    if (i == s->switch_from) {
        ev_io *o = &s->w[s->switch_which];
        ev_io_stop(l, o);
        ev_set_cb(o, on_read_other);
        ev_io_start(l, o);
    }
    if (i == s->feed_from) {
        s->feed_from = -1;
        ev_feed_event(l, &s->w[s->feed_which], EV_READ);
    }
}

void on_read_other(struct ev_loop *, ev_io *x, int) {
    ReadySockets *s = static_cast<ReadySockets *>(x->data);
    s->other_ran.push_back(int(x - s->w));
}

TEST(IoOrder, ReadySocketsAreHandledOldestReadyFirst) {
    const std::vector<int> orders[] = {
        {0, 1, 2, 3, 4, 5, 6, 7},
        {7, 6, 5, 4, 3, 2, 1, 0},
        {5, 2, 7, 0, 3, 6, 1, 4},
        {3, 1},
    };
    for (const auto &order : orders) {
        ReadySockets s;
        s.start();
        ASSERT_TRUE(s.ran.empty());
        for (int i : order)
            s.make_readable(i);
        ev_run(s.l, EVRUN_NOWAIT);
        EXPECT_EQ(s.ran, order);
        // Nothing is left over for a later pass.
        s.ran.clear();
        ev_run(s.l, EVRUN_NOWAIT);
        EXPECT_TRUE(s.ran.empty());
    }
}

TEST(IoOrder, AWatcherStoppedOrSwitchedEarlierInThePassIsNotRun) {
    ReadySockets s;
    s.start();
    s.stop_from = 2;
    s.stop_which = 6;
    s.switch_from = 4;
    s.switch_which = 5;
    for (int i : {4, 2, 6, 5, 1})
        s.make_readable(i);
    ev_run(s.l, EVRUN_NOWAIT);
    EXPECT_EQ(s.ran, (std::vector<int>{4, 2, 1}));
    EXPECT_TRUE(s.other_ran.empty());
    // The switched watcher meets its bytes with its new callback in the next pass.
    ev_run(s.l, EVRUN_NOWAIT);
    EXPECT_EQ(s.other_ran, (std::vector<int>{5}));
}

TEST(IoOrder, AnEventFedByACallbackRunsInTheSamePass) {
    ReadySockets s;
    s.start();
    // Bytes a socket read left inside a library: the callback feeds its watcher by hand.
    s.feed_from = 3;
    s.feed_which = 3;
    s.make_readable(3);
    s.make_readable(5);
    ev_run(s.l, EVRUN_NOWAIT);
    EXPECT_EQ(s.ran, (std::vector<int>{3, 5, 3}));
}

} // namespace
