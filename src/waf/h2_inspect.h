// HTTP/2 inspection of the client's side of a connection: an incremental frame reader
// (preface, frame headers, padding, priority, CONTINUATION), HPACK decoding of every
// header block through libnghttp2's inflater, and per-stream assembly of each request
// into an HTTP/1.1-style request buffer that the caller inspects like any HTTP/1 request.
//
// The reader never changes the bytes: the caller relays them as they came. It tells the
// caller from which byte on the client's stream it must hold data back (the first frame
// of a stream whose verdict is not known yet), so nothing of such a stream reaches the
// backend before its verdict.
//
// Also here: the frames the proxy itself writes to an HTTP/2 client (the block page on a
// stream, GOAWAY) and a tracker of frame boundaries of what the backend sent to the
// client, so those frames can be placed between the backend's frames.
#pragma once

#include <cstddef>
#include <cstdint>

// The client connection preface.
constexpr char H2_PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t H2_PREFACE_LEN = sizeof(H2_PREFACE) - 1;
// Every frame starts with this many bytes: length (3), type, flags, stream id (4).
constexpr size_t H2_FRAME_HEADER_LEN = 9;
// The largest frame payload a peer must accept before it has raised SETTINGS_MAX_FRAME_SIZE.
constexpr size_t H2_DEFAULT_MAX_FRAME_SIZE = 16384;
// A stream id is 31 bits; the top bit is reserved.
constexpr uint32_t H2_STREAM_ID_MASK = 0x7fffffffu;

// Error codes of GOAWAY / RST_STREAM.
enum : uint32_t {
    H2_NO_ERROR = 0x0,
    H2_PROTOCOL_ERROR = 0x1,
    H2_FRAME_SIZE_ERROR = 0x6,
    H2_COMPRESSION_ERROR = 0x9,
    H2_ENHANCE_YOUR_CALM = 0xb,
};

// What ends reading a connection (h2_reader_feed's result and h2_reader_error).
enum h2_status : int {
    H2_OK = 0,
    H2_STOPPED = 1,      // the request callback asked to stop (a block)
    H2_ERR_PREFACE = -1, // the connection did not start with the preface
    H2_ERR_FRAME = -2,   // a frame broke the framing rules (type, stream, size, order)
    H2_ERR_HPACK = -3,   // a header block could not be decoded
    H2_ERR_MALFORMED =
        -4,            // a request's fields are malformed (pseudo-headers, names, values, length)
    H2_ERR_LIMIT = -5, // a limit of the reader was exceeded
};

// Bounds of what one connection may make the reader keep.
struct h2_limits {
    uint32_t max_block;         // compressed bytes of one header block (all its frames)
    uint32_t max_continuations; // CONTINUATION frames of one header block
    uint32_t max_streams;       // streams followed at once (open from the client's side)
    uint32_t max_held;          // streams waiting for their body at once
    uint32_t req_max;           // bytes of one assembled request (head and held body)
};

h2_limits h2_default_limits();

// Flags of a request handed to the callback.
enum : int {
    H2_REQ_COMPLETE =
        1, // the whole request (the stream ended); otherwise the body was cut at the limit
    H2_REQ_TRAILERS = 2, // trailer fields of a stream, under the stream's request line
};

// Called once for every assembled request: req is an HTTP/1.1 request (request line,
// Host, the fields, one Cookie line, Content-Length of the held body, blank line, body),
// len bytes, followed by a NUL. Return nonzero to stop reading (the stream is blocked).
using h2_request_fn = int (*)(void *ctx, uint32_t stream_id, const char *req, size_t len,
                              int flags);

struct h2_reader;

// none when memory is short.
h2_reader *h2_reader_new(const h2_limits &lim, h2_request_fn fn, void *ctx);
void h2_reader_free(h2_reader *r);

// Reads the next n bytes of the client's stream. H2_OK, H2_STOPPED or an error; after
// anything but H2_OK the reader takes nothing more.
int h2_reader_feed(h2_reader *r, const uint8_t *p, size_t n);
// Decides every stream whose head is complete but whose body is still arriving, with
// the part of the body held so far (its later DATA passes uninspected).
int h2_reader_force(h2_reader *r);

// Offset in the client's stream (bytes fed since the start) of the first byte that
// must be held back; UINT64_MAX when everything fed may go on.
uint64_t h2_reader_hold_from(const h2_reader *r);
uint64_t h2_reader_fed(const h2_reader *r);
// Highest stream id whose request was passed on; the stream id of the last block.
uint32_t h2_reader_last_passed(const h2_reader *r);
// Why the reader stopped: a short text for logs.
const char *h2_reader_error(const h2_reader *r);

// Frame boundaries of the bytes written to the client by the backend.
struct h2_out_track {
    uint64_t total; // bytes seen
    uint8_t hdr[H2_FRAME_HEADER_LEN];
    uint32_t hdr_fill;     // bytes of the current frame header seen
    uint64_t payload_left; // payload bytes of the current frame still to come
};

void h2_out_feed(h2_out_track *t, const uint8_t *p, size_t n);
inline bool h2_out_at_boundary(const h2_out_track *t) {
    return t->hdr_fill == 0 && t->payload_left == 0;
}
// Bytes of p (the next bytes the backend sends) that finish the current frame; SIZE_MAX
// when p ends before the frame does.
size_t h2_out_to_boundary(const h2_out_track *t, const uint8_t *p, size_t n);

// Frames the proxy writes itself. Each returns the bytes written to out, 0 when cap is too
// small. The block page is an HTTP/1 response text (status line, fields, blank line, body):
// HEADERS (HPACK without the dynamic table, so the client's decoder state is untouched) and
// DATA with END_STREAM on the stream.
size_t h2_block_frames(uint8_t *out, size_t cap, uint32_t stream_id, const char *page,
                       size_t page_len);
// An empty SETTINGS frame: what the server must send first, when the backend has not yet.
size_t h2_settings_frame(uint8_t *out, size_t cap);
size_t h2_goaway_frame(uint8_t *out, size_t cap, uint32_t last_stream_id, uint32_t code);
size_t h2_rst_frame(uint8_t *out, size_t cap, uint32_t stream_id, uint32_t code);
