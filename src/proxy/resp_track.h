// Follows the framing of the backend's HTTP/1 responses (status line, Content-Length,
// chunked coding, close-delimited bodies) so that the connection knows whether a request
// still waits for (the rest of) its answer and whether a backend close cuts a response short.
// Reads any bytes; a stream that is not HTTP/1 turns the tracking off.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum resp_state : uint8_t {
    RT_LINE,        // waiting for / reading a status line
    RT_HEAD,        // header lines
    RT_BODY_LEN,    // body of announced length, left bytes to go
    RT_CHUNK_SIZE,  // chunked: size line
    RT_CHUNK_DATA,  // chunked: data, left bytes to go
    RT_CHUNK_END,   // chunked: CR LF after data
    RT_TRAILER,     // chunked: trailer lines after the last chunk
    RT_UNTIL_CLOSE, // body ends when the backend closes
    RT_OFF,         // not HTTP/1 (or switched protocols): not followed
};

struct resp_track {
    resp_state state = RT_LINE;
    uint32_t pending = 0; // request heads sent whose response has not completed
    uint64_t head_q = 0;  // of those, the ones (oldest in bit 0) that were HEAD requests
    int status = 0;
    bool has_len = false, chunked = false;
    uint64_t left = 0;     // body or chunk bytes still to come
    uint32_t line_len = 0; // bytes of the current line so far
    uint32_t digits = 0;   // hex digits of a chunk size
    char line[40];         // start of the current line, lower-cased
};

// A request head has gone to the backend; head_method: its response has no body.
void resp_track_request(resp_track *t, bool head_method);
// Backend bytes; returns the number of responses they completed.
uint32_t resp_track_feed(resp_track *t, const char *data, size_t n);
// A request waits for its response, or a response is under way.
bool resp_track_awaiting(const resp_track *t);
// A backend close now would end a response before its announced end.
bool resp_track_cut_by_close(const resp_track *t);
