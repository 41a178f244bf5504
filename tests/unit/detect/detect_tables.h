// Tables of values grouped by technique, checked against one detector.
#pragma once

#include <gtest/gtest.h>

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
