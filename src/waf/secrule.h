// ModSecurity-language engine for rule sets written for anomaly scoring, such as the OWASP
// Core Rule Set: transaction variables and setvar, macros, SecAction, SecDefaultAction,
// SecMarker/skipAfter, chains, phases 1 and 2 in file order, the disruptive actions,
// ctl: exclusions, the operators, transformations and request variables those files use.
//
// A ".conf" file that uses setvar or transaction variables (TX), or SecAction, SecMarker,
// SecDefaultAction, skipAfter or ctl, is read by this engine; files without any of them
// stay with the first-match reader of modsecurity.h. The engine runs
// beside the rule lists: phase 1 when a request head is complete, phase 2 when its body
// is (or at once for a request without a body). A disruptive verdict becomes the request's
// finding (rule id, message, matched value) like a rule-list finding.
#pragma once

#include <cstddef>
#include <cstdint>

struct http_msg;

// True when the text of a rule file is written for this engine (see above).
bool secrule_file_wanted(const char *text, size_t len);
// Reads one rule file into the engine's rule set. Phrase and data files named by its rules
// are looked up in dir. Returns 0, or -1 when the file cannot be read.
int secrule_read_file(const char *dir, const char *file);
// Reads rule text (for tests and tools); dir as above, name used in messages.
int secrule_read_text(const char *dir, const char *name, const char *text, size_t len);
// After the last file: resolves markers and exclusions, builds what evaluation needs and
// prints the one-time notices (response-side rules skipped, unsupported constructs).
void secrule_finish_load();
// Drops the engine's rule set (a new rule set is about to be built).
void secrule_reset();
// Number of request-side rules (chains count once) in the engine's rule set.
size_t secrule_rule_count();

// Request hooks (called by the inspection): the raw head before anything decodes it, the
// raw body before anything decodes it, and the end of the request.
void secrule_on_head(http_msg *msg);
void secrule_on_body(http_msg *msg);
void secrule_on_end(http_msg *msg);
// Returns the connection's transaction state to the worker's free list.
void secrule_release(http_msg *msg);

// Result of the last transaction evaluated (tests, tools): the anomaly score variable
// "tx.anomaly_score" (or -1 when unset) and whether a rule disrupted the request.
struct secrule_outcome {
    long anomaly_score;
    int disrupted;
    long rule_id;
    char message[512];
};
const secrule_outcome *secrule_last_outcome();
// Client address the next transactions report as REMOTE_ADDR (tests; "" by default).
void secrule_set_remote_addr(const char *addr);
