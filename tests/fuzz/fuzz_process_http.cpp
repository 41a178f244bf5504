// Arbitrary chunk sequences through request inspection.
//
// Input: byte 0 picks the action mode and ErrIsAttack; then records of a
// 2-byte big-endian length followed by that many bytes, each one chunk (the
// last record takes what is left). The request buffer has the smallest
// allowed size, on the heap, so any write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "waf/http_inspect.h"
#include "waf/pool.h"
#include "waf/rules.h"

namespace {

void add_rule(nx_array **list, int id, int kind, const char *text) {
    auto *br = static_cast<nx_basic_rule *>(ngx_pcalloc(cf_pool, sizeof(nx_basic_rule)));
    if (!br) abort();
    br->match_type = kind;
    if (kind == MATCH_STR) br->str = nx_pool_str(text, strlen(text), true);
    if (kind == MATCH_RX) br->rx = nx_compile_rx(text);
    nx_rule r{};
    r.id = id;
    r.log_msg = nx_pool_str("fuzz", 4, false);
    r.br = br;
    nx_rule_list_push(list, &r);
}

bool init_once() {
    if (init_pools() != 1) abort();
    add_rule(&main_cf->arg_rules, 1100, MATCH_STR, "evil");
    add_rule(&main_cf->arg_rules, 1101, MATCH_RX, "union.+select");
    add_rule(&main_cf->arg_rules, 1102, MATCH_SQLI, nullptr);
    add_rule(&main_cf->path_rules, 1300, MATCH_STR, "/admin");
    add_rule(&main_cf->header_rules, 1200, MATCH_XSS, nullptr);
    add_rule(&main_cf->cookie_rules, 1400, MATCH_STR, "bad");
    add_rule(&main_cf->file_rules, 1500, MATCH_STR, ".php");
    add_rule(&main_cf->ddos_rules, 20, MATCH_STR, "/login");
    add_rule(&main_cf->name_rules, 1600, MATCH_STR, "evilname");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = init_once();
    (void)ready;
    if (size < 1) return 0;
    gvar.action = (data[0] & 1) ? NX_ACTION_DROP : NX_ACTION_ALERT;
    gvar.err_is_attack = (data[0] >> 1) & 1;
    gvar.request_body_partial = (data[0] >> 2) & 1;
    // Small limits, so that inputs reach them.
    gvar.request_header_limit = (data[0] & 8) ? 300 : 0;
    gvar.request_body_limit = (data[0] & 16) ? 200 : 0;
    data++;
    size--;

    std::vector<char> buf(HTTP_BUF_MIN_SIZE);
    http_msg msg{};
    http_msg_attach(&msg, buf.data(), buf.size());
    while (size > 0) {
        size_t n = size;
        if (size >= 2) {
            size_t want = (size_t(data[0]) << 8) | data[1];
            data += 2;
            size -= 2;
            n = want < size ? want : size;
        }
        if (n == 0) continue;
        int v = process_http(reinterpret_cast<const char *>(data), n, &msg);
        // As the connection does: report, go on after an alert, forward what passed.
        for (int round = 0; v == HTTP_ALERT && msg.more && round <= int(n); round++)
            v = process_http(nullptr, 0, &msg);
        if (v != 0 && v != 1 && v != 2 && v != 4 && v != 8) abort();
        if (msg.buf_len >= msg.buf_size || msg.buf[msg.buf_len] != 0) abort();
        const char *out = nullptr;
        size_t k = http_output(&msg, &out);
        if (k && (!out || out < msg.raw || out + k > msg.raw + msg.raw_len)) abort();
        http_output_done(&msg, k);
        if (v == HTTP_DROP || v == HTTP_REFUSE) break; // the connection would close here
        data += n;
        size -= n;
    }
    http_msg_release(&msg);
    return 0;
}
