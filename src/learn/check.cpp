// Request-time learned checks: the arguments of a request to a frozen URL
// against its model (argument count, value length, digits-only values).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "learn/learn.h"
#include "waf/http_inspect.h"

// Each decoded argument is judged on its own against a frozen URL: first its position in the
// request, then its value length, then whether the value is digits only. The first test that fails
// decides the message, and chk_gan_arg_rules writes it into the request record. The name lookup
// goes through rule_order, which learn_index_rules has to rebuild whenever args_rules changes.
const char gan_msg_args[] = "Machine Learning : Too many args...";
const char gan_msg_attack[] = "Machine Learning : Detect an attack...";
const char gan_msg_number[] = "Machine Learning : Detect an attack,value is not a number...";

namespace {

// The shared prefix decides first, then the shorter name sorts lower: "id" comes before "id2".
// Sorting and searching must both use this order, or the binary search misses names.
int name_cmp(const arg_rule &r, const char *name, size_t len) {
    size_t m = std::min(r.name_len, len);
    int c = memcmp(r.name, name, m);
    if (c) return c;
    return r.name_len < len ? -1 : (r.name_len > len ? 1 : 0);
}

// The first rule of that name (exact bytes).
const arg_rule *find_rule(const url_node *node, const char *name, size_t len) {
    if (!node->rule_order) {
        for (uint32_t i = 0; i < node->n_rules; i++)
            if (name_cmp(node->args_rules[i], name, len) == 0) return &node->args_rules[i];
        return nullptr;
    }
    const uint32_t *b = node->rule_order, *e = node->rule_order + node->n_rules;
    // The searched value 0u is a dummy; the lambda compares with the captured name instead.
    const uint32_t *it = std::lower_bound(b, e, 0u, [&](uint32_t i, uint32_t) {
        return name_cmp(node->args_rules[i], name, len) < 0;
    });
    if (it != e && name_cmp(node->args_rules[*it], name, len) == 0) return &node->args_rules[*it];
    return nullptr;
}

} // namespace

void learn_index_rules(url_node *node) {
    free(node->rule_order);
    node->rule_order = nullptr;
    if (!node->n_rules) return;
    node->rule_order = static_cast<uint32_t *>(malloc(node->n_rules * sizeof(uint32_t)));
    if (!node->rule_order) return; // the linear search stands in
    for (uint32_t i = 0; i < node->n_rules; i++)
        node->rule_order[i] = i;
    // Stable: of equal names the first one learned (or loaded) is found.
    std::stable_sort(node->rule_order, node->rule_order + node->n_rules,
                     [&](uint32_t a, uint32_t b) {
                         const arg_rule &rb = node->args_rules[b];
                         return name_cmp(node->args_rules[a], rb.name, rb.name_len) < 0;
                     });
}

const char *gan_arg_finding(const url_node *node, const char *name, size_t name_len,
                            const char *value, size_t value_len, int ordinal) {
    if (!node || !node->gan_ready) return nullptr;
    double ord = double(ordinal);
    // Only an excess counts: with mean 3 and sigma 1, ordinal 7 passes (7 - 3 is not above 4) and
    // ordinal 8 is flagged.
    if (ord > node->mean && std::fabs(node->mean - ord) > 4 * node->sigma) return gan_msg_args;
    const arg_rule *r = find_rule(node, name, name_len);
    if (!r) return nullptr;
    // Both directions count here: with mean 10 and sigma 2, lengths 2 to 18 pass.
    if (std::fabs(r->mean - double(value_len)) > 4 * r->sigma) return gan_msg_attack;
    if (r->is_number)
        for (size_t i = 0; i < value_len; i++)
            if (value[i] < '0' || value[i] > '9') return gan_msg_number;
    return nullptr;
}

void chk_gan_arg_rules(const char *name, size_t name_len, const char *value, size_t value_len,
                       http_msg *msg, url_node *node, int ordinal) {
    const char *m = gan_arg_finding(node, name, name_len, value, value_len, ordinal);
    if (!m || !msg) return;
    msg->rule_id = GAN_RULE_ID;
    msg->log_msg = m;
    msg->match_str = value;
}
