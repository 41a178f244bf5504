// quorvex-detect: runs the SQL-injection and XSS detectors over a file of
// values, one value per line.
//
//   quorvex-detect [-u] FILE               one line "S X" per value (0/1 each)
//   quorvex-detect -T sqli|xss [-u] FILE   one line: values_per_s=V MB_per_s=M
//
// -u percent-decodes each line first (%XX in either case; a '%' without two
// hex digits stays, '+' stays). The line feed is not part of the value.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "detect/detect.h"

namespace {

// Turns a file of lines into values and either classifies them or measures one detector's speed.
// main parses the arguments and settles the mode before opening the file, then loads every value
// into memory, so timing covers no file reading or decoding. Bad arguments exit with 2, a failed
// read or short output write with 1.
int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass and never rescans its output, so "%2541" becomes "%41", not "A".
// Because lines are split first, "%0A" puts a line feed inside a value.
std::string percent_decode(const std::string &in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        // Both digits must lie inside the string: "%41" passes at i = 0 since 2 < 3, while "%4" is
        // copied as it stands.
        if (in[i] == '%' && i + 2 < in.size()) {
            int h = hexval(static_cast<unsigned char>(in[i + 1]));
            int l = hexval(static_cast<unsigned char>(in[i + 2]));
            if (h >= 0 && l >= 0) {
                // For "%2F" this is 2 * 16 + 15 = 47, the byte '/'.
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

// Returns false on an open or read error; after a read error, out still holds the values gathered
// so far.
bool read_values(const char *path, bool decode, std::vector<std::string> &out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    std::string cur;
    char buf[65536];
    size_t got;
    bool pending = false;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < got; i++) {
            if (buf[i] == '\n') {
                // An empty line still yields an empty value, which keeps output lines matched to
                // input lines.
                out.push_back(decode ? percent_decode(cur) : cur);
                cur.clear();
                pending = false;
            } else {
                // cur outlives the buffer, so a line spanning two reads stays whole; a carriage
                // return is kept as part of the value.
                cur.push_back(buf[i]);
                pending = true;
            }
        }
    }
    // The error state has to be read before fclose ends the stream's life.
    bool err = std::ferror(f) != 0;
    std::fclose(f);
    // Keeps a last line without a line feed; a file ending in one gains no extra empty value.
    if (pending) out.push_back(decode ? percent_decode(cur) : cur);
    return !err;
}

int usage() {
    std::fprintf(stderr, "usage: quorvex-detect [-u] FILE\n"
                         "       quorvex-detect -T sqli|xss [-u] FILE\n");
    return 2;
}

int classify(const std::vector<std::string> &vals) {
    std::string out;
    // Each value takes exactly four bytes, such as "1 0\n".
    out.reserve(vals.size() * 4);
    for (const std::string &v : vals) {
        out.push_back(detect_sqli(v.data(), v.size()) ? '1' : '0');
        out.push_back(' ');
        out.push_back(detect_xss(v.data(), v.size()) ? '1' : '0');
        out.push_back('\n');
    }
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}

int timing(bool (*fn)(const char *, size_t), const std::vector<std::string> &vals) {
    using clock = std::chrono::steady_clock;
    size_t bytes = 0;
    for (const std::string &v : vals)
        bytes += v.size();
    // Volatile, so the compiler cannot drop detector calls whose results are otherwise unused.
    volatile size_t sink = 0;
    for (const std::string &v : vals)
        sink = sink + fn(v.data(), v.size()); // warm-up
    size_t passes = 0;
    auto start = clock::now();
    double secs = 0;
    // At least 2 s of whole passes; bounded by a pass cap for empty input.
    while (secs < 2.0 && passes < 100000000) {
        for (const std::string &v : vals)
            sink = sink + fn(v.data(), v.size());
        passes++;
        // The clock is read only between passes, so a large file can run well past 2 s.
        secs = std::chrono::duration<double>(clock::now() - start).count();
        // Without values the loop ends after pass 1001 and both rates print as zero.
        if (vals.empty() && passes > 1000) break;
    }
    // Guards the divisions below against a zero interval.
    if (secs <= 0) secs = 1e-9;
    // 3 passes over 1000 values in 2 s give 1500 values per second.
    double vps = static_cast<double>(passes) * static_cast<double>(vals.size()) / secs;
    double mbps = static_cast<double>(passes) * static_cast<double>(bytes) / 1e6 / secs;
    std::printf("values_per_s=%.0f MB_per_s=%.2f\n", vps, mbps);
    (void)sink;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    bool decode = false;
    const char *mode = nullptr;
    const char *file = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-u") == 0) {
            decode = true;
        } else if (std::strcmp(argv[i], "-T") == 0) {
            if (i + 1 >= argc) return usage();
            // Takes the next argument unchecked; the name is compared only after the loop.
            mode = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1] != 0) {
            return usage();
        } else if (!file) {
            file = argv[i];
        } else {
            return usage();
        }
    }
    if (!file) return usage();
    bool (*fn)(const char *, size_t) = nullptr;
    if (mode) {
        if (std::strcmp(mode, "sqli") == 0)
            fn = detect_sqli;
        else if (std::strcmp(mode, "xss") == 0)
            fn = detect_xss;
        else
            return usage();
    }
    std::vector<std::string> vals;
    if (!read_values(file, decode, vals)) {
        std::fprintf(stderr, "quorvex-detect: cannot read %s\n", file);
        return 1;
    }
    return fn ? timing(fn, vals) : classify(vals);
}
