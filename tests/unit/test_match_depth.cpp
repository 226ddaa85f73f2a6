// Unit tests of the matcher's search: patterns of any number of stars match without deep
// recursion, and every result is the one the former recursive matcher gave, which is kept
// here as the reference and compared on a large set of generated patterns and names.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "match.h"

namespace {

// The former matcher, one level of recursion per pattern element: 0 no match, 1 match,
// 2 no match after a star tried every remaining position (passed straight up).
int ref_fold(unsigned c, int ic) { return ic && c >= 'A' && c <= 'Z' ? (int)(c - 'A' + 'a') : (int)c; }

unsigned ref_member(const unsigned char** q) {
    const unsigned char* r = *q;
    if (*r == '\\') r++;
    *q = r + 1;
    return *r;
}

int ref_in_set(const unsigned char* b, const unsigned char* e, unsigned c, int ic) {
    const int want = ref_fold(c, ic);
    const unsigned char* q = b;
    while (q < e) {
        const unsigned first = ref_member(&q);
        if (q < e && *q == '-') {
            if (q + 1 == e) return 0;
            q++;
            const unsigned last = ref_member(&q);
            for (unsigned x = first; x <= last; x++)
                if (ref_fold(x, ic) == want) return 1;
            continue;
        }
        if (ref_fold(first, ic) == want) return 1;
    }
    return 0;
}

int ref_rest(const unsigned char* p, const unsigned char* s, int ic) {
    const unsigned c = *p;
    if (c == '\0') return *s == '\0' ? 1 : 0;
    if (c == '?') return *s == '\0' ? 0 : ref_rest(p + 1, s + 1, ic);
    if (c == '*') {
        if (p[1] == '\0') return 1;
        for (const unsigned char* t = s; *t; t++) {
            const int r = ref_rest(p + 1, t, ic);
            if (r != 0) return r;
        }
        return 2;
    }
    if (c == '[') {
        if (*s == '\0') return 0;
        const unsigned char* q = p + 1;
        const int negate = *q == '!' || *q == '^';
        if (negate) q++;
        const unsigned char* b = q;
        if (*q != ']') {
            while (*q != ']') {
                if (*q == '\0') return 0;
                if (*q == '\\' && *++q == '\0') return 0;
                q++;
            }
        }
        if (ref_in_set(b, q, *s, ic) != negate) return ref_rest(q + 1, s + 1, ic);
        return 0;
    }
    unsigned lit = c;
    if (c == '\\') {
        lit = *++p;
        if (lit == '\0') return 0;
    }
    if (*s == '\0' || ref_fold(lit, ic) != ref_fold(*s, ic)) return 0;
    return ref_rest(p + 1, s + 1, ic);
}

int reference(const std::string& name, const std::string& pattern, int ic) {
    return ref_rest((const unsigned char*)pattern.c_str(), (const unsigned char*)name.c_str(), ic) == 1;
}

std::string random_string(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

// Patterns built mostly of stars, question marks and a few letters find the cases where
// stars meet each other and the name's end; the set syntax, escapes and case are mixed in.
TEST(MatchSearch, SameResultsAsTheRecursiveMatcher) {
    std::mt19937 rng(20261224);
    const std::string pattern_chars = "ab**?[]!^-\\A";
    const std::string name_chars = "abA-]!\\*";
    long matches = 0;
    for (int i = 0; i < 300000; ++i) {
        const std::string pattern = random_string(rng, pattern_chars, 9);
        const std::string name = random_string(rng, name_chars, 7);
        const int ic = (int)(rng() & 1);
        const int want = reference(name, pattern, ic);
        ASSERT_EQ(match(name.c_str(), pattern.c_str(), ic), want)
            << "pattern '" << pattern << "' name '" << name << "' case flag " << ic;
        matches += want;
    }
    EXPECT_GT(matches, 10000) << "the generated cases should match often enough to mean something";
}

// 131,000 stars took one stack frame each; now the depth stays flat. The results follow
// the rules of a single star: a trailing one takes any rest, no star takes the empty end.
TEST(MatchSearch, ManyStarsUseNoDeepRecursion) {
    const std::string stars(131000, '*');
    EXPECT_EQ(match("a.txt", (stars + "a.txt").c_str(), 0), 1);
    EXPECT_EQ(match("b.txt", (stars + "a.txt").c_str(), 0), 0);
    EXPECT_EQ(match("a", stars.c_str(), 0), 1);
    EXPECT_EQ(match("", stars.c_str(), 0), 0);
    EXPECT_EQ(match("a", ("a" + stars).c_str(), 0), 0);
    EXPECT_EQ(match("ab", ("a" + stars).c_str(), 0), 1);

    std::string alternating;
    for (int i = 0; i < 65000; ++i) alternating += "*a";
    const std::string name(1023, 'a');
    EXPECT_EQ(match(name.c_str(), alternating.c_str(), 0), 0) << "fewer letters than the pattern asks for";
    EXPECT_EQ(match(name.c_str(), std::string(alternating, 0, 2046).c_str(), 0), 1);
    EXPECT_EQ(match(name.c_str(), (std::string(alternating, 0, 200) + "b").c_str(), 0), 0);
}

}  // namespace
