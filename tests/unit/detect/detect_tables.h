// Tables of values grouped by technique, checked against one detector.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct DetectGroup {
    const char *technique;
    std::vector<std::string> values;
};

inline void expect_all(bool (*detector)(const char *, size_t),
                       const std::vector<DetectGroup> &groups, bool want) {
    for (const DetectGroup &g : groups)
        for (const std::string &v : g.values)
            EXPECT_EQ(detector(v.data(), v.size()), want) << g.technique << ": [" << v << "]";
}

// Deterministic picks for generated soups of values: a number below n per call.
struct Picks {
    uint32_t state;
    uint32_t operator()(uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    }
};

// The pieces of a list separated by sep (pieces may be blanks or empty).
inline std::vector<std::string> pieces_of(const std::string &list, char sep = '|') {
    std::vector<std::string> out;
    for (size_t b = 0, e; b <= list.size(); b = e + 1) {
        e = list.find(sep, b);
        if (e == std::string::npos) e = list.size();
        out.push_back(list.substr(b, e - b));
    }
    return out;
}
