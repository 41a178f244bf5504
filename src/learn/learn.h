// Learning module: per-URL capture of clean requests into training files,
// the parameter statistics learned from them, their freezing into GAN rules
// ("rules/gan.rule") and the request-time checks against frozen URLs.
//
// Everything runs inside the worker that handles the request; each worker has
// its own URL tree, capture slots and statistics, inherited at fork from what
// the manager loaded at start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "learn/rbtree.h"

struct http_msg;

// ---- limits and fixed numbers ----------------------------------------------------
constexpr uint32_t LEARN_SLOTS = 2048;    // slot 0 unused
constexpr uint32_t LEARN_MAX_URLS = 2047; // capture registers at most this many URLs
constexpr size_t LEARN_SLOT_SIZE = 8320;
constexpr size_t LEARN_PAYLOAD_MAX = 8192;  // capture candidates: 1..8192 bytes
constexpr size_t LEARN_SLOT_LIMIT = 8191;   // payload + used + 20 must stay within
constexpr size_t LEARN_HDR = 16;            // training record header
constexpr uint32_t LEARN_STEP = 500;        // learning at every 500th sample
constexpr uint32_t LEARN_FREEZE = 1000;     // frozen after more samples than this
constexpr size_t LEARN_RECORDS_READ = 1000; // records read from a training file
constexpr uint32_t LEARN_MIN_WINDOW = 500;  // samples in the percentile window
constexpr size_t LEARN_NAME_MAX = 128;      // longest name counted
constexpr size_t LEARN_VALUE_MAX = 1024;    // longest value counted
constexpr uint64_t LEARN_MAX_PARAMS = 256;  // parameters per recorded request
constexpr size_t LEARN_MAX_NAMES = 1024;    // distinct names followed in one step
constexpr time_t LEARN_FLUSH_SECS = 300;
constexpr size_t LEARN_FILE_SEG_MAX = 64; // path segment kept in a training file name
constexpr size_t LEARN_URL_MAX = 1023;
constexpr size_t GAN_BUF = 16384;
constexpr size_t GAN_USABLE = 16128;
constexpr int GAN_RULE_ID = 888;

enum { LEARN_MODE_COUNT = 0, LEARN_MODE_LEARN = 1 };
enum { LEARN_GET = 1, LEARN_POST = 8 };

// One learned parameter.
struct arg_rule {
    char *name; // own copy, NUL-terminated
    size_t name_len;
    double sigma;
    double mean;
    int64_t num;
    int32_t is_number;
};

// One URL of the tree `cache`; starts with the layout of ngx_rbtree_text_node.
struct url_node {
    ngx_rbtree_node_t node; // key: CRC-32 of the URL text
    char *url;              // own copy of the URL key text
    uint32_t slot_id;       // 1..2047 or 0 (no slot)
    uint32_t buf_len;       // bytes used in the slot
    uint32_t samples;
    time_t last_save;
    double mean; // parameter-count statistics
    double sigma;
    int64_t sample_num; // requests behind them; 0 while none were computed
    arg_rule *args_rules;
    uint32_t n_rules;
    uint32_t *rule_order; // indices of args_rules sorted by name (frozen nodes)
    uint32_t gan_ready;
    uint32_t file_full; // the training file holds all the records learning reads
    uint32_t from_gan;  // loaded from the GAN file
};

// ---- process state (per process; workers inherit the manager's) ----------------
extern ngx_rbtree_t *cache;
extern uint32_t g_count_file;
extern int g_http_mt; // LEARN_POST while a POST is captured, else 0
extern char GAN_FILE[256];
extern char TRAIN_LOG_DIR[256];

// Start-up: paths, CRC tables, the tree, the GAN file, the training directory. Returns 0,
// or -1 (after printing why) when the tree cannot be had; other trouble only turns
// learning off.
int ai_file_train_init(const char *exe_dir);
// Gives "train/" to the worker user (uid/gid as configured, -1 for none) with mode
// 0700; the user is known only once the command line is read, after the firewall
// start-up. Turns learning off (and says why) when that is not possible.
void ai_train_set_owner(int uid, int gid);
// Learning active (training directory and GAN file usable).
bool learn_enabled();

// Capture (called for clean requests). Returns the URL node when the URL is
// frozen, so that the caller runs the learned checks; else none.
url_node *save_train_http_data(const char *url, const char *payload, size_t len, int method);
url_node *save_train_http_post_data(const char *uri_dir, const char *uri_file, const char *body,
                                    size_t len, http_msg *msg);

// Parameters with a non-empty name and value (mode count); 0 for JSON bodies of a
// POST capture and when a name or value is too long.
uint64_t analyse_train_param(const char *text, const char *end, int mode);

// One learning step from the URL's training file. 0 when a model was learned from
// it, -1 when the step was abandoned (the previous model stays).
int read_train_http_file(const char *url, uint32_t crc, url_node *node);
// The same on the bytes of a training file (data is changed in place).
int learn_from_train_data(url_node *node, char *data, size_t len);

// Freezing: appends the node's GAN record; 0 and gan_ready set on success.
int ai_gen_adv_net(url_node *node);
// Builds the node's GAN record into out (GAN_BUF bytes); its length, or 0 when the
// node cannot be frozen.
size_t gan_build_record(const url_node *node, unsigned char *out);
// Loads GAN_FILE into the tree (start-up).
void read_gan_rule();
// Loads GAN records from bytes; the number of URLs loaded.
size_t gan_load_buffer(const unsigned char *data, size_t len);
int ai_insert_gan_rule(url_node *node, const char *name, int is_number, double mean, double sigma);

// Request-time checks of one decoded argument against a frozen URL; the message
// of the finding, or none. ordinal: 1-based among arguments with name and value.
const char *gan_arg_finding(const url_node *node, const char *name, size_t name_len,
                            const char *value, size_t value_len, int ordinal);
// The same, reporting into the record (rule 888, message, value).
void chk_gan_arg_rules(const char *name, size_t name_len, const char *value, size_t value_len,
                       http_msg *msg, url_node *node, int ordinal);

extern const char gan_msg_args[];
extern const char gan_msg_attack[];
extern const char gan_msg_number[];

// ---- helpers shared by the module's files, tests and tools ---------------------
url_node *learn_lookup(const char *url);
url_node *ngx_insert_file(const char *url, uint32_t crc, bool from_gan);
// Training file name (relative to "train/") of a URL; false when the URL has no "/".
bool train_file_name(const char *url, uint32_t crc, bool post, char *out, size_t size);
// Writes one training record (header, masked payload, NUL) at out; its size.
size_t train_build_record(const char *payload, size_t len, char *out);
// Flushes the node's slot to its training file.
void save_train_http_file(url_node *node);
// A name that may be learned: no control bytes, quotes or NUL.
bool learn_name_ok(const char *name, size_t len);
// Sorts the node's rule index (after its rules changed).
void learn_index_rules(url_node *node);
void learn_free_rules(url_node *node);
// Frees the whole tree and every node (tests and fuzzing; the daemon never does).
void learn_reset();
// Test seams: directory descriptors in place of the start-up ones.
void learn_use_dirs(int train_dir_fd, int gan_fd);
// Time source (tests).
extern time_t (*learn_now)(time_t *);
// Slot bytes of a node (tests).
const char *learn_slot(const url_node *node);
