// One inspection record for all requests of a run, as on a keep-alive connection, over a
// buffer the size of a connection's spare ring buffer; released at the end of the run.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/ringbuffer.h"
#include "waf/http_inspect.h"

struct KeepAliveRecord {
    std::vector<char> buf = std::vector<char>(RINGBUFFER_DEFAULT_DATA_LEN + 1);
    http_msg msg{};

    KeepAliveRecord() { http_msg_attach(&msg, buf.data(), buf.size()); }
    ~KeepAliveRecord() { http_msg_release(&msg); }
    KeepAliveRecord(const KeepAliveRecord &) = delete;
    KeepAliveRecord &operator=(const KeepAliveRecord &) = delete;

    // Inspects one request; the run fails unless it passed as a clean one.
    void inspect_clean(benchmark::State &state, const std::string &req) {
        int v = http_inspect_request(req.data(), req.size(), &msg);
        benchmark::DoNotOptimize(v);
        if (v != HTTP_NEW_HEAD) state.SkipWithError("request was not clean");
    }
};
