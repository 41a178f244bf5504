// The configuration record: defaults, ownership, tables and the error buffer.
#include <gtest/gtest.h>
#include <syslog.h>

#include "config_test_util.h"

using namespace cfgtest;

// The expected values are written out here, so a changed default has to be changed in this list as
// well.
TEST(ConfigRecord, FreshRecordHoldsTheDefaults) {
    cfg_holder h;
    quorvex_cfg *c = h.cfg;
    EXPECT_EQ(c->CLIENT, 0);
    EXPECT_EQ(c->TLS_PROTOS, 0); // settled by the command line
    EXPECT_EQ(c->PROXY_TLV, 1);
    // Minus one stands for no id chosen; 0 could not, since it is root's id.
    EXPECT_EQ(c->UID, -1);
    EXPECT_EQ(c->GID, -1);
    EXPECT_STREQ(c->BACKEND_HOST, "127.0.0.1");
    EXPECT_STREQ(c->BACKEND_PORT, "8000");
    EXPECT_EQ(c->BACKEND_PATH, nullptr);
    EXPECT_EQ(c->WORKERS, 1);
    EXPECT_STREQ(c->CIPHERS, "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH");
    EXPECT_EQ(c->SSL_ENGINE, nullptr);
    EXPECT_EQ(c->BACKLOG, 100);
    EXPECT_EQ(c->LOG_LEVEL, 0);
    EXPECT_EQ(c->SYSLOG_FACILITY, LOG_DAEMON);
    EXPECT_EQ(c->KEEPALIVE, 3600);
    EXPECT_EQ(c->BACKEND_REFRESH, 0);
    EXPECT_EQ(c->BACKEND_CONNECT_TIMEOUT, 30);
    EXPECT_EQ(c->SSL_HANDSHAKE_TIMEOUT, 30);
    EXPECT_EQ(c->CLIENT_HEADER_TIMEOUT, 60);
    EXPECT_EQ(c->CLIENT_IDLE_TIMEOUT, 75);
    EXPECT_EQ(c->BACKEND_READ_TIMEOUT, 60);
    EXPECT_EQ(c->MAX_CONNS_PER_CLIENT, 0);
    EXPECT_EQ(c->CORE_DUMPS, 0);
    EXPECT_EQ(c->RECV_BUFSIZE, -1);
    EXPECT_EQ(c->SEND_BUFSIZE, -1);
    EXPECT_EQ(c->RING_SLOTS, 0);
    EXPECT_EQ(c->RING_DATA_LEN, 0);
    EXPECT_STREQ(c->OCSP_DIR, "/var/lib/quorvex/");
    EXPECT_DOUBLE_EQ(c->OCSP_RESP_TMO, 10.0);
    EXPECT_DOUBLE_EQ(c->OCSP_CONNECT_TMO, 4.0);
    EXPECT_EQ(c->OCSP_REFRESH_INTERVAL, 1800);
    EXPECT_EQ(c->DEFAULT_PEM_FILE, nullptr);
    EXPECT_TRUE(c->PEM_FILES.empty());

    ASSERT_EQ(c->FRONT_ARGS.size(), 1u);
    front_arg *fa = c->FRONT_ARGS.first();
    // DEFAULT_FRONT_ARG and the table entry are the same record, not two copies, so it must be
    // released once.
    EXPECT_EQ(fa, c->DEFAULT_FRONT_ARG);
    EXPECT_EQ(fa->magic, FRONT_ARG_MAGIC);
    EXPECT_STREQ(fa->key_text, "default");
    EXPECT_EQ(fa->host, nullptr);
    EXPECT_STREQ(fa->port, "8443");
    EXPECT_TRUE(fa->certs.empty());
    EXPECT_EQ(c->FRONT_ARGS.find("default"), fa);
}

// The built-in frontend goes as soon as one is configured, so the count stays at 1. Its pointer
// must be cleared too, or it would refer to a record that is no longer in the table.
TEST(ConfigRecord, ExplicitFrontendReplacesTheBuiltInOne) {
    cfg_holder h;
    ASSERT_EQ(config_param_validate("frontend", "[*]:443", h.cfg, nullptr, 0), 0)
        << config_error_get();
    ASSERT_EQ(h->FRONT_ARGS.size(), 1u);
    EXPECT_EQ(h->DEFAULT_FRONT_ARG, nullptr);
    EXPECT_EQ(h->FRONT_ARGS.find("default"), nullptr);
    EXPECT_STREQ(h->FRONT_ARGS.first()->key_text, "[*]:443");
}

TEST(ConfigRecord, DestroyOfNoneDoesNothing) {
    config_destroy(nullptr);
}

// Minus one marks a setting that nobody has given yet, which keeps it apart from an explicit 0 or
// 1.
TEST(ConfigRecord, SubRecordsAreCreatedWithTheirMarkers) {
    front_arg *fa = front_arg_new();
    EXPECT_EQ(fa->magic, FRONT_ARG_MAGIC);
    EXPECT_EQ(fa->match_global_certs, -1);
    EXPECT_EQ(fa->sni_nomatch_abort, -1);
    EXPECT_EQ(fa->prefer_server_ciphers, -1);
    EXPECT_EQ(fa->tls_protos, 0);
    front_arg_destroy(fa);

    cfg_cert_file *cf = cfg_cert_file_new();
    EXPECT_EQ(cf->magic, CFG_CERT_FILE_MAGIC);
    EXPECT_EQ(cf->ocsp_verify_staple, -1);
    // Takes the address of the pointer and clears it, unlike front_arg_destroy, which gets the
    // pointer itself and leaves the caller's copy dangling.
    cfg_cert_file_free(&cf);
    EXPECT_EQ(cf, nullptr);
}

// An empty value is ignored, whether or not there is an old text; a null value is a contract
// violation and aborts, as the death tests below show. The text belongs to the caller, hence the
// free.
TEST(ConfigRecord, AssignStrKeepsOldTextForEmptyValue) {
    char *s = nullptr;
    config_assign_str(&s, "");
    EXPECT_EQ(s, nullptr);
    config_assign_str(&s, "abc");
    EXPECT_STREQ(s, "abc");
    config_assign_str(&s, "");
    EXPECT_STREQ(s, "abc");
    config_assign_str(&s, "de");
    EXPECT_STREQ(s, "de");
    free(s);

    cfg_holder h;
    // Through the validator an empty value counts as success, yet the default remains, so a text
    // key can't be emptied this way.
    EXPECT_EQ(config_param_validate("ciphers", "", h.cfg, nullptr, 0), 0);
    EXPECT_STREQ(h->CIPHERS, "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH");
}

TEST(ConfigRecord, ErrorBufferCutsAt1022Characters) {
    std::string longer(1500, 'q');
    // Overlong text is cut without an error: of 1500 characters 1022 remain. The next call
    // replaces the text and does not append to it.
    config_error_set("%s", longer.c_str());
    EXPECT_EQ(strlen(config_error_get()), 1022u);
    config_error_set("short %d", 7);
    EXPECT_STREQ(config_error_get(), "short 7");
    // The current text may be an argument of the next one.
    config_error_set("outer: %s", config_error_get());
    EXPECT_STREQ(config_error_get(), "outer: short 7");
}

// The table keeps pointers in insertion order and allows equal keys; find then gives the earliest
// one.
TEST(ConfigRecord, TablesKeepOrderAndDuplicates) {
    cfg_cert_table t;
    std::vector<cfg_cert_file *> recs;
    for (const char *n : {"b.pem", "a.pem", "b.pem"}) {
        cfg_cert_file *cf = cfg_cert_file_new();
        config_assign_str(&cf->filename, n);
        cfg_cert_add(cf, &t);
        recs.push_back(cf);
    }
    EXPECT_EQ(keys_of(t, &cfg_cert_file::filename),
              (std::vector<std::string>{"b.pem", "a.pem", "b.pem"}));
    EXPECT_EQ(t.find("b.pem"), recs[0]); // the first in insertion order
    EXPECT_EQ(t.find("a.pem"), recs[1]);
    EXPECT_EQ(t.find("c.pem"), nullptr);
    EXPECT_EQ(t.last(), recs[2]);
    // Removal goes by record and not by key: the second call fails although another "b.pem" is
    // still there. It unlinks without freeing, so the record is freed separately below.
    EXPECT_TRUE(t.remove(recs[0]));
    EXPECT_FALSE(t.remove(recs[0]));
    EXPECT_EQ(t.find("b.pem"), recs[2]);
    cfg_cert_file_free(&recs[0]);
    // take_all empties the table and hands the records over, which makes the caller responsible
    // for freeing them.
    for (cfg_cert_file *cf : t.take_all())
        cfg_cert_file_free(&cf);
    EXPECT_TRUE(t.empty());
}

// The first certificate becomes DEFAULT_PEM_FILE and is not put into PEM_FILES, so three calls
// with the same name leave two entries. Duplicates are not merged.
TEST(ConfigRecord, SameCertificateTwiceGivesTwoEntries) {
    scratch_dir d;
    std::string pem = d.file("c.pem");
    cfg_holder h;
    ASSERT_EQ(config_param_validate("pem-file", pem.c_str(), h.cfg, nullptr, 0), 0);
    ASSERT_EQ(config_param_validate("pem-file", pem.c_str(), h.cfg, nullptr, 0), 0);
    ASSERT_EQ(config_param_validate("pem-file", pem.c_str(), h.cfg, nullptr, 0), 0);
    EXPECT_EQ(h->PEM_FILES.size(), 2u);
    EXPECT_STREQ(h->DEFAULT_PEM_FILE->filename, pem.c_str());
    EXPECT_EQ(keys_of(h->PEM_FILES, &cfg_cert_file::filename),
              (std::vector<std::string>{pem, pem}));
}

using ConfigRecordDeath = ::testing::Test;

TEST(ConfigRecordDeath, ContractViolationsAbortWithTheConditionText) {
    // In this style each death test starts the test program anew and runs up to the dying
    // statement, instead of continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char *s = nullptr;
    // The expected text is a regular expression, so the parentheses of the condition are escaped.
    EXPECT_DEATH(config_assign_str(&s, nullptr), "Condition\\(v != NULL\\) not true");
    EXPECT_DEATH(front_arg_destroy(nullptr), "Condition\\(\\(fa\\) != NULL\\) not true");
    // The block runs in the child process, so the damaged record never exists in the parent and
    // needs no cleanup there.
    EXPECT_DEATH(
        {
            front_arg *fa = front_arg_new();
            fa->magic = 1;
            front_arg_destroy(fa);
        },
        "Condition\\(\\(fa\\)->magic == 0x07a16cb5\\) not true");
    EXPECT_DEATH(
        {
            cfg_cert_file *cf = cfg_cert_file_new();
            cf->magic = 2;
            cfg_cert_vfy(cf);
        },
        "Condition\\(\\(cf\\)->magic == 0x58c280d2\\) not true");
    cfg_holder h;
    // Keys need at least two characters; a shorter one is treated as a caller's mistake and aborts
    // instead of being reported as unknown.
    EXPECT_DEATH(config_param_validate("k", "v", h.cfg, nullptr, 0),
                 "Condition\\(strlen\\(k\\) >= 2\\) not true");
    EXPECT_DEATH(config_param_validate(nullptr, "v", h.cfg, nullptr, 0),
                 "Condition\\(k != NULL\\) not true");
    // A fresh record has no protocol list, and the conversion demands one: the caller has to check
    // ALPN_PROTOS first.
    EXPECT_DEATH(create_alpn_callback_data(h.cfg, nullptr),
                 "Condition\\(\\(cfg->ALPN_PROTOS\\) != 0\\) not true");
}
