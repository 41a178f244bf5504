// Required literals of a regular expression: a set of lower-case strings such that every
// string the expression matches contains at least one of them (letters compared without
// regard to case). A subject holding none of them cannot match, so the expression need not
// run. The reading is conservative: any construct it does not know gives no set at all.
#pragma once

#include <string>
#include <vector>

// False when no useful set could be derived (the expression must always run); otherwise
// out holds the literals (none empty, letters lower-cased, bytes below 0x80).
bool nx_rx_required_literals(const char *pattern, std::vector<std::string> *out);
