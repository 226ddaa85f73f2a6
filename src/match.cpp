// Wildcard matching of entry names against command-line patterns: '*', '?', bracket sets
// with ranges and negation, and backslash escapes; '/' is an ordinary character.
#include "match.h"

// Folds one byte for comparison: under the case flag only A to Z become lower case.
static int fold(unsigned c, int ignore_case)
{
    if (ignore_case && c >= 'A' && c <= 'Z')
        return (int)(c - 'A' + 'a');
    return (int)c;
}

// Reads one member of a set at *q, taking a backslash as making the next character an
// ordinary member, and advances *q past it.
static unsigned set_member(const unsigned char** q)
{
    const unsigned char* r = *q;
    if (*r == '\\')
        r++;
    *q = r + 1;
    return *r;
}

// Tells whether byte c belongs to the set whose members lie in [begin, end); end points at
// the closing ']'. Both sides are taken through the case rule, ranges character by character.
static int in_set(const unsigned char* begin, const unsigned char* end, unsigned c,
                  int ignore_case)
{
    const int want = fold(c, ignore_case);
    const unsigned char* q = begin;
    while (q < end) {
        const unsigned first = set_member(&q);
        if (q < end && *q == '-') {
            if (q + 1 == end)
                return 0;   // a range start without an end: neither it nor the '-' counts
            q++;
            const unsigned last = set_member(&q);
            for (unsigned x = first; x <= last; x++)
                if (fold(x, ignore_case) == want)
                    return 1;
            continue;
        }
        if (fold(first, ignore_case) == want)
            return 1;
    }
    return 0;
}

// Matches the rest of the pattern p against the rest of the name s. Returns 1 on a match,
// 0 on none, and 2 when a star has tried every remaining position of the name in vain: an
// earlier star then cannot do better at a later position, so 2 goes straight up and ends
// the search instead of letting nested stars retry every combination.
static int match_rest(const unsigned char* p, const unsigned char* s, int ignore_case)
{
    const unsigned c = *p;

    if (c == '\0')
        return *s == '\0' ? 1 : 0;

    if (c == '?') {
        if (*s == '\0')
            return 0;
        return match_rest(p + 1, s + 1, ignore_case);
    }

    if (c == '*') {
        if (p[1] == '\0')
            return 1;
        for (const unsigned char* t = s; *t != '\0'; t++) {
            const int r = match_rest(p + 1, t, ignore_case);
            if (r != 0)
                return r;
        }
        return 2;
    }

    if (c == '[') {
        if (*s == '\0')
            return 0;
        const unsigned char* q = p + 1;
        const int negate = (*q == '!' || *q == '^');
        if (negate)
            q++;
        const unsigned char* begin = q;
        // The set ends at the first unescaped ']'; one right at the start leaves it empty.
        if (*q != ']') {
            while (*q != ']') {
                if (*q == '\0')
                    return 0;
                if (*q == '\\') {
                    q++;
                    if (*q == '\0')
                        return 0;
                }
                q++;
            }
        }
        const int found = in_set(begin, q, *s, ignore_case);
        if (found != negate)
            return match_rest(q + 1, s + 1, ignore_case);
        return 0;
    }

    unsigned lit = c;
    if (c == '\\') {
        p++;
        lit = *p;
        if (lit == '\0')
            return 0;
    }
    if (*s == '\0' || fold(lit, ignore_case) != fold(*s, ignore_case))
        return 0;
    return match_rest(p + 1, s + 1, ignore_case);
}

int match(const char* name, const char* pattern, int ignore_case)
{
    return match_rest(reinterpret_cast<const unsigned char*>(pattern),
                      reinterpret_cast<const unsigned char*>(name), ignore_case) == 1;
}
