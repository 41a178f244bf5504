// The refresh process's pieces that need no responder: the schedule on a controlled clock,
// which responses fetched from a responder are let in, requests, and the cache-file write.
#include <ev.h>
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cmath>

#include "proxy/ocsp.h"
#include "proxy/ocsp_refresh.h"
#include "proxy/sni.h"
#include "proxy/tls_setup.h"
#include "tls_fixture.h"

namespace {

// Seconds since the epoch as the refresh code sees them. Time stands still unless a test changes
// this value, so a next-update can be set to fake_now plus an offset and the resulting delay
// checked exactly.
double fake_now = 0;
double fake_clock() {
    return fake_now;
}

// Fixture around a CA, a leaf it issued and a PEM file holding both. The leaf names a responder,
// without which QOCSP_mktask would return null. ctx() and keep() note contexts and tasks in made_
// and tasks_ for TearDown to free.
class Refresh : public tlstest::TlsTest {
  protected:
    void SetUp() override {
        TlsTest::SetUp();
        ca_ = qtest::make_cert({.cn = "Refresh CA", .ca = true});
        leaf_ = qtest::make_cert({.cn = "r.example.com", .ocsp_url = "http://127.0.0.1:9/"}, &ca_);
        ASSERT_TRUE(ca_ && leaf_);
        pem_ = dir_ / "leaf.pem";
        ASSERT_TRUE(qtest::write_pem(pem_, leaf_, {.chain = {&ca_}}));
        loop_ = ev_loop_new(EVFLAG_AUTO);
        // QOCSP_mktask takes neither a loop nor a clock as an argument; it finds both through
        // these globals, so they have to be set before a test makes a task.
        qocsp_loop = loop_;
        qocsp_clock = fake_clock;
        fake_now = 1700000000;
    }
    void TearDown() override {
        // A task points to its context and has a timer in loop_, so tasks go first, then contexts,
        // and the loop last. Another order could leave a cleanup working on freed memory.
        for (ocsp_task *t : tasks_)
            qocsp_task_free(t);
        for (sslctx *sc : made_)
            sctx_free(sc, nullptr);
        qocsp_loop = nullptr;
        // The globals outlive the fixture. Left alone, they would point later tests at a destroyed
        // loop and a clock that stands still.
        qocsp_clock = Time_now;
        ev_loop_destroy(loop_);
        TlsTest::TearDown();
    }
    sslctx *ctx(const std::string &pem) {
        sslctx *sc = make_ctx(cert_file(pem));
        if (sc) made_.push_back(sc);
        return sc;
    }
    OCSP_RESPONSE *parse(const std::string &der) {
        // d2i_OCSP_RESPONSE moves the pointer it is given past the bytes it read, hence the local
        // copy. Malformed DER gives null; otherwise the caller frees the result.
        const unsigned char *p = (const unsigned char *)der.data();
        return d2i_OCSP_RESPONSE(nullptr, &p, (long)der.size());
    }
    // QOCSP_mktask may hand back the task it was given. Recording that again would make TearDown
    // free it twice, so a task equal to the last one recorded is skipped: the thirteen rows of the
    // schedule test leave one entry.
    ocsp_task *keep(ocsp_task *t) {
        if (t && (tasks_.empty() || tasks_.back() != t)) tasks_.push_back(t);
        return t;
    }
    qtest::TestCert ca_, leaf_;
    std::string pem_;
    struct ev_loop *loop_ = nullptr;
    std::vector<sslctx *> made_;
    std::vector<ocsp_task *> tasks_;
};

// The delay of the next refresh from the staple (none, next-update somewhere, none given) and
// the floor, on a clock the test sets; the timer is armed for exactly that delay.
TEST_F(Refresh, ScheduleFollowsNextUpdateWithFloors) {
    // With a next-update, 600 s are taken off the time left, and the result goes below neither 0
    // nor the floor: 7200 - 600 = 6600, while 300 - 600 is negative and the floor of 60 wins. With
    // a staple but no next-update the interval counts, 1800 even against a floor of 600. Without a
    // staple the floor decides, and -1 gives 0.
    struct Case {
        const char *what;
        bool staple;
        double nextupd; // relative to now; NAN: the staple has no next-update
        double floor;
        int interval;
        double want;
    } cases[] = {
        {"no staple: at once", false, 0, -1, 1800, 0},
        {"next-update in 2 h", true, 7200, -1, 1800, 6600},
        {"next-update passed", true, -30, -1, 1800, 0},
        {"next-update in 10 min", true, 600, -1, 1800, 0},
        {"next-update in 11 min", true, 660, -1, 1800, 60},
        {"no next-update: the interval", true, NAN, -1, 1800, 1800},
        {"no next-update, other interval", true, NAN, -1, 900, 900},
        {"success, next-update in 5 min: the 60 s floor", true, 300, 60, 1800, 60},
        {"success, next-update in 2 h: the staple decides", true, 7200, 60, 1800, 6600},
        {"network failure, no staple: 300 s", false, 0, 300, 1800, 300},
        {"network failure, staple far off", true, 86400, 300, 1800, 86400 - 600},
        {"no response: 600 s", false, 0, 600, 1800, 600},
        {"no response, no next-update", true, NAN, 600, 1800, 1800},
    };
    sslctx *sc = ctx(pem_);
    ASSERT_NE(sc, nullptr);
    OCSP_RESPONSE *r = parse(qtest::make_ocsp_response(leaf_, ca_));
    ASSERT_EQ(QOCSP_init_resp(sc, r), 0) << log_text();
    OCSP_RESPONSE_free(r);
    // Some rows detach the staple from the context, so this pointer keeps hold of it until it is
    // attached again after the loop, in time for TearDown.
    staple *st = sc->staple;
    ocsp_task *task = nullptr;
    for (const Case &c : cases) {
        clear_log();
        CONFIG->OCSP_REFRESH_INTERVAL = c.interval;
        sc->staple = c.staple ? st : nullptr;
        // The field holds an absolute time, or -1 when the response gives no next-update. The
        // table marks that case with NAN, which compares unequal even to itself, hence isnan.
        st->nextupd = std::isnan(c.nextupd) ? -1 : fake_now + c.nextupd;
        // The first row passes null and gets a new task. Later rows pass that task back, and its
        // timer has to be armed anew with the delay of the row.
        ocsp_task *t = keep(QOCSP_mktask(sc, task, c.floor));
        ASSERT_NE(t, nullptr) << c.what;
        if (task != nullptr) {
            EXPECT_EQ(t, task) << c.what << ": the task is reused";
        }
        task = t;
        EXPECT_EQ(t->magic, OCSP_TASK_MAGIC);
        EXPECT_EQ(t->sctx, sc);
        EXPECT_DOUBLE_EQ(t->delay, c.want) << c.what;
        EXPECT_TRUE(ev_is_active(&t->timer)) << c.what;
        // A repeat of 0 makes the timer fire once, so a further refresh needs a new scheduling
        // with a freshly computed delay.
        EXPECT_EQ(t->timer.repeat, 0.) << c.what;
        // The loop is not run here, so its cached time stands still and the whole delay is left.
        // The tolerance takes up the rounding from adding the loop's time and subtracting it
        // again.
        EXPECT_NEAR(ev_timer_remaining(loop_, &t->timer), c.want, 1e-6) << c.what;
        char want[256];
        snprintf(want, sizeof want,
                 "{ocsp} Refresh of OCSP staple for %s scheduled in %.0f seconds\n", pem_.c_str(),
                 c.want);
        EXPECT_NE(log_text().find(want), std::string::npos) << c.what << "\n" << log_text();
    }
    sc->staple = st;
    // The same arithmetic stands alone.
    EXPECT_EQ(qocsp_refresh_delay(true, 1000 + 7200, 1000, -1, 1800), 6600);
    EXPECT_EQ(qocsp_refresh_delay(false, -1, 1000, 600, 1800), 600);
}

// Certificates that are never refreshed: no responder address, or no certificate at all.
TEST_F(Refresh, CertificatesWithoutResponderAreNotScheduled) {
    auto plain = qtest::make_cert({.cn = "plain.example.com"}, &ca_);
    std::string pem = dir_ / "plain.pem";
    ASSERT_TRUE(qtest::write_pem(pem, plain, {.chain = {&ca_}}));
    sslctx *sc = ctx(pem);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(QOCSP_mktask(sc, nullptr, -1), nullptr);
    EXPECT_NE(log_text().find("{ocsp} Note: No OCSP responder URI found for cert " + pem + "\n"),
              std::string::npos)
        << log_text();

    CONFIG->CLIENT = 1; // client-mode contexts hold no certificate
    sslctx *cl = ctx(pem_);
    // Client mode only has to hold while the context is made. With it switched off again, the null
    // result below comes from the missing certificate and not from the mode.
    CONFIG->CLIENT = 0;
    ASSERT_NE(cl, nullptr);
    ASSERT_EQ(cl->x509, nullptr);
    EXPECT_EQ(QOCSP_mktask(cl, nullptr, -1), nullptr);
}

// Fetched responses come over plain HTTP as a rule: only what the certificate's issuer (or a
// responder it delegated to) signed, for this certificate and fresh, gets in.
TEST_F(Refresh, FetchedResponsesMustComeFromTheIssuer) {
    auto foreign = qtest::make_cert({.cn = "Refresh CA", .ca = true}); // same name, other key
    auto delegate = qtest::make_cert({.cn = "responder", .ocsp_signing = true}, &ca_);
    // The next certificates each miss one condition: no_eku lacks the OCSP signing usage,
    // foreign_delegate has it but from the wrong CA, and sibling has the right CA but is not the
    // certificate asked about.
    auto no_eku = qtest::make_cert({.cn = "not a responder"}, &ca_);
    auto foreign_delegate = qtest::make_cert({.cn = "responder", .ocsp_signing = true}, &foreign);
    auto sibling = qtest::make_cert({.cn = "other.example.com"}, &ca_);
    ASSERT_TRUE(foreign && delegate && no_eku && foreign_delegate && sibling);
    // The time rows bracket the tolerated clock skew: a next-update 60 s ago passes, one 3600 s
    // ago does not, nor does an issue time 3600 s ahead. The expired row moves this_update back to
    // -7200 so that its validity period still runs forwards.
    struct Case {
        const char *what;
        std::string der;
        bool accepted;
        const char *why; // text of the refusal
    } cases[] = {
        {"issuer signs", qtest::make_ocsp_response(leaf_, ca_), true, ""},
        {"delegated responder", qtest::make_ocsp_response(leaf_, ca_, {.signer = &delegate}), true,
         ""},
        {"no next-update", qtest::make_ocsp_response(leaf_, ca_, {.has_next_update = false}), true,
         ""},
        {"next-update a minute ago (within the skew)",
         qtest::make_ocsp_response(leaf_, ca_, {.next_update = -60}), true, ""},
        {"foreign key with the issuer's name", qtest::make_ocsp_response(leaf_, foreign), false,
         "not signed by the certificate's issuer"},
        {"responder without OCSP signing",
         qtest::make_ocsp_response(leaf_, ca_, {.signer = &no_eku}), false,
         "not signed by the certificate's issuer"},
        {"responder of another CA",
         qtest::make_ocsp_response(leaf_, ca_, {.signer = &foreign_delegate}), false,
         "not signed by the certificate's issuer"},
        {"answer for another certificate", qtest::make_ocsp_response(sibling, ca_), false,
         "it does not answer for this certificate"},
        {"expired an hour ago",
         qtest::make_ocsp_response(leaf_, ca_, {.this_update = -7200, .next_update = -3600}), false,
         "it is not fresh"},
        {"issued an hour ahead", qtest::make_ocsp_response(leaf_, ca_, {.this_update = 3600}),
         false, "it is not fresh"},
        {"unsuccessful: left to the install step",
         qtest::make_ocsp_error_response(OCSP_RESPONSE_STATUS_TRYLATER), true, ""},
    };
    sslctx *sc = ctx(pem_);
    ASSERT_NE(sc, nullptr);
    for (const Case &c : cases) {
        ASSERT_FALSE(c.der.empty()) << c.what;
        clear_log();
        OCSP_RESPONSE *r = parse(c.der);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(qocsp_check_fetched(sc, r) == 0, c.accepted) << c.what << "\n" << log_text();
        if (!c.accepted) {
            // The reason is compared too, because a response refused on the wrong grounds would
            // satisfy the check of the return value.
            EXPECT_NE(
                log_text().find("{ocsp} Refused OCSP response for cert " + pem_ + ": " + c.why),
                std::string::npos)
                << c.what << "\n"
                << log_text();
        }
        OCSP_RESPONSE_free(r);
    }
}

// The issuer is found in the trust store when the certificate file carries no chain.
TEST_F(Refresh, IssuerFromTheTrustStoreWithoutChain) {
    std::string bare = dir_ / "bare.pem";
    ASSERT_TRUE(qtest::write_pem(bare, leaf_));
    sslctx *sc = ctx(bare);
    ASSERT_NE(sc, nullptr);
    // Filled in by hand with just the magic and the context, as no timer is needed to build a
    // request. It lives on the stack and so must not reach keep().
    ocsp_task t{};
    t.magic = OCSP_TASK_MAGIC;
    t.sctx = sc;
    EXPECT_EQ(qocsp_mkreq(&t), nullptr);
    EXPECT_NE(log_text().find("{ocsp} Unable to find issuer for cert " + bare + "\n."),
              std::string::npos);

    // The store takes its own reference, so ca_ still belongs to the fixture. The same task now
    // yields a request, which shows that a failed issuer lookup is not remembered.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(sc->ctx), ca_.x509());
    OCSP_REQUEST *req = qocsp_mkreq(&t);
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(OCSP_request_onereq_count(req), 1);
    // A certificate ID combines hashes of the issuer's name and key with the serial number, so
    // equality proves that ca_ was taken as the issuer. The ID inside the request is borrowed,
    // while this one has to be freed.
    OCSP_CERTID *want = OCSP_cert_to_id(nullptr, leaf_.x509(), ca_.x509());
    EXPECT_EQ(OCSP_id_cmp(OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, 0)), want), 0);
    OCSP_CERTID_free(want);
    OCSP_REQUEST_free(req);
    // And the response is then checked against that issuer.
    OCSP_RESPONSE *r = parse(qtest::make_ocsp_response(leaf_, ca_));
    EXPECT_EQ(qocsp_check_fetched(sc, r), 0) << log_text();
    EXPECT_EQ(QOCSP_init_resp(sc, r), 0) << log_text();
    OCSP_RESPONSE_free(r);
}

// A responder address that cannot be used, or a certificate whose issuer is unknown, ends the
// refreshing of that certificate (until a restart) with one message, without an exchange.
TEST_F(Refresh, UnusableCertificatesAreDroppedOnce) {
    auto odd = qtest::make_cert({.cn = "odd.example.com", .ocsp_url = "ftp://127.0.0.1/"}, &ca_);
    std::string odd_pem = dir_ / "odd.pem", bare = dir_ / "bare.pem";
    ASSERT_TRUE(qtest::write_pem(odd_pem, odd, {.chain = {&ca_}}));
    ASSERT_TRUE(qtest::write_pem(bare, leaf_)); // no chain, issuer in no trust store
    struct Case {
        std::string pem, message;
    } cases[] = {
        {odd_pem, "{ocsp} Error: Unusable OCSP responder URI 'ftp://127.0.0.1/' for cert " +
                      odd_pem + "; not refreshed.\n"},
        {bare, "{ocsp} Unable to find issuer for cert " + bare + "\n."},
    };
    for (const Case &c : cases) {
        sslctx *sc = ctx(c.pem);
        ASSERT_NE(sc, nullptr) << c.pem;
        // Not passed to keep(), because the callback below frees the task and TearDown would free
        // it a second time.
        ocsp_task *t = QOCSP_mktask(sc, nullptr, -1);
        ASSERT_NE(t, nullptr);
        // Making the task logged a "scheduled" line of its own. With the log emptied, such a line
        // after the callback could only mean that the task was scheduled again.
        clear_log();
        qocsp_query_responder(loop_, &t->timer, EV_TIMER); // frees the task
        EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
        EXPECT_EQ(log_text().find("scheduled"), std::string::npos) << log_text();
        EXPECT_EQ(ev_pending_count(loop_), 0u);
    }
}

// Lists the names in a directory without "." and "..". A directory that cannot be opened looks
// like an empty one, so the callers expect exactly one entry and not merely no extra ones.
std::vector<std::string> dir_entries(const std::string &d) {
    std::vector<std::string> out;
    DIR *dp = opendir(d.c_str());
    if (!dp) return out;
    for (int i = 0; i < 1000; i++) {
        struct dirent *e = readdir(dp);
        if (!e) break;
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    }
    closedir(dp);
    return out;
}

// The cache file is written whole under its MD5 name, owner-only, with nothing left beside it;
// a directory that cannot take the temporary file leaves everything as it was.
TEST_F(Refresh, PersistWritesTheCacheFileByRename) {
    std::string cache = dir_ / "cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    config_assign_str(&CONFIG->OCSP_DIR, cache.c_str());
    sslctx *sc = ctx(pem_);
    ASSERT_NE(sc, nullptr);
    std::string der = qtest::make_ocsp_response(leaf_, ca_);
    OCSP_RESPONSE *r = parse(der);
    ASSERT_EQ(QOCSP_init_resp(sc, r), 0);
    OCSP_RESPONSE_free(r);
    char *fn = QOCSP_fn(sc->filename);
    ASSERT_NE(fn, nullptr);
    std::string name = fn;
    free(fn);
    // An older file is put in the way to show that the write replaces it. This happens after the
    // context was built, so the context never loads these bytes.
    ASSERT_TRUE(qtest::write_bytes(name, "old"));

    EXPECT_EQ(qocsp_proc_persist(sc), 0) << log_text();
    EXPECT_EQ(qtest::read_file(name), der);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    // mkstemp creates its file with mode 0600 and the rename keeps it, so the mode of the replaced
    // file does not matter.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir_entries(cache).size(), 1u);

    clear_log();
    config_assign_str(&CONFIG->OCSP_DIR, (cache + "/missing").c_str());
    EXPECT_EQ(qocsp_proc_persist(sc), 1);
    EXPECT_NE(log_text().find("{ocsp} qocsp_proc_persist: mkstemp: " + cache + "/missing/"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find(": No such file or directory"), std::string::npos);
    EXPECT_EQ(qtest::read_file(name), der);
    EXPECT_EQ(dir_entries(cache).size(), 1u);

    // Renaming onto a directory fails after the write: the temporary file goes away again.
    config_assign_str(&CONFIG->OCSP_DIR, cache.c_str());
    ASSERT_EQ(unlink(name.c_str()), 0);
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    ASSERT_TRUE(qtest::write_bytes(name + "/x", "keeps the directory busy"));
    clear_log();
    EXPECT_EQ(qocsp_proc_persist(sc), 1);
    EXPECT_NE(log_text().find("{ocsp} qocsp_proc_persist: rename: "), std::string::npos)
        << log_text();
    // The one entry is the directory standing in the cache file's place. The file inside it is not
    // counted, as dir_entries does not descend, so a second entry would be a leftover temporary
    // file.
    EXPECT_EQ(dir_entries(cache).size(), 1u);
}

} // namespace
