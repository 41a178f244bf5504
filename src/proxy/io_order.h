// The order in which one loop pass handles the relay's readable sockets.
//
// libev runs the watchers that became ready in a pass newest first: the kernel's ready list
// backwards. A socket that became readable early in a pass (it waited longest) is then handled
// at the end of the next one; when its peer's answer arrives just after that pass's wait for
// events, it is again among the newest and waits another full pass. Under load that gives a
// few per cent of keep-alive requests two or three extra passes. Watchers whose callback is
// `in_ready_order<cb>` run in the kernel's order instead (oldest ready first), after the
// pass's other watchers, once `io_order_install` has been called for the loop; without it
// they run at once, as plain callbacks.
#pragma once

#include <ev.h>

using io_cb = void (*)(struct ev_loop *, ev_io *, int);

// Takes over running the loop's pending watchers.
void io_order_install(struct ev_loop *l);
// Queues w's event for the ordered run of cb, as long as w keeps the callback self; false
// when the loop has no ordered run.
bool io_order_defer(struct ev_loop *l, ev_io *w, int revents, io_cb cb, io_cb self);

template <io_cb CB> void in_ready_order(struct ev_loop *l, ev_io *w, int revents) {
    if (!io_order_defer(l, w, revents, CB, in_ready_order<CB>)) CB(l, w, revents);
}
