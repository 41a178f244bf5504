// Releases the compiled expressions of the current rule set, so that tests which build
// many rule sets (init_pools drops the pool, not the expression code) stay leak-free.
#pragma once

#include <set>

#include "waf/pool.h"
#include "waf/rules.h"
#include "waf/regex.h"

inline void modsec_release_rule_set() {
    if (!main_cf) return;
    nx_array *lists[] = {main_cf->header_rules, main_cf->path_rules,   main_cf->arg_rules,
                         main_cf->file_rules,   main_cf->cookie_rules, main_cf->ddos_rules};
    std::set<nx_regex_compiled *> seen;
    for (nx_array *a : lists) {
        if (!a) continue;
        auto *r = static_cast<nx_rule *>(a->elts);
        for (uintptr_t i = 0; i < a->nelts; ++i)
            if (r[i].br && r[i].br->rx && r[i].br->rx->regex) seen.insert(r[i].br->rx->regex);
    }
    for (nx_regex_compiled *re : seen)
        nx_regex_free(re);
    for (nx_array *a : lists) {
        if (!a) continue;
        auto *r = static_cast<nx_rule *>(a->elts);
        for (uintptr_t i = 0; i < a->nelts; ++i)
            if (r[i].br && r[i].br->rx) r[i].br->rx->regex = nullptr;
    }
}
