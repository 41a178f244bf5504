#include "proxy/io_order.h"

#include <vector>

namespace {

struct deferred_io {
    ev_io *w;
    int revents;
    io_cb cb;
    io_cb self; // the watcher's callback when it was queued
};

struct ev_loop *ordered_loop = nullptr;
std::vector<deferred_io> queued;  // filled while libev runs the pending watchers
std::vector<deferred_io> running; // the batch being run

void invoke_in_order(struct ev_loop *l) {
    ev_invoke_pending(l);
    while (!queued.empty()) {
        running.swap(queued);
        // libev handed them over newest ready first.
        for (size_t i = running.size(); i-- > 0;) {
            const deferred_io d = running[i];
            // A watcher stopped meanwhile (its connection ended, its ring filled up) or given
            // another callback (a handshake started again) would not have been run by libev
            // either.
            if (ev_is_active(d.w) && ev_cb(d.w) == d.self) d.cb(l, d.w, d.revents);
        }
        running.clear();
        // Events the callbacks fed (bytes left inside the TLS library, say).
        if (ev_pending_count(l) > 0) ev_invoke_pending(l);
    }
}

} // namespace

void io_order_install(struct ev_loop *l) {
    ordered_loop = l;
    queued.reserve(256);
    running.reserve(256);
    ev_set_invoke_pending_cb(l, invoke_in_order);
}

bool io_order_defer(struct ev_loop *l, ev_io *w, int revents, io_cb cb, io_cb self) {
    if (l != ordered_loop) return false;
    queued.push_back({w, revents, cb, self});
    return true;
}
