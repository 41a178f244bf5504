#include "detect/detect.h"
bool detect_xss(const char *, size_t) { return false; }
