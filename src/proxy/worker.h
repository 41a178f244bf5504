// The worker process: one libev loop accepting on every listening socket and driving the
// connections (connection.h), the management-pipe receiver (mgt.h) and the parent check.
#pragma once

struct ev_loop;
struct ev_timer;

// The worker's start-up and event loop; never returns.
[[noreturn]] void handle_connections(int mgt_fd);
// Timer callback: parent-death detection.
void check_ppid(struct ev_loop *loop, ev_timer *w, int revents);
// The manager is gone: stop the parent check, close the listeners, finish the connections
// that are open and leave after the last one (EXITING).
void parent_gone(struct ev_loop *loop);
// Leaves the process (worker_leave(0)) once it is EXITING and has no connection left.
void check_exit_state();
// Ends the worker with status as soon as the current loop iteration is over (the loop is
// left and handle_connections exits, without exit hooks); the first status given counts.
void worker_leave(int status);
// Stops every accept watcher (and any pause of one) and closes the listening sockets.
void stop_listeners(struct ev_loop *loop);
