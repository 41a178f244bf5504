// Every value a request yields passes here on its way to the rule lists.
#include "waf/http_items.h"

#include "waf/http_inspect.h"
#include "waf/rules.h"

// Maps one request value to the zones whose rules apply to its kind; a cookie or a file part goes
// through two of them. Results are left in msg, and only a DDOS match is also read from the return
// value, to set ddos_hit.
http_item_observer http_observer = nullptr;

namespace {

// Borrows the bytes without copying, so s must outlive the returned nx_str.
nx_str str_of(const char *s, size_t len) {
    nx_str v;
    v.len = len;
    v.data = reinterpret_cast<decltype(v.data)>(const_cast<char *>(s));
    return v;
}

int check(const char *s, size_t len, int zone, http_msg *msg, const char *name = nullptr,
          size_t name_len = 0) {
    const nx_str v = str_of(s, len);
    return chk_all_rules_named(&v, zone, name, name_len, msg);
}

} // namespace

void http_visit(http_msg *msg, const http_item *it) {
    // A null item stops here, so the end-of-request call has to go to http_observer directly.
    if (!msg || !it) return;
    switch (it->kind) {
    case HTTP_ITEM_PATH:
        if (check(it->value, it->value_len, ZONE_DDOS, msg) == 1) msg->ddos_hit = 1;
        check(it->value, it->value_len, ZONE_PATH, msg);
        break;
    case HTTP_ITEM_URL:
        check(it->value, it->value_len, ZONE_PATH, msg);
        break;
    case HTTP_ITEM_ARG: {
        if (it->name && it->name_len) check(it->name, it->name_len, ZONE_ARG_NAME, msg);
        const nx_str value = str_of(it->value, it->value_len);
        const nx_str plus = str_of(it->plus_value, it->plus_value_len);
        const bool has_value = it->value && it->value_len;
        const bool has_plus = it->plus_value && it->plus_value_len;
        // With both forms present, one call gets both readings, such as "a+b" and "a b"; a lone
        // plus form is checked as an ordinary value.
        if (has_value)
            chk_all_rules_form(&value, has_plus ? &plus : nullptr, ZONE_ARG_VALUE, msg,
                               it->plus_blanked);
        else if (has_plus)
            chk_all_rules_named(&plus, ZONE_ARG_VALUE, nullptr, 0, msg);
        break;
    }
    case HTTP_ITEM_HEADER:
        if (it->value && it->value_len)
            check(it->value, it->value_len, ZONE_HEADER, msg, it->name, it->name_len);
        break;
    case HTTP_ITEM_COOKIE:
        // One cookie's value: for cookie rules, and for header rules of the Cookie header.
        if (it->value && it->value_len) {
            check(it->value, it->value_len, ZONE_COOKIE, msg);
            // The rules get the header's name, 6 bytes long, not the cookie's own name.
            check(it->value, it->value_len, ZONE_HEADER, msg, "cookie", 6);
        }
        break;
    case HTTP_ITEM_FILE:
        if (it->name && it->name_len) check(it->name, it->name_len, ZONE_ARG_NAME, msg);
        if (it->value && it->value_len) check(it->value, it->value_len, ZONE_FILE_NAME, msg);
        break;
    default:
        break;
    }
    // Reached for empty values and unknown kinds too, even though no rule ran for them.
    if (http_observer) http_observer(msg, it);
}
