// The HTTP/2 frame reader's own cost per request (no rules: the callback does nothing):
// a connection of many streams with header blocks from a real HPACK encoder (so most
// fields come from the dynamic table, as with browsers), fed in 16 KiB pieces as TLS
// records would bring them. GET streams end with their HEADERS; POST streams carry a
// 1 KiB form body in one DATA frame and are assembled with it.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <string>
#include <utility>
#include <vector>

#include "waf/h2_inspect.h"

namespace {

std::string frame(uint8_t type, uint8_t flags, uint32_t sid, const std::string &p) {
    size_t n = p.size();
    std::string f{char(n >> 16),   char(n >> 8),    char(n),        char(type), char(flags),
                  char(sid >> 24), char(sid >> 16), char(sid >> 8), char(sid)};
    return f + p;
}

std::string connection(int streams, bool post) {
    nghttp2_hd_deflater *d = nullptr;
    nghttp2_hd_deflate_new(&d, 4096);
    std::string c(H2_PREFACE, H2_PREFACE_LEN);
    c += frame(4, 0, 0, "");
    std::string body(1024, 'x');
    for (int i = 0; i < 1024; i += 64)
        body.replace(size_t(i), 8, "&field=v");
    for (int i = 0; i < streams; i++) {
        std::string path = "/shop/item.php?id=" + std::to_string(i) + "&cat=shoes&sort=price";
        std::vector<std::pair<std::string, std::string>> f = {
            {":method", post ? "POST" : "GET"},
            {":scheme", "https"},
            {":authority", "shop.example.com"},
            {":path", path},
            {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0"},
            {"accept", "text/html,application/xhtml+xml"},
            {"accept-language", "en-US,en;q=0.5"},
            {"cookie", "session=0123456789abcdef"},
            {"cookie", "theme=dark"}};
        if (post) f.push_back({"content-type", "application/x-www-form-urlencoded"});
        std::vector<nghttp2_nv> nv;
        for (auto &p : f)
            nv.push_back({(uint8_t *)p.first.data(), (uint8_t *)p.second.data(), p.first.size(),
                          p.second.size(), NGHTTP2_NV_FLAG_NONE});
        std::string blk(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()), '\0');
        ssize_t n =
            nghttp2_hd_deflate_hd(d, (uint8_t *)blk.data(), blk.size(), nv.data(), nv.size());
        blk.resize(size_t(n));
        uint32_t sid = uint32_t(2 * i + 1);
        c += frame(1, post ? 4 : 5, sid, blk);
        if (post) c += frame(0, 1, sid, body);
    }
    nghttp2_hd_deflate_del(d);
    return c;
}

int count_request(void *ctx, uint32_t, const char *, size_t, int) {
    ++*static_cast<int *>(ctx);
    return 0;
}

void run(benchmark::State &state, bool post) {
    const int streams = 1000;
    std::string c = connection(streams, post);
    for (auto _ : state) {
        int seen = 0;
        h2_reader *r = h2_reader_new(h2_default_limits(), count_request, &seen);
        for (size_t i = 0; i < c.size(); i += 16384)
            h2_reader_feed(r, (const uint8_t *)c.data() + i, std::min<size_t>(16384, c.size() - i));
        h2_reader_free(r);
        if (seen != streams) state.SkipWithError("requests lost");
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * streams);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}

void BM_h2_reader_get(benchmark::State &state) {
    run(state, false);
}
void BM_h2_reader_post_1k(benchmark::State &state) {
    run(state, true);
}

} // namespace

BENCHMARK(BM_h2_reader_get);
BENCHMARK(BM_h2_reader_post_1k);
