// Gated diagnostic messages of the TLS, staple, frontend and backend modules: the names they
// have always used for the logging module's self-gating family.
#pragma once

#include <syslog.h>

#include "util/logging.h"

#define TLS_ERRLOG(...) WLOG_ERR(__VA_ARGS__)
#define TLS_INFOLOG(...) WLOG_INFO(__VA_ARGS__)
