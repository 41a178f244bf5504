// The OCSP refresh process: one libev loop of one-shot timers, one per certificate with an
// OCSP responder. Each timer fetches a response synchronously (connect and exchange bounded
// by ocsp-connect-tmo and ocsp-resp-tmo), checks it, installs it in this process's copy of
// the context and writes it to the staple cache file by rename, then schedules the next
// refresh from the staple's next-update.
#include "proxy/ocsp_refresh.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "config/configuration.h"
#include "proxy/frontend.h"
#include "proxy/manager.h"
#include "proxy/ocsp.h"
#include "proxy/proc_hygiene.h"
#include "proxy/sni.h"
#include "proxy/tls_log.h"
#include "util/check.h"

// The request-context calls are deprecated in OpenSSL 3 but remain the non-blocking
// interface for one OCSP exchange.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct ev_loop *qocsp_loop = nullptr;
double (*qocsp_clock)(void) = Time_now;

namespace {

std::vector<ocsp_task *> tasks;
// Read end becomes readable once SIGTERM/SIGINT arrived (or the manager is gone).
int term_pipe[2] = {-1, -1};
volatile sig_atomic_t terminating = 0;
// Temporary cache file being written, removed if the process has to leave meanwhile.
std::string cur_tmp;
ev_io term_watcher;
ev_timer ppid_timer;

void on_term_signal(int) {
    int e = errno;
    terminating = 1;
    if (term_pipe[1] >= 0) {
        char c = 1;
        ssize_t r = write(term_pipe[1], &c, 1);
        (void)r;
    }
    errno = e;
}

void close_listeners() {
    for (frontend *fr : frontends)
        for (listen_sock *ls : fr->socks) {
            if (ls->sock > 0) close(ls->sock);
            ls->sock = -1;
        }
}

// Leaves the process; nothing of ours stays behind in ocsp-dir.
[[noreturn]] void leave(int status) {
    if (!cur_tmp.empty()) unlink(cur_tmp.c_str());
    _exit(status);
}

void term_cb(struct ev_loop *l, ev_io *, int) {
    ev_break(l, EVBREAK_ALL);
}

void ppid_cb(struct ev_loop *l, ev_timer *, int) {
    if (getppid() == master_pid) return;
    TLS_ERRLOG("{ocsp} Manager process gone, refresh process exiting.\n");
    terminating = 1;
    ev_break(l, EVBREAK_ALL);
}

// Waits until fd is ready for events, at most until the monotonic deadline.
// 1 ready, 0 timeout, -1 error (errno set), -2 asked to terminate, -3 interrupted.
int wait_fd(int fd, short events, double deadline) {
    if (terminating) return -2;
    double left = deadline - mono_now();
    if (left <= 0) return 0;
    struct pollfd p[2] = {{fd, events, 0}, {term_pipe[0], POLLIN, 0}};
    int ms = int(left * 1000.0) + 1;
    int r = poll(p, term_pipe[0] >= 0 ? 2 : 1, ms);
    if (r < 0) return errno == EINTR ? (terminating ? -2 : -3) : -1;
    if (terminating || (term_pipe[0] >= 0 && (p[1].revents & POLLIN))) return -2;
    if (r == 0) return mono_now() >= deadline ? 0 : -3;
    return 1;
}

// Cache names of the contexts this process refreshes followed by ".XXXXXX": temporary files
// a process killed while writing left behind.
void remove_stale_temporaries(const std::unordered_set<std::string> &bases) {
    if (CONFIG->OCSP_DIR == nullptr || bases.empty()) return;
    DIR *d = opendir(CONFIG->OCSP_DIR);
    if (d == nullptr) return;
    for (int n = 0; n < 100000; n++) {
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        size_t len = strlen(e->d_name);
        if (len != 32 + 7 || e->d_name[32] != '.') continue;
        if (bases.count(std::string(e->d_name, 32)) == 0) continue;
        std::string p = std::string(CONFIG->OCSP_DIR) + "/" + e->d_name;
        if (unlink(p.c_str()) == 0)
            TLS_INFOLOG("{ocsp} Removed stale temporary file '%s'\n", p.c_str());
    }
    closedir(d);
}

// The digest part of a context's cache file name.
std::string cache_base(const sslctx *sc) {
    char *fn = QOCSP_fn(sc->filename);
    if (fn == nullptr) return "";
    std::string s(fn);
    free(fn);
    return s.size() >= 32 ? s.substr(s.size() - 32) : "";
}

// First OCSP responder address of the certificate, or "".
std::string responder_uri(X509 *x) {
    std::string s;
    STACK_OF(OPENSSL_STRING) *uris = X509_get1_ocsp(x);
    if (uris != nullptr && sk_OPENSSL_STRING_num(uris) > 0) s = sk_OPENSSL_STRING_value(uris, 0);
    X509_email_free(uris);
    return s;
}

void drop_task(ocsp_task *task) {
    for (auto it = tasks.begin(); it != tasks.end(); ++it)
        if (*it == task) {
            tasks.erase(it);
            break;
        }
    qocsp_task_free(task);
}

bool is_ip_literal(const std::string &h) {
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

staple *staple_copy(const staple *s) {
    KAS_CHECK_OBJ_NOTNULL(s, STAPLE_MAGIC);
    staple *c = (staple *)calloc(1, sizeof *c);
    KAS_AN(c);
    *c = *s;
    c->data = (unsigned char *)malloc(s->len > 0 ? (size_t)s->len : 1);
    KAS_AN(c->data);
    memcpy(c->data, s->data, (size_t)s->len);
    return c;
}

// The library's reasons behind a failed exchange (a certificate the responder could not
// prove, a broken reply), one line each.
void log_lib_errors() {
    unsigned long e;
    for (int i = 0; i < 32 && (e = ERR_get_error()) != 0; i++) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        TLS_ERRLOG("{ocsp} %s\n", buf);
    }
    ERR_clear_error();
}

void refusal(const char *why, sslctx *sc) {
    TLS_ERRLOG("{ocsp} Refused OCSP response for cert %s: %s\n", sc->filename, why);
}

} // namespace

double qocsp_refresh_delay(bool has_staple, double nextupd, double now, double floor,
                           int interval) {
    double delay = 0;
    if (has_staple) {
        if (nextupd > 0) {
            delay = nextupd - now - QOCSP_REFRESH_AHEAD;
            if (delay < 0) delay = 0;
        } else {
            delay = interval;
        }
    }
    if (floor > delay) delay = floor;
    return delay;
}

void qocsp_task_free(ocsp_task *task) {
    if (task == nullptr) return;
    KAS_CHECK_OBJ_NOTNULL(task, OCSP_TASK_MAGIC);
    if (qocsp_loop != nullptr) ev_timer_stop(qocsp_loop, &task->timer);
    task->magic = 0;
    free(task);
}

ocsp_task *QOCSP_mktask(sslctx *sc, ocsp_task *task, double floor) {
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    if (task != nullptr) KAS_CHECK_OBJ_NOTNULL(task, OCSP_TASK_MAGIC);
    // Client-mode contexts carry no certificate of their own.
    if (sc->x509 == nullptr) return nullptr;
    if (responder_uri(sc->x509).empty()) {
        TLS_INFOLOG("{ocsp} Note: No OCSP responder URI found for cert %s\n", sc->filename);
        return nullptr;
    }
    double now = qocsp_clock();
    double delay =
        qocsp_refresh_delay(sc->staple != nullptr, sc->staple != nullptr ? sc->staple->nextupd : -1,
                            now, floor, CONFIG->OCSP_REFRESH_INTERVAL);
    if (task == nullptr) {
        task = (ocsp_task *)calloc(1, sizeof *task);
        KAS_AN(task);
        task->magic = OCSP_TASK_MAGIC;
        tasks.push_back(task);
    }
    task->sctx = sc;
    task->delay = delay;
    if (qocsp_loop != nullptr) ev_timer_stop(qocsp_loop, &task->timer);
    ev_timer_init(&task->timer, qocsp_query_responder, delay, 0.);
    task->timer.data = task;
    if (qocsp_loop != nullptr) ev_timer_start(qocsp_loop, &task->timer);
    TLS_INFOLOG("{ocsp} Refresh of OCSP staple for %s scheduled in %.0lf seconds\n", sc->filename,
                delay);
    return task;
}

OCSP_REQUEST *qocsp_mkreq(ocsp_task *task) {
    KAS_CHECK_OBJ_NOTNULL(task, OCSP_TASK_MAGIC);
    sslctx *sc = task->sctx;
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    KAS_AN(sc->x509);
    X509 *issuer = QOCSP_find_issuer(sc, nullptr);
    if (issuer == nullptr) {
        TLS_ERRLOG("{ocsp} Unable to find issuer for cert %s\n.", sc->filename);
        return nullptr;
    }
    OCSP_CERTID *cid = OCSP_cert_to_id(nullptr, sc->x509, issuer);
    X509_free(issuer);
    if (cid == nullptr) {
        ERR_clear_error();
        TLS_ERRLOG("{ocsp} OCSP_cert_to_id failed for cert %s\n", sc->filename);
        return nullptr;
    }
    OCSP_REQUEST *req = OCSP_REQUEST_new();
    if (req == nullptr) {
        TLS_ERRLOG("{ocsp} OCSP_REQUEST_new failed\n");
        OCSP_CERTID_free(cid);
        return nullptr;
    }
    if (OCSP_request_add0_id(req, cid) == nullptr) {
        ERR_clear_error();
        TLS_ERRLOG("{ocsp} OCSP_request_add0_id failed\n");
        OCSP_CERTID_free(cid);
        OCSP_REQUEST_free(req);
        return nullptr;
    }
    return req;
}

int qocsp_check_fetched(sslctx *sc, OCSP_RESPONSE *resp) {
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    // An unsuccessful status is reported (and refused) when the response is installed.
    if (OCSP_response_status(resp) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return 0;
    int ret = 1;
    X509 *issuer = QOCSP_find_issuer(sc, nullptr);
    OCSP_BASICRESP *br = OCSP_response_get1_basic(resp);
    STACK_OF(X509) *trusted = sk_X509_new_null();
    X509_STORE *store = X509_STORE_new();
    OCSP_CERTID *cid = nullptr;
    int status = 0, reason = 0;
    ASN1_GENERALIZEDTIME *rev = nullptr, *thisupd = nullptr, *nextupd = nullptr;
    KAS_AN(trusted);
    KAS_AN(store);
    if (issuer == nullptr) {
        refusal("the certificate's issuer is not known", sc);
    } else if (br == nullptr) {
        refusal("no basic response", sc);
    } else if (!sk_X509_push(trusted, issuer) || X509_STORE_add_cert(store, issuer) != 1) {
        refusal("out of memory", sc);
    } else if (OCSP_basic_verify(br, trusted, store,
                                 OCSP_TRUSTOTHER | OCSP_PARTIAL_CHAIN | OCSP_NOEXPLICIT) <= 0) {
        // Signed by the issuer itself (found among the trusted), or by a responder whose
        // certificate the issuer signed for OCSP signing; nothing else.
        refusal("not signed by the certificate's issuer or a responder it delegated to", sc);
    } else if ((cid = OCSP_cert_to_id(nullptr, sc->x509, issuer)) == nullptr ||
               OCSP_resp_find_status(br, cid, &status, &reason, &rev, &thisupd, &nextupd) != 1) {
        refusal("it does not answer for this certificate", sc);
    } else if (OCSP_check_validity(thisupd, nextupd, QOCSP_CLOCK_SKEW, -1) != 1) {
        refusal("it is not fresh (this-update or next-update out of range)", sc);
    } else {
        ret = 0;
    }
    ERR_clear_error();
    OCSP_CERTID_free(cid);
    X509_STORE_free(store);
    sk_X509_free(trusted);
    OCSP_BASICRESP_free(br);
    X509_free(issuer);
    return ret;
}

int qocsp_proc_persist(sslctx *sc) {
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    KAS_CHECK_OBJ_NOTNULL(sc->staple, STAPLE_MAGIC);
    char *fn = QOCSP_fn(sc->filename);
    if (fn == nullptr) return 1;
    umask(027);
    std::string tmp = std::string(fn) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            TLS_ERRLOG("{ocsp} Error: ocsp-dir '%s' is not writable for the configured user\n",
                       CONFIG->OCSP_DIR);
        else
            TLS_ERRLOG("{ocsp} qocsp_proc_persist: mkstemp: %s: %s\n", tmp.c_str(),
                       strerror(errno));
        free(fn);
        return 1;
    }
    cur_tmp = tmp;
    int ret = 1;
    ssize_t w = write(fd, sc->staple->data, (size_t)sc->staple->len);
    if (w != (ssize_t)sc->staple->len) {
        TLS_ERRLOG("{ocsp} qocsp_proc_persist: write: %s\n",
                   w < 0 ? strerror(errno) : "short write");
        close(fd);
    } else if (close(fd) != 0) {
        TLS_ERRLOG("{ocsp} qocsp_proc_persist: close: %s\n", strerror(errno));
    } else if (rename(tmp.c_str(), fn) != 0) {
        TLS_ERRLOG("{ocsp} qocsp_proc_persist: rename: %s: %s\n", strerror(errno), fn);
    } else {
        ret = 0;
    }
    if (ret != 0) unlink(tmp.c_str());
    cur_tmp.clear();
    free(fn);
    return ret;
}

void qocsp_query_responder(struct ev_loop *l, ev_timer *w, int revents) {
    (void)l;
    (void)revents;
    ocsp_task *task = (ocsp_task *)w->data;
    KAS_CHECK_OBJ_NOTNULL(task, OCSP_TASK_MAGIC);
    sslctx *sc = task->sctx;
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);

    double floor = QOCSP_FLOOR_OK;
    bool reschedule = true;
    char *host = nullptr, *port = nullptr, *path = nullptr;
    int use_ssl = 0;
    OCSP_REQUEST *req = nullptr;
    OCSP_RESPONSE *resp = nullptr;
    OCSP_REQ_CTX *rctx = nullptr;
    BIO *cbio = nullptr, *bio = nullptr;
    SSL_CTX *tls = nullptr;
    SSL *ssl = nullptr;
    std::string uri = sc->x509 ? responder_uri(sc->x509) : "";
    std::string hostport;

    // An address that cannot be used now will not become usable before a restart.
    if (uri.empty()) {
        TLS_ERRLOG("{ocsp} Error: No OCSP responder URI for cert %s; not refreshed.\n",
                   sc->filename);
        drop_task(task);
        return;
    }
    if (OSSL_HTTP_parse_url(uri.c_str(), &use_ssl, nullptr, &host, &port, nullptr, &path, nullptr,
                            nullptr) != 1) {
        ERR_clear_error();
        TLS_ERRLOG("{ocsp} Error: Unusable OCSP responder URI '%s' for cert %s; not refreshed.\n",
                   uri.c_str(), sc->filename);
        drop_task(task);
        return;
    }
    req = qocsp_mkreq(task);
    if (req == nullptr) {
        drop_task(task);
        reschedule = false;
        goto cleanup;
    }
    if (port == nullptr || port[0] == '\0') {
        OPENSSL_free(port);
        port = OPENSSL_strdup(use_ssl ? "443" : "80");
        KAS_AN(port);
    }
    hostport = std::string(host) + ":" + port;
    cbio = BIO_new_connect(hostport.c_str());
    if (cbio == nullptr) {
        ERR_clear_error();
        floor = QOCSP_FLOOR_OK;
        goto done;
    }
    bio = cbio;
    if (use_ssl) {
        tls = SSL_CTX_new(TLS_client_method());
        BIO *sbio = nullptr;
        if (tls != nullptr) {
            SSL_CTX_set_options(tls, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
            SSL_CTX_set_mode(tls, SSL_MODE_AUTO_RETRY);
            SSL_CTX_set_default_verify_paths(tls);
            SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
            sbio = BIO_new_ssl(tls, 1);
        }
        if (sbio == nullptr || BIO_get_ssl(sbio, &ssl) <= 0 || ssl == nullptr) {
            TLS_ERRLOG("{ocsp} BIO_new_ssl failed: %s\n", strerror(errno));
            BIO_free(sbio);
            ERR_clear_error();
            floor = QOCSP_FLOOR_OK;
            goto done;
        }
        // The responder must prove the name (or address) of its URI.
        std::string bare = host;
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
            bare = bare.substr(1, bare.size() - 2);
        if (is_ip_literal(bare)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, bare.c_str());
            SSL_set1_host(ssl, bare.c_str());
        }
        bio = BIO_push(sbio, cbio);
    }

    {
        BIO_set_nbio(cbio, 1);
        int r = BIO_do_connect(cbio);
        if (r <= 0 && !BIO_should_retry(cbio)) {
            ERR_clear_error();
            TLS_ERRLOG("{ocsp} Error connecting to %s:%s\n", host, port);
            floor = QOCSP_FLOOR_FAIL;
            goto done;
        }
        if (r <= 0) {
            int fd = (int)BIO_get_fd(cbio, nullptr);
            double deadline = mono_now() + CONFIG->OCSP_CONNECT_TMO;
            int wr;
            for (int i = 0; i < 1000; i++) {
                wr = wait_fd(fd, POLLOUT, deadline);
                if (wr != -3) break;
            }
            if (wr == -2) {
                reschedule = false;
                goto done;
            }
            if (wr == 0 || wr == -3) {
                TLS_ERRLOG("{ocsp} Error: Connection to %s:%s timed out. Hit parameter "
                           "'ocsp-connect-tmo [current value: %.3fs]\n",
                           host, port, CONFIG->OCSP_CONNECT_TMO);
                floor = QOCSP_FLOOR_FAIL;
                goto done;
            }
            if (wr < 0) {
                TLS_ERRLOG("{ocsp} Error: Connecting to %s:%s failed: select: %s\n", host, port,
                           strerror(errno));
                floor = QOCSP_FLOOR_FAIL;
                goto done;
            }
            // Writable: the attempt has ended; find out how.
            if (BIO_do_connect(cbio) <= 0) {
                ERR_clear_error();
                TLS_ERRLOG("{ocsp} Error connecting to %s:%s\n", host, port);
                floor = QOCSP_FLOOR_FAIL;
                goto done;
            }
        }
    }

    rctx = OCSP_sendreq_new(bio, path, nullptr, 0);
    if (rctx == nullptr) {
        ERR_clear_error();
        TLS_ERRLOG("{ocsp} OCSP_sendreq_new failed\n");
        floor = QOCSP_FLOOR_OK;
        goto done;
    }
    if (!OCSP_REQ_CTX_add1_header(rctx, "Host", host)) {
        ERR_clear_error();
        TLS_ERRLOG("{ocsp} OCSP_REQ_CTX_add1_header failed\n");
        floor = QOCSP_FLOOR_OK;
        goto done;
    }
    if (!OCSP_REQ_CTX_set1_req(rctx, req)) {
        ERR_clear_error();
        TLS_ERRLOG("{ocsp} OCSP_REQ_CTX_set1_req failed\n");
        floor = QOCSP_FLOOR_OK;
        goto done;
    }

    {
        double deadline = mono_now() + CONFIG->OCSP_RESP_TMO;
        int fd = (int)BIO_get_fd(cbio, nullptr);
        // Each round either makes progress or waits; the deadline bounds the whole exchange.
        for (int round = 0; round < 1000000; round++) {
            int rv = OCSP_sendreq_nbio(&resp, rctx);
            if (rv == 1) {
                // Installing frees the current staple; keep a copy of it for a failed write.
                staple *keep = sc->staple ? staple_copy(sc->staple) : nullptr;
                if (resp == nullptr) {
                    floor = QOCSP_FLOOR_NORESP;
                } else if (qocsp_check_fetched(sc, resp) != 0 || QOCSP_init_resp(sc, resp) != 0) {
                    floor = QOCSP_FLOOR_FAIL;
                } else {
                    TLS_INFOLOG("{ocsp} Retrieved new staple for cert %s\n", sc->filename);
                    floor = QOCSP_FLOOR_OK;
                    if (qocsp_proc_persist(sc) != 0) {
                        // The workers still serve the previous staple; schedule from it.
                        floor = QOCSP_FLOOR_FAIL;
                        QOCSP_free(&sc->staple);
                        sc->staple = keep;
                        keep = nullptr;
                        if (sc->staple != nullptr)
                            SSL_CTX_set_tlsext_status_arg(sc->ctx, sc->staple);
                        else
                            SSL_CTX_set_tlsext_status_cb(sc->ctx, nullptr);
                    }
                }
                QOCSP_free(&keep);
                break;
            }
            if (rv == 0) {
                TLS_ERRLOG("{ocsp} OCSP_sendreq_nbio failed for %s:%s.\n", host, port);
                log_lib_errors();
                long vr = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
                if (vr != X509_V_OK)
                    TLS_ERRLOG("{ocsp} Responder certificate of %s:%s not accepted: %s\n", host,
                               port, X509_verify_cert_error_string(vr));
                floor = QOCSP_FLOOR_FAIL;
                break;
            }
            short ev = BIO_should_read(bio) ? POLLIN : BIO_should_write(bio) ? POLLOUT : 0;
            if (ev == 0) {
                floor = QOCSP_FLOOR_FAIL;
                break;
            }
            int wr = wait_fd(fd, ev, deadline);
            if (wr == 1 || wr == -3) continue;
            if (wr == -2) {
                reschedule = false;
                break;
            }
            if (wr == -1) {
                TLS_ERRLOG("{ocsp} Error: Transmission failed: select: %s\n", strerror(errno));
            } else {
                TLS_ERRLOG("{ocsp} Error: Transmission timeout for %s:%s. Consider increasing "
                           "parameter 'ocsp-resp-tmo' [current value: %.3fs]\n",
                           host, port, CONFIG->OCSP_RESP_TMO);
            }
            floor = QOCSP_FLOOR_FAIL;
            break;
        }
    }

done:
    if (reschedule && !terminating) QOCSP_mktask(sc, task, floor);
cleanup:
    OCSP_REQ_CTX_free(rctx);
    OCSP_REQUEST_free(req);
    OCSP_RESPONSE_free(resp);
    BIO_free_all(bio);
    SSL_CTX_free(tls);
    OPENSSL_free(host);
    OPENSSL_free(port);
    OPENSSL_free(path);
    ERR_clear_error();
}

void handle_ocsp_task() {
    // 1. The refresh process accepts no clients; holding the sockets would keep the ports
    // bound after the manager is gone.
    close_listeners();
    // The identity change clears the parent-death signal; ask for it again.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != master_pid) _exit(0);

    // 2.
    umask(027);
    qocsp_loop = ev_default_loop(EVFLAG_AUTO);

    // Termination goes through the loop (and interrupts a waiting exchange), so that the
    // process never leaves a temporary file behind.
    if (pipe2(term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Out of descriptors: the manager restarts the process after its delay.
        TLS_ERRLOG("{ocsp} pipe2: %s\n", strerror(errno));
        leave(1);
    }
    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    act.sa_handler = on_term_signal;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    act.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &act, nullptr);
    ev_io_init(&term_watcher, term_cb, term_pipe[0], EV_READ);
    ev_io_start(qocsp_loop, &term_watcher);
    if (terminating) leave(0);

    // 3. Every certificate context, each certificate file once (they share the cache file).
    std::vector<sslctx *> order;
    if (ssl_ctxs != nullptr)
        for (sslctx *sc : ssl_ctxs->entries)
            order.push_back(sc);
    for (frontend *fr : frontends)
        if (fr->ssl_ctxs != nullptr)
            for (sslctx *sc : fr->ssl_ctxs->entries)
                order.push_back(sc);
    if (default_ctx != nullptr) order.push_back(default_ctx);
    std::unordered_set<std::string> seen, bases;
    std::vector<sslctx *> todo;
    for (sslctx *sc : order) {
        KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
        if (sc->x509 == nullptr || !seen.insert(sc->filename).second) continue;
        todo.push_back(sc);
        std::string b = cache_base(sc);
        if (!b.empty()) bases.insert(b);
    }
    remove_stale_temporaries(bases);
    for (sslctx *sc : todo) {
        // The cache file may be newer than the copy inherited from the manager (an earlier
        // refresh process wrote it); schedule from what the workers serve now.
        if (sc->ev_staple != nullptr && sc->staple_fn != nullptr)
            QOCSP_init_file(sc->staple_fn, sc, 1);
        QOCSP_mktask(sc, nullptr, -1);
    }

    // 4.
    ev_timer_init(&ppid_timer, ppid_cb, 1.0, 1.0);
    ev_timer_start(qocsp_loop, &ppid_timer);

    // 5.
    ev_run(qocsp_loop, 0);
    leave(0);
}

// ---- manager side ----

namespace {

double proc_forked_at = 0;
double proc_given_delay = 0;
double proc_next_delay = 0;
bool proc_stopping = false;

// A process that ends sooner than this after its start (not counting its restart delay) is
// taken to be failing at start-up; its successor waits longer each time.
const double quick_death = 10.0;
const double max_restart_delay = 300.0;

} // namespace

double ocsp_proc_restart_delay() {
    return proc_next_delay;
}

void ocsp_proc_prologue() {
    close_listeners();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != master_pid) _exit(0);
    // Waiting out the restart delay: SIGTERM (from the manager, or on its death) ends it.
    if (!sleep_out(proc_next_delay, 100000, [] { return getppid() != master_pid; })) _exit(0);
}

void ocsp_proc_forked(pid_t pid) {
    ocsp_proc_pid = pid;
    proc_forked_at = mono_now();
    proc_given_delay = proc_next_delay;
}

int ocsp_proc_reaped() {
    ocsp_proc_pid = 0;
    double worked = mono_now() - proc_forked_at - proc_given_delay;
    if (proc_stopping || worked >= quick_death) {
        proc_next_delay = 0;
    } else {
        proc_next_delay = proc_next_delay <= 0 ? 1 : proc_next_delay * 2;
        if (proc_next_delay > max_restart_delay) proc_next_delay = max_restart_delay;
    }
    proc_stopping = false;
    if (CONFIG->OCSP_DIR == nullptr) return 0;
    if (proc_next_delay > 0)
        TLS_ERRLOG("{core} OCSP refresh process ended %.0f seconds after its start; restarting "
                   "it in %.0f seconds.\n",
                   worked < 0 ? 0 : worked, proc_next_delay);
    return start_ocsp_proc();
}

void stop_ocsp_proc() {
    if (ocsp_proc_pid == 0) return;
    proc_stopping = true;
    kill(ocsp_proc_pid, SIGTERM);
}

int reload_ocsp_proc() {
    if (ocsp_proc_pid != 0) {
        stop_ocsp_proc();
        return 0;
    }
    return CONFIG->OCSP_DIR != nullptr ? start_ocsp_proc() : 0;
}
