// ASN.1 GeneralizedTime (YYYYMMDDHHMM[SS][.f+][Z|+-HHMM]) to seconds since the epoch.
#include "proxy/asn_gentm.h"

#include <stdint.h>

namespace {

// Two decimal digits at s[*i] within [lo, hi]; false otherwise.
bool two_digits(const char *s, size_t len, size_t *i, int lo, int hi, int *out) {
    // On failure *i and *out stay unchanged.
    if (*i + 2 > len) return false;
    char a = s[*i], b = s[*i + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    int v = (a - '0') * 10 + (b - '0');
    if (v < lo || v > hi) return false;
    *out = v;
    *i += 2;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (day may run past the month end,
// which carries into the next month as a day count does).
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted to round down to their
    // 400-year era of 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369 and doe 135080;
    // 584388 + 135080 - 719468 gives 0.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reverses days_from_civil for the year alone: finds the era, removes the leap days from doe to
// get the year within it, then moves January and February back to the following calendar year.
int64_t year_from_days(int64_t z) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t m = mp + (mp < 10 ? 3 : -9);
    return y + (m <= 2);
}

} // namespace

double asn1_gentime_parse_text(const char *s, size_t len) {
    // A bare YYYYMMDDHHMM has 12 characters and is refused; at least one more, such as Z, must
    // follow.
    if (s == nullptr || len <= 12) return -1;
    size_t i = 0;
    int cc, yy, mon, day, hh, mm, ss = 0;
    if (!two_digits(s, len, &i, 0, 99, &cc) || !two_digits(s, len, &i, 0, 99, &yy) ||
        !two_digits(s, len, &i, 1, 12, &mon) || !two_digits(s, len, &i, 1, 31, &day) ||
        !two_digits(s, len, &i, 0, 23, &hh) || !two_digits(s, len, &i, 0, 59, &mm))
        return -1;
    // Seconds are optional, but a digit here commits to two of them, and 60 is refused.
    if (i < len && s[i] >= '0' && s[i] <= '9' && !two_digits(s, len, &i, 0, 59, &ss)) return -1;
    if (i < len && s[i] == '.') {
        size_t start = ++i;
        while (i < len && s[i] >= '0' && s[i] <= '9')
            i++;
        // A fraction needs at least one digit; its value is dropped.
        if (i == start) return -1;
    }
    int64_t offset = 0;
    if (i < len && s[i] == 'Z') {
        i++;
    } else if (i < len && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        i++;
        int oh, om;
        if (!two_digits(s, len, &i, 0, 12, &oh) || !two_digits(s, len, &i, 0, 59, &om)) return -1;
        // Local time is ahead of UTC for a plus sign, so the offset is subtracted later: 12:00
        // with +0100 becomes 11:00 UTC. Without a zone the time counts as UTC.
        offset = sign * (int64_t)(oh * 3600 + om * 60);
    }
    if (i != len) return -1;

    int64_t days = days_from_civil((int64_t)cc * 100 + yy, mon, day);
    int64_t t = days * 86400 + hh * 3600 + mm * 60 + ss - offset;
    // Rounds down for times before 1970 too: t = -1 gives day -1, not day 0.
    int64_t tdays = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t year = year_from_days(tdays);
    // The range applies to the UTC year, so midnight on 1 January 1900 with +0100 falls in 1899
    // and is refused.
    if (year < 1900 || year > 9999) return -1;
    return (double)t;
}

double asn1_gentime_parse(const ASN1_GENERALIZEDTIME *t) {
    if (t == nullptr || ASN1_STRING_type(t) != V_ASN1_GENERALIZEDTIME) return -1;
    return asn1_gentime_parse_text((const char *)ASN1_STRING_get0_data(t),
                                   (size_t)ASN1_STRING_length(t));
}
