// The proxy's configuration record, its frontend and certificate-file sub-records,
// the key validator, the configuration-file parser and the command line.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#define FRONT_ARG_MAGIC 0x07a16cb5u
#define CFG_CERT_FILE_MAGIC 0x58c280d2u

// Bits of TLS_PROTOS and front_arg::tls_protos.
#define QV_PROTO_SSLV3 0x01
#define QV_PROTO_TLSV1_0 0x02
#define QV_PROTO_TLSV1_1 0x04
#define QV_PROTO_TLSV1_2 0x08
#define QV_PROTO_TLSV1_3 0x10
#define QV_PROTOS_TLS 0x1e     // "tls": TLSv1.0 .. TLSv1.3
#define QV_PROTOS_SSL 0x1f     // "ssl": SSLv3 .. TLSv1.3
#define QV_PROTOS_DEFAULT 0x18 // TLSv1.2 + TLSv1.3

#define CONFIG_ERROR_BUF_SIZE 1024
#define QV_WORKERS_MAX 1024 // `workers` above this are capped
#define QUORVEX_VERSION "1.5.0"

// String-keyed table that keeps insertion order and tolerates duplicate keys.
// It does not own its records; the owner frees them (config_destroy, front_arg_destroy).
template <typename T> class cfg_table {
  public:
    struct entry {
        std::string key;
        T *rec;
    };
    class iterator {
      public:
        explicit iterator(typename std::vector<entry>::const_iterator it) : it_(it) {}
        T *operator*() const { return it_->rec; }
        iterator &operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const iterator &o) const { return it_ == o.it_; }
        bool operator!=(const iterator &o) const { return it_ != o.it_; }

      private:
        typename std::vector<entry>::const_iterator it_;
    };

    // Appends rec under key; an existing equal key is not looked for. Running out of memory
    // here ends the process as every other allocation of the configuration code does.
    void add(const char *key, T *rec) { entries_.push_back(entry{key ? key : "", rec}); }
    // First record in insertion order whose key equals key byte for byte, or none.
    T *find(const char *key) const {
        if (key == nullptr) return nullptr;
        for (const entry &e : entries_)
            if (e.key == key) return e.rec;
        return nullptr;
    }
    // Takes rec out of the table (does not free it); false when it is not there.
    bool remove(const T *rec) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->rec == rec) {
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    T *first() const { return entries_.empty() ? nullptr : entries_.front().rec; }
    T *last() const { return entries_.empty() ? nullptr : entries_.back().rec; }
    T *at(size_t i) const { return i < entries_.size() ? entries_[i].rec : nullptr; }
    iterator begin() const { return iterator(entries_.begin()); }
    iterator end() const { return iterator(entries_.end()); }
    // Empties the table, handing every record (in order) to the caller.
    std::vector<T *> take_all() {
        std::vector<T *> out;
        out.reserve(entries_.size());
        for (entry &e : entries_)
            out.push_back(e.rec);
        entries_.clear();
        return out;
    }

  private:
    std::vector<entry> entries_;
};

// One certificate file as configured.
struct cfg_cert_file {
    unsigned magic;         // CFG_CERT_FILE_MAGIC
    char *filename;         // PEM with the chain (and the key when private_key is none)
    char *private_key;      // separate key file, or none
    char *ocsp_resp_file;   // DER OCSP response to staple, or none
    double ocsp_mtim;       // mtime of ocsp_resp_file when verified
    int mark;               // set by the reload comparison when a context is kept
    int ocsp_verify_staple; // -1: use OCSP_VERIFY_STAPLE
    double mtim;            // later of the mtimes of filename and private_key
};
typedef cfg_table<cfg_cert_file> cfg_cert_table;

// One frontend as configured.
struct front_arg {
    unsigned magic; // FRONT_ARG_MAGIC
    char *host;     // none: wildcard
    char *port;
    cfg_cert_table certs;      // own certificates; the last one is the frontend's default
    char *key_text;            // "[host]:port" or "default"
    int match_global_certs;    // -1: not given
    int sni_nomatch_abort;     // -1: use SNI_NOMATCH_ABORT
    int prefer_server_ciphers; // -1: use PREFER_SERVER_CIPHERS
    char *ciphers;             // none: use CIPHERS
    int tls_protos;            // 0: use TLS_PROTOS
    int mark;                  // free for the reload comparison (matched)
};
typedef cfg_table<front_arg> front_arg_table;

// The configuration record; one field per key, named after the key.
struct quorvex_cfg {
    int CLIENT;
    int TLS_PROTOS;
    int WRITE_IP;
    int WRITE_PROXY_V1;
    int WRITE_PROXY_V2;
    int PROXY_PROXY;
    int PROXY_TLV;
    char *ALPN_PROTOS;
    unsigned char *ALPN_PROTOS_LV;
    unsigned ALPN_PROTOS_LV_LEN;
    char *CHROOT;
    int UID;
    int GID;
    front_arg_table FRONT_ARGS;
    front_arg *DEFAULT_FRONT_ARG;
    char *BACKEND_HOST;
    char *BACKEND_PORT;
    char *BACKEND_PATH;
    int64_t WORKERS;
    cfg_cert_table PEM_FILES;
    cfg_cert_file *DEFAULT_PEM_FILE;
    char *CIPHERS;
    char *SSL_ENGINE;
    int BACKLOG;
    int LOG_LEVEL;
    int SYSLOG;
    int SYSLOG_FACILITY;
    int KEEPALIVE;
    int BACKEND_REFRESH;
    int DAEMON;
    int PREFER_SERVER_CIPHERS;
    int BACKEND_CONNECT_TIMEOUT;
    int SSL_HANDSHAKE_TIMEOUT;
    int RECV_BUFSIZE;
    int SEND_BUFSIZE;
    char *LOG_FILENAME;
    int RING_SLOTS;
    int RING_DATA_LEN;
    char *PIDFILE;
    int SNI_NOMATCH_ABORT;
    int TEST;
    char *PEM_DIR;
    char *PEM_DIR_GLOB;
    int OCSP_VERIFY_STAPLE;
    char *OCSP_DIR;
    double OCSP_RESP_TMO;
    double OCSP_CONNECT_TMO;
    int OCSP_REFRESH_INTERVAL;
    // Hostile-load bounds, in seconds (0: off): a request head must complete within
    // CLIENT_HEADER_TIMEOUT of the handshake or of the previous response; an idle keep-alive
    // connection ends after CLIENT_IDLE_TIMEOUT; a backend silent for BACKEND_READ_TIMEOUT while
    // a request waits for its answer ends the connection.
    int CLIENT_HEADER_TIMEOUT;
    int CLIENT_IDLE_TIMEOUT;
    int BACKEND_READ_TIMEOUT;
    int MAX_CONNS_PER_CLIENT; // concurrent connections per client address, 0 = no cap
    int CORE_DUMPS;           // workers may dump core (they hold private keys)
};

// The active configuration of the process (set by main, replaced as a whole by a reload).
extern quorvex_cfg *CONFIG;

// Record lifecycle.
quorvex_cfg *config_new(void);
void config_destroy(quorvex_cfg *cfg);
front_arg *front_arg_new(void);
void front_arg_destroy(front_arg *fa);
cfg_cert_file *cfg_cert_file_new(void);
void cfg_cert_file_free(cfg_cert_file **cfptr);
void cfg_cert_add(cfg_cert_file *cf, cfg_cert_table *table);
void config_assign_str(char **dst, const char *v);
double mtim2double(const struct timespec &ts);

// Error buffer: the text of the most recent configuration failure.
void config_error_set(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *config_error_get(void);

// Key validator and value parsers. The validator returns 0 on success, 1 on failure;
// the value parsers return 1 on success, 0 on failure.
int config_param_validate(const char *k, const char *v, quorvex_cfg *cfg, const char *file,
                          int line);
int config_param_val_bool(const char *val, int *res);
int config_param_val_int(const char *str, int *dst, int non_negative);
int config_param_val_long(const char *str, int64_t *dst, int non_negative);
int config_param_host_port_wildcard(const char *str, char **addr, char **port, char **cert,
                                    int wildcard_okay, char **path);
int config_param_host_port(const char *str, char **addr, char **port, char **path);
int config_param_uds(const char *str, char **path);
int front_arg_add(quorvex_cfg *cfg, front_arg *fa);
int check_frontend_uniqueness(front_arg *cur_fa, quorvex_cfg *cfg);
int cfg_cert_vfy(cfg_cert_file *cf);
int config_scan_pem_dir(const char *pemdir, quorvex_cfg *cfg);
int create_alpn_callback_data(quorvex_cfg *cfg, char **error);

// Configuration file: 0 on success, 1 on failure (reason in the error buffer).
// path none, "" or "-" reads standard input.
int config_file_parse(const char *path, quorvex_cfg *cfg);
// The same over text already in memory; path only names the file in messages.
int config_text_parse(const char *text, size_t len, const char *path, quorvex_cfg *cfg);

// Command line: 0 on success; 1 on failure and after --help / --version.
// On 1 the caller prints config_error_get() and a newline to stderr and exits 1.
int config_parse_cli(int argc, char **argv, quorvex_cfg *cfg);
// Makes the relative file names of cfg (certificates, keys, staples, pem-dir, ocsp-dir, log
// and pid file) relative to the absolute directory dir.
void config_absolute_paths(quorvex_cfg *cfg, const char *dir);
// Forgets --tls, --ssl and --client remembered by earlier calls (tests only).
void config_reset_cli_flags(void);
void config_print_usage_fd(const char *prog, FILE *out);
void config_print_usage(const char *prog);

// Display helpers of the usage text (results share one static buffer).
const char *config_disp_str(const char *s);
const char *config_disp_bool(int b);
const char *config_disp_uid(int uid);
const char *config_disp_gid(int gid);
const char *config_disp_hostport(const char *host, const char *port);
const char *config_disp_log_facility(int facility);
// Name of a syslog facility code ("daemon", "local0", ...), or none.
const char *config_facility_name(int code);
