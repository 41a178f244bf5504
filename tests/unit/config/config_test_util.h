// Helpers of the configuration tests: a scratch directory with files and sockets, and
// parsing of configuration texts.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "support/daemon.h"

namespace cfgtest {

class scratch_dir {
  public:
    scratch_dir() = default;
    ~scratch_dir() {
        for (int fd : socks_)
            close(fd);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return tmp_.path; }
    std::string file(const std::string &name, const std::string &content = "x\n") const {
        std::string p = tmp_.path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string subdir(const std::string &name) const {
        std::string p = tmp_.path + "/" + name;
        mkdir(p.c_str(), 0700);
        return p;
    }
    std::string symlink_to(const std::string &target, const std::string &name) const {
        std::string p = tmp_.path + "/" + name;
        if (::symlink(target.c_str(), p.c_str()) != 0) return "";
        return p;
    }
    // A bound UNIX socket; the returned path is short enough for sockaddr_un.
    std::string socket(const std::string &name) {
        std::string p = tmp_.path + "/" + name;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sun;
        memset(&sun, 0, sizeof(sun));
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", p.c_str());
        if (fd >= 0 && bind(fd, (struct sockaddr *)&sun, sizeof(sun)) == 0) socks_.push_back(fd);
        return p;
    }

  private:
    qtest::TempDir tmp_{"quorvex-config"};
    std::vector<int> socks_;
};

// Owns one configuration record.
struct cfg_holder {
    quorvex_cfg *cfg = config_new();
    ~cfg_holder() { config_destroy(cfg); }
    quorvex_cfg *operator->() const { return cfg; }
};

// Parses text as a configuration file written to dir; returns config_file_parse's result.
inline int parse_text(const scratch_dir &dir, const std::string &text, quorvex_cfg *cfg,
                      std::string *path_out = nullptr) {
    std::string p = dir.file("test.cfg", text);
    if (path_out) *path_out = p;
    return config_file_parse(p.c_str(), cfg);
}

inline std::string str(const char *s) {
    return s ? s : "(none)";
}

// Keys of a table in order.
template <typename T> std::vector<std::string> keys_of(const cfg_table<T> &t, char *T::*field) {
    std::vector<std::string> out;
    for (T *r : t)
        out.push_back(str(r->*field));
    return out;
}

// Replaces any "%d"-free placeholder {DIR} in s with the directory path.
inline std::string subst(std::string s, const std::string &dir) {
    for (size_t at; (at = s.find("{DIR}")) != std::string::npos;)
        s.replace(at, 5, dir);
    return s;
}

} // namespace cfgtest
