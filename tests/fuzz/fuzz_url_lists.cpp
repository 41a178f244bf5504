// The white and black URL list files on arbitrary bytes, then look-ups of a few paths:
// any bytes must give a usable (possibly empty) list, never a crash, a hang or a leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "waf/http_inspect.h"
#include "waf/url_lists.h"

namespace {

std::string dir;

void put(const std::string &name, const uint8_t *data, size_t size) {
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/quorvex-fuzz-urls-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The same bytes serve as both lists; the black list gets them reversed so that the two
    // differ in where their lines break.
    std::string rev(reinterpret_cast<const char *>(data), size);
    rev.assign(rev.rbegin(), rev.rend());
    put("white_url.data", data, size);
    put("black_url.data", reinterpret_cast<const uint8_t *>(rev.data()), rev.size());
    free_www_files();
    read_www_files(dir.c_str());
    read_white_url(dir.c_str());
    read_black_url(dir.c_str());
    static const char *const paths[] = {"/", "/index.html", "/admin/login.php", "", "/a/b/c"};
    for (const char *p : paths) {
        http_msg msg{};
        find_www_file(p, &msg);
    }
    std::string first(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
    if (first.find('\0') == std::string::npos) {
        http_msg msg{};
        find_www_file(first.c_str(), &msg);
    }
    return 0;
}
