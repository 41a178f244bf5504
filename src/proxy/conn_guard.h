// What keeps one worker serving under hostile load: the per-connection timeouts (request
// head, idle keep-alive, silent backend) on one lazily re-armed timer per connection, the
// descriptor reserve with the closing of the longest-idle connections near the limit, the
// per-client-address connection cap, the unclean close that shows a client a cut response,
// and giving freed memory back after a flood.
#pragma once

#include <ev.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "proxy/resp_track.h"

struct proxystate;

struct conn_guard {
    ev_timer t;             // the connection's one timeout timer
    double client_rx = 0;   // last bytes from the client
    double backend_io = 0;  // last bytes from or to the backend
    double client_tx = 0;   // last bytes written to the client
    double phase_start = 0; // handshake end, or when the current head / idle wait began
    double last_active = 0; // for the idle order
    resp_track rt;          // framing of the backend's responses
    bool started = false;   // the handshake is over, the timer runs
    bool head_seen = false; // a request head has completed on this connection
    bool head_open = false; // bytes of a request head have arrived since the last response
    bool unclean = false;   // end the client's TLS connection without close_notify
    bool counted = false;   // counted in the per-client table
    proxystate *older = nullptr, *newer = nullptr; // idle order, oldest first
    char key[16];                                  // client address bytes for the per-client cap
    uint8_t key_len = 0;
};

// Accept: false when the client must be closed at once (its address holds max-conns-per-
// client connections already). Counts the address otherwise (call guard_forget on failure).
bool guard_admit(const struct sockaddr_storage *addr);
void guard_forget(const struct sockaddr_storage *addr);
// Before an accept: closes the longest-idle connections while the worker is within its
// descriptor reserve. 'emfile': the accept itself failed for lack of descriptors.
void guard_make_room(bool emfile);
// A new connection record (counts its address when the cap is on).
void guard_init(proxystate *ps, const struct sockaddr_storage *addr);
// The first handshake is complete: the request-head timer starts.
void guard_start(proxystate *ps);
// Decrypted client bytes arrived (before inspection).
void guard_client_rx(proxystate *ps);
// After the inspection of a client chunk: notes a request head it completed.
void guard_inspected(proxystate *ps);
// Backend bytes arrived (server mode) / were sent to it.
void guard_backend_rx(proxystate *ps, const char *data, size_t n);
void guard_backend_tx(proxystate *ps);
// Bytes went out to the client: a slow reader draining a long answer is not idle.
void guard_client_tx(proxystate *ps);
// The backend closed (reset: it failed). Marks the connection for an unclean close when a
// response is cut short.
void guard_backend_closed(proxystate *ps, bool reset);
// Whether the teardown may send close_notify.
bool guard_clean_close(const proxystate *ps);
// Final teardown: stops the timer, leaves the idle order and the per-client table, and
// gives memory back once a flood has passed.
void guard_teardown(proxystate *ps);
// The connection went quiet: it becomes the most recently active one.
void guard_quiet(proxystate *ps);
// Calls fn for the connections last active at or after 'from' and before 'to', newest first
// (fn must not end or touch connections).
void guard_each_active_between(double from, double to, void (*fn)(proxystate *));
// Descriptors kept free for backend sockets and the worker's own files.
size_t guard_fd_reserve();
