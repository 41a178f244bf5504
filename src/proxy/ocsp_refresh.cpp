#include "proxy/ocsp_refresh.h"

#include <syslog.h>
#include <unistd.h>

#include "config/configuration.h"
#include "util/logging.h"

void handle_ocsp_task() {
    // Fetching staples from the responders is not built yet: staples come from explicit
    // ocsp-resp-file settings and from cache files put into ocsp-dir by other means, which the
    // workers re-read when they change. The process stays idle so that the manager does not
    // restart it in a loop; it ends on SIGTERM like every child.
    WLOG_INFO("{ocsp} Refresh from responders is not available; serving cached staples.\n");
    for (;;) pause();
}
