// The naxsi-dialect reader on arbitrary files, then every inspection point on
// a few values against whatever rule set came out. Any bytes must give skipped
// lines and rules that never match, never a crash, a hang or a leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

int fd = -1;
std::string fd_dir;
std::string fd_name;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // An in-memory file read through /proc keeps the disk out of the loop.
    fd = memfd_create("naxsi-rules", 0);
    if (fd < 0) abort();
    fd_dir = "/proc/self/fd/";
    fd_name = std::to_string(fd);
    // "ngx_conf_log_error" and friends would flood the output.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    if (init_pools() != 1) abort();
    read_naxsi_config_file(fd_dir.c_str(), fd_name.c_str());

    if (gvar.block_page_len != 0 && !gvar.block_page) abort();
    static const char *const values[] = {"select 1 union",    "/etc/passwd", "<script>", "",
                                         "\xc3\xa9t\xc3\xa9", "a\xc0\xaf"};
    static const int zones[] = {ZONE_USER_AGENT, ZONE_PATH,   ZONE_ARG_VALUE,
                                ZONE_FILE_NAME,  ZONE_COOKIE, ZONE_DDOS};
    for (const char *v : values) {
        std::string buf(v);
        nx_str s{buf.size(), reinterpret_cast<u_char *>(buf.data())};
        http_msg msg{};
        for (int z : zones)
            chk_all_rules(&s, z, &msg);
    }
    return 0;
}
