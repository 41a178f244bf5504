// Relative file names of a configuration made absolute, so that a daemon that changed to "/"
// and every later reload read and write the files the operator named.
#include <string>

#include "config/cfg_keys.h"
#include "config/configuration.h"

namespace {

void absolute(char **p, const std::string &dir) {
    if (*p == nullptr || (*p)[0] == '\0' || (*p)[0] == '/') return;
    std::string full = dir + "/" + *p;
    config_assign_str(p, full.c_str());
}

void absolute_cert(cfg_cert_file *cf, const std::string &dir) {
    if (cf == nullptr) return;
    absolute(&cf->filename, dir);
    absolute(&cf->private_key, dir);
    absolute(&cf->ocsp_resp_file, dir);
}

} // namespace

void config_absolute_paths(quorvex_cfg *cfg, const char *dir) {
    if (cfg == nullptr || dir == nullptr || dir[0] != '/') return;
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    if (d == "/") d.clear(); // "/" + "/" + name would read "//name"
    absolute_cert(cfg->DEFAULT_PEM_FILE, d);
    for (cfg_cert_file *cf : cfg->PEM_FILES)
        absolute_cert(cf, d);
    for (front_arg *fa : cfg->FRONT_ARGS)
        for (cfg_cert_file *cf : fa->certs)
            absolute_cert(cf, d);
    for (size_t i = 0; i < cfg_key_count; i++)
        if (cfg_keys[i].path) absolute(&(cfg->*cfg_keys[i].field.s), d);
}
