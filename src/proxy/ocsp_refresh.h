// The OCSP refresh process.
#pragma once

[[noreturn]] void handle_ocsp_task();
