// The value pass of detect_one_pass: block masks and one_pass. Included by sqli.cpp twice
// (so no include guard): as it is, with SSE2 where the target has it, and with
// DETECT_PASS_WIDE set inside a region compiled for AVX2 and BMI, where the masks take 32
// bytes at a time and the bit loops get single-instruction bit scans and clears. Both copies
// give the same answer for every value; detect_one_pass picks one by what the CPU runs.
#ifndef DETECT_PASS_WIDE
#define DETECT_PASS_WIDE 0
#endif

// Masks of one block of 64 bytes (bit i: byte i): word bytes, and the bytes outside words
// other than blank and '+' (the separators of form values, which contribute nothing).
// lead: the bytes that may start a word with flags by its letters (a letter pair some
// flagged word starts with); every byte where no such filter runs.
struct BlockMasks {
    uint64_t word, other, digit, lead;
};

struct BlockScan {
#if DETECT_PASS_WIDE
    // A constructor of its own, so that it is compiled for the wide target too.
    __m256i high, plus_a;
    BlockScan() : high(_mm256_setzero_si256()), plus_a(high) {}
#elif defined(__SSE2__)
    __m128i high = _mm_setzero_si128(), plus_a = high;
#else
    unsigned char high = 0;
    bool plus_a = false;
#endif

    // The first 16 * chunks bytes of b (which holds one more readable byte, for the "+A"
    // pairs); the masks' other bits are zero.
    __attribute__((always_inline)) BlockMasks masks(const unsigned char *b, int chunks) {
        BlockMasks m{0, 0, 0, DETECT_PASS_WIDE ? 0 : ~uint64_t{0}};
#if DETECT_PASS_WIDE
        // The same tests as below, 32 bytes at a time.
        for (int j = 0; j < (chunks + 1) / 2; j++) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32 * j));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 32 * j + 1));
            const __m256i letter =
                _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + 26)),
                                  _mm256_add_epi8(_mm256_or_si256(x, _mm256_set1_epi8(0x20)),
                                                  _mm256_set1_epi8(static_cast<char>(0x80 - 'a'))));
            const __m256i digit = _mm256_cmpgt_epi8(
                _mm256_set1_epi8(static_cast<char>(-128 + 10)),
                _mm256_add_epi8(x, _mm256_set1_epi8(static_cast<char>(0x80 - '0'))));
            const __m256i sym = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('_')),
                                                _mm256_cmpeq_epi8(x, _mm256_set1_epi8('$')));
            const __m256i upper =
                _mm256_andnot_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(0xA0))),
                                    _mm256_cmpgt_epi8(_mm256_setzero_si256(), x));
            const __m256i word =
                _mm256_or_si256(_mm256_or_si256(letter, digit), _mm256_or_si256(sym, upper));
            const __m256i pl = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('+'));
            const __m256i sep = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')), pl);
            high = _mm256_or_si256(high, x);
            plus_a = _mm256_or_si256(
                plus_a, _mm256_and_si256(pl, _mm256_cmpeq_epi8(y, _mm256_set1_epi8('A'))));
            const auto w = static_cast<uint32_t>(_mm256_movemask_epi8(word));
            const auto q = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(word, sep)));
            const auto d = static_cast<uint32_t>(_mm256_movemask_epi8(digit));
            // The letter pair at each byte: its first letter's groups of second letters
            // against the group of the letter after it (kLeadPairs).
            const __m256i lx =
                _mm256_sub_epi8(_mm256_or_si256(x, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
            const __m256i ly =
                _mm256_sub_epi8(_mm256_or_si256(y, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
            const __m256i letter_y =
                _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + 26)),
                                  _mm256_add_epi8(ly, _mm256_set1_epi8(static_cast<char>(0x80))));
            const __m256i x_low = _mm256_cmpgt_epi8(_mm256_set1_epi8(16), lx);
            const __m256i y_low = _mm256_cmpgt_epi8(_mm256_set1_epi8(16), ly);
            const auto *lanes = reinterpret_cast<const __m256i *>(kLeadPairs.lanes);
            const __m256i groups = _mm256_and_si256(
                letter,
                _mm256_blendv_epi8(_mm256_shuffle_epi8(_mm256_load_si256(lanes + 1), lx),
                                   _mm256_shuffle_epi8(_mm256_load_si256(lanes + 0), lx), x_low));
            const __m256i group = _mm256_and_si256(
                letter_y,
                _mm256_blendv_epi8(_mm256_shuffle_epi8(_mm256_load_si256(lanes + 3), ly),
                                   _mm256_shuffle_epi8(_mm256_load_si256(lanes + 2), ly), y_low));
            const auto no_pair = static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_and_si256(groups, group), _mm256_setzero_si256())));
            m.lead |= static_cast<uint64_t>(~no_pair) << (32 * j);
            m.word |= static_cast<uint64_t>(w) << (32 * j);
            m.other |= static_cast<uint64_t>(~q) << (32 * j);
            m.digit |= static_cast<uint64_t>(d) << (32 * j);
        }
#elif defined(__SSE2__)
        for (int j = 0; j < chunks; j++) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * j));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16 * j + 1));
            // Signed compares after a shift of the range: letters (either case), digits.
            const __m128i letter =
                _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)),
                                            _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                               _mm_set1_epi8(static_cast<char>(-128 + 26)));
            const __m128i digit =
                _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                               _mm_set1_epi8(static_cast<char>(-128 + 10)));
            const __m128i sym = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')),
                                             _mm_cmpeq_epi8(x, _mm_set1_epi8('$')));
            // From 0x80 up every byte but NBSP belongs to words.
            const __m128i upper =
                _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xA0))),
                                 _mm_cmplt_epi8(x, _mm_setzero_si128()));
            const __m128i word =
                _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(sym, upper));
            const __m128i pl = _mm_cmpeq_epi8(x, _mm_set1_epi8('+'));
            const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), pl);
            high = _mm_or_si128(high, x);
            plus_a = _mm_or_si128(plus_a, _mm_and_si128(pl, _mm_cmpeq_epi8(y, _mm_set1_epi8('A'))));
            const auto w = static_cast<uint32_t>(_mm_movemask_epi8(word));
            const auto q = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(word, sep)));
            const auto d = static_cast<uint32_t>(_mm_movemask_epi8(digit));
            m.word |= static_cast<uint64_t>(w) << (16 * j);
            m.other |= static_cast<uint64_t>(~q & 0xFFFF) << (16 * j);
            m.digit |= static_cast<uint64_t>(d) << (16 * j);
        }
#else
        for (int i = 0; i < 16 * chunks; i++) {
            const unsigned char c = b[i];
            high |= c;
            plus_a = plus_a || (c == '+' && b[i + 1] == 'A');
            if (is_digit(c)) m.digit |= uint64_t{1} << i;
            if (kClass.c[c] == 2)
                m.word |= uint64_t{1} << i;
            else if (c != ' ' && c != '+')
                m.other |= uint64_t{1} << i;
        }
#endif
        return m;
    }
    bool any_high() const {
#if DETECT_PASS_WIDE
        return _mm256_movemask_epi8(high) != 0;
#elif defined(__SSE2__)
        return _mm_movemask_epi8(high) != 0;
#else
        return high >= 0x80;
#endif
    }
    bool any_plus_a() const {
#if DETECT_PASS_WIDE
        return _mm256_movemask_epi8(plus_a) != 0;
#elif defined(__SSE2__)
        return _mm_movemask_epi8(plus_a) != 0;
#else
        return plus_a;
#endif
    }
};

// detect_one_pass for a value within the '+' reading's bound.
void one_pass(const unsigned char *s, size_t len, detect_pass *r) {
    constexpr size_t none = ~size_t{0};
    uint64_t punct[4] = {0, 0, 0, 0}, dot_after[4] = {0, 0, 0, 0};
    BlockScan scan;
    uint32_t f = 0;
    size_t pending = none; // start of a word still running at the end of the last block, to judge
    uint64_t run_on = 0;   // 1: the last block ended inside a word
    for (size_t at = 0; at < len; at += 64) {
        const unsigned char *b = s + at;
        int chunks = 4;
        uint64_t valid = ~uint64_t{0};
        unsigned char tail[80];
        if (at + 65 > len) {
            // The last block, copied with zeros after it (NUL is a blank, and no '+' or 'A').
            const size_t n = len - at;
            memset(tail, 0, sizeof tail);
            memcpy(tail, b, n);
            b = tail;
            chunks = static_cast<int>((n + 15) / 16);
            if (n < 64) valid = (uint64_t{1} << n) - 1;
        }
        // A whole block unrolled; the last one by its chunks.
        const BlockMasks m = chunks == 4 ? scan.masks(b, 4) : scan.masks(b, chunks);
        for (uint64_t o = m.other & valid; o; o &= o - 1) {
            const size_t i = at + static_cast<size_t>(__builtin_ctzll(o));
            const unsigned char c = s[i];
            punct[c >> 6] |= uint64_t{1} << (c & 63);
            if (c == '.' && i) {
                const unsigned char b = lower(s[i - 1]);
                dot_after[b >> 6] |= uint64_t{1} << (b & 63);
            }
            const uint32_t bf = kPassBytes.f[c];
            f |= bf;
            if ((bf & P_PAIR) && i + 1 < len && s[i + 1] == kPassBytes.pair[c]) f |= P_HARD;
        }
        // Words: starts (a run that goes on from the last block has none) and ends within
        // the block; a run reaching the block's last byte is decided by the next block.
        const uint64_t w = m.word & valid;
        const uint64_t carried = run_on;
        run_on = w >> 63;
        if (f & P_HARD) continue; // the words no longer matter
        const uint64_t starts = w & ~((w << 1) | carried);
        const uint64_t ends = w & ~((w >> 1) | (uint64_t{1} << 63));
        if (pending != none) {
            if (!(w & 1)) {
                f |= word_flags(s, pending, at);
                pending = none;
            } else if (ends) {
                f |= word_flags(s, pending, at + static_cast<size_t>(__builtin_ctzll(ends)) + 1);
                pending = none;
            } else {
                continue; // the word fills the block
            }
        }
        // Words led by digits: P_DIGIT. Those that also hold other bytes (where the lexer
        // may split a word off) show a word byte other than a digit right after a digit, in
        // this block or, for the last word running on, maybe later: only then are they read.
        uint64_t lead = m.lead;
        if (const uint64_t digit_starts = starts & m.digit) {
            f |= P_DIGIT;
            if (w & ~m.digit & (m.digit << 1))
                lead |= digit_starts;
            else
                lead |= digit_starts & (uint64_t{1} << (63 - __builtin_clzll(starts)));
        }
        // Only the words that may have flags; each ends at the first end at or after its
        // start (a run that goes on from the last block ends before every start).
        for (uint64_t c = starts & lead; c; c &= c - 1) {
            const unsigned sb = static_cast<unsigned>(__builtin_ctzll(c));
            const uint64_t e = ends & (~uint64_t{0} << sb);
            if (!e) {
                pending = at + sb;
                break;
            }
            const unsigned eb = static_cast<unsigned>(__builtin_ctzll(e));
            const unsigned char *wd = s + at + sb;
            const size_t n = eb + 1 - sb;
            if ((m.digit >> sb) & 1) {
                // Digits only: nothing is split off them.
                const uint64_t span = (~uint64_t{0} >> (63 - eb)) & (~uint64_t{0} << sb);
                f |= (m.digit & span) == span ? P_DIGIT : digit_run_flags(wd, n);
            } else if (may_have_flags(wd, n)) {
                f |= flags_of(wd, n);
            }
        }
    }
    if (pending != none && !(f & P_HARD)) f |= word_flags(s, pending, len);
    r->punct[0] = punct[0];
    r->punct[1] = punct[1];
    for (int k = 0; k < 4; k++)
        r->dot_after[k] = dot_after[k];
    r->markup_known = true;
    r->markup = (f & P_MARKUP) != 0;
    r->ascii = !scan.any_high();
    r->utf7 = scan.any_plus_a() && memmem(s, len, "+ADw-", 5) != nullptr;
    r->sqli_plain = plain_flags(f);
}
