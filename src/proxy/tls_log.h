// Gated diagnostic messages of the TLS, staple, frontend and backend modules:
// error-class lines need log-level 1 or more, info-class lines 2 or more.
#pragma once

#include <syslog.h>

#include "config/configuration.h"
#include "util/logging.h"

#define TLS_ERRLOG(...)                                                                            \
    do {                                                                                           \
        if (CONFIG != nullptr && CONFIG->LOG_LEVEL >= 1) WLOG(LOG_ERR, __VA_ARGS__);               \
    } while (0)

#define TLS_INFOLOG(...)                                                                           \
    do {                                                                                           \
        if (CONFIG != nullptr && CONFIG->LOG_LEVEL >= 2) WLOG(LOG_INFO, __VA_ARGS__);              \
    } while (0)
