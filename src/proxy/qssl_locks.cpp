// Static locks for the TLS library. OpenSSL 3 locks internally and no longer calls a
// locking callback; the locks are still made and the callback kept so the module's
// contract (set up once, with engines only, checked on every use) stays the same.
#include "proxy/qssl_locks.h"

#include <pthread.h>
#include <stdlib.h>

#include <openssl/crypto.h>

#include "util/check.h"

namespace {
pthread_mutex_t *locks = nullptr;
int num_locks = 0;
// What CRYPTO_get_locking_callback would report; OpenSSL 3 keeps no such callback.
void (*installed_cb)(int, int, const char *, int) = nullptr;
} // namespace

void QSSL_Locks_Init(void) {
    if (locks != nullptr) {
        KAS_ASSERT_TEXT(installed_cb == qssl_lock_cb,
                        "locks == NULL || CRYPTO_get_locking_callback() == qssl_lock_cb");
        return;
    }
    num_locks = CRYPTO_num_locks();
    if (num_locks <= 0) num_locks = 1; // OpenSSL 3 reports 1
    KAS_ASSERTX(num_locks > 0);
    locks = (pthread_mutex_t *)calloc((size_t)num_locks, sizeof *locks);
    KAS_AN(locks);
    for (int i = 0; i < num_locks; i++)
        KAS_AZ(pthread_mutex_init(&locks[i], NULL));
    KAS_AZ(installed_cb);
    installed_cb = qssl_lock_cb;
}

void qssl_lock_cb(int mode, int type, const char *file, int line) {
    (void)file;
    (void)line;
    KAS_AN(locks);
    KAS_ASSERTX(type >= 0 && type < num_locks);
    if (mode & CRYPTO_LOCK)
        KAS_AZ(pthread_mutex_lock(&locks[type]));
    else
        KAS_AZ(pthread_mutex_unlock(&locks[type]));
}
