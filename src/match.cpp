// Wildcard matching of entry names against command-line patterns: '*', '?', bracket sets
// with ranges and negation, and backslash escapes; '/' is an ordinary character.
#include "match.h"

namespace {

// Folds one byte for comparison: under the case flag only A to Z become lower case.
int fold(unsigned c, int ignore_case) {
    if (ignore_case && c >= 'A' && c <= 'Z') return (int)(c - 'A' + 'a');
    return (int)c;
}

// Reads one member of a set at *q, taking a backslash as making the next character an
// ordinary member, and advances *q past it.
unsigned set_member(const unsigned char** q) {
    const unsigned char* r = *q;
    if (*r == '\\') r++;
    *q = r + 1;
    return *r;
}

// Tells whether byte c belongs to the set whose members lie in [begin, end); end points at
// the closing ']'. Both sides are taken through the case rule, ranges character by character.
int in_set(const unsigned char* begin, const unsigned char* end, unsigned c, int ignore_case) {
    const int want = fold(c, ignore_case);
    const unsigned char* q = begin;
    while (q < end) {
        const unsigned first = set_member(&q);
        if (q < end && *q == '-') {
            if (q + 1 == end) return 0;  // a range start without an end: neither it nor the '-' counts
            q++;
            const unsigned last = set_member(&q);
            for (unsigned x = first; x <= last; x++)
                if (fold(x, ignore_case) == want) return 1;
            continue;
        }
        if (fold(first, ignore_case) == want) return 1;
    }
    return 0;
}

// Tells whether the one pattern element at p matches the name's character *s, which is not
// the name's end, and returns the pattern behind the element if so, null if not (also for
// the pattern's end, an unterminated set and a trailing backslash). p is no star.
const unsigned char* match_element(const unsigned char* p, const unsigned char* s, int ignore_case) {
    const unsigned c = *p;

    if (c == '\0') return nullptr;

    if (c == '?') return p + 1;

    if (c == '[') {
        const unsigned char* q = p + 1;
        const int negate = (*q == '!' || *q == '^');
        if (negate) q++;
        const unsigned char* begin = q;
        // The set ends at the first unescaped ']'; one right at the start leaves it empty.
        if (*q != ']') {
            while (*q != ']') {
                if (*q == '\0') return nullptr;
                if (*q == '\\') {
                    q++;
                    if (*q == '\0') return nullptr;
                }
                q++;
            }
        }
        const int found = in_set(begin, q, *s, ignore_case);
        return found != negate ? q + 1 : nullptr;
    }

    unsigned lit = c;
    if (c == '\\') {
        p++;
        lit = *p;
        if (lit == '\0') return nullptr;
    }
    if (fold(lit, ignore_case) != fold(*s, ignore_case)) return nullptr;
    return p + 1;
}

}  // namespace

// A star first takes nothing and then one more character each time the rest of the pattern
// fails, but never the empty end of the name (so "a**" does not match "a", and "**" not the
// empty name); a star at the pattern's end takes any rest at once. Only the latest star is
// ever retried: once the rest of the pattern has reached a later star, an earlier star
// cannot do better at a later position, because the later star covers whatever the earlier
// one would have taken. So the search keeps a single point to resume from, and neither its
// depth nor its memory grows with the pattern.
int match(const char* name, const char* pattern, int ignore_case) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
    const unsigned char* star_p = nullptr;  // the pattern behind the latest star
    const unsigned char* star_s = nullptr;  // the position of the name that star reached

    for (;;) {
        if (*p == '*') {
            if (p[1] == '\0') return 1;
            if (*s == '\0') return 0;
            star_p = ++p;
            star_s = s;
            continue;
        }
        if (*s == '\0') {
            if (*p == '\0') return 1;
        } else if (const unsigned char* next = match_element(p, s, ignore_case)) {
            p = next;
            s++;
            continue;
        }
        // This position fails: the latest star takes one more character, if there is one.
        if (!star_p || *++star_s == '\0') return 0;
        p = star_p;
        s = star_s;
    }
}
