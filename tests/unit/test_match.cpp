// Unit tests of the wildcard matcher: stars, question marks, sets, ranges, escapes and
// the case flag, checked against a table of patterns and names.
#include <gtest/gtest.h>

#include <string>

#include "match.h"

namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    int ignore_case;
    int expected;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << "pattern '" << c.pattern << "' name '" << c.name << "' case flag " << c.ignore_case;
}

const MatchCase kCases[] = {
    // The empty pattern matches only the empty name; the whole name must match.
    {"", "", 0, 1},
    {"", "a", 0, 0},
    {"abc", "abc", 0, 1},
    {"abc", "ab", 0, 0},
    {"abc", "abcd", 0, 0},
    {"ab", "abc", 0, 0},

    // Stars.
    {"*", "", 0, 1},
    {"*", "anything/at/all", 0, 1},
    {"*.txt", "dir/readme.txt", 0, 1},
    {"*.txt", "readme.txt.bak", 0, 0},
    {"a*", "a", 0, 1},
    {"a*", "abc", 0, 1},
    {"a*", "ba", 0, 0},
    {"a**", "a", 0, 0},  // the first star never tries the empty end of the name
    {"a**", "ab", 0, 1},
    {"**", "", 0, 0},
    {"**", "x", 0, 1},
    {"*a", "", 0, 0},
    {"*a", "a", 0, 1},
    {"*a", "ba", 0, 1},
    {"*a", "ab", 0, 0},
    {"a*b*c", "axxbyyc", 0, 1},
    {"a*b*c", "axxbyy", 0, 0},
    {"*b*c", "abxbc", 0, 1},  // the first 'b' leads nowhere, the second one does
    {"*ab", "aab", 0, 1},
    {"*?", "", 0, 0},
    {"*?", "z", 0, 1},

    // The path separator is an ordinary character.
    {"a?b", "a/b", 0, 1},
    {"a*b", "a/x/y/b", 0, 1},
    {"a[/]b", "a/b", 0, 1},
    {"*/*", "file", 0, 0},
    {"*/*", "dir/file", 0, 1},

    // Question marks.
    {"?", "", 0, 0},
    {"?", "a", 0, 1},
    {"??", "ab", 0, 1},
    {"??", "a", 0, 0},
    {"??", "abc", 0, 0},

    // Sets and negation.
    {"[abc]", "b", 0, 1},
    {"[abc]", "d", 0, 0},
    {"[abc]", "bb", 0, 0},
    {"[abc]", "", 0, 0},
    {"[!abc]", "d", 0, 1},
    {"[!abc]", "b", 0, 0},
    {"[^abc]", "d", 0, 1},
    {"[^abc]", "b", 0, 0},
    {"[!abc]", "", 0, 0},
    {"x[ab]y", "xby", 0, 1},
    {"x[!ab]y", "xby", 0, 0},
    {"x[!ab]y", "xcy", 0, 1},
    {"[*?]", "*", 0, 1},
    {"[*?]", "x", 0, 0},
    {"[!!]", "!", 0, 0},  // only the first '!' negates; the second is a member
    {"[!!]", "a", 0, 1},
    {"[a!]", "!", 0, 1},

    // A ']' right at the start closes the set at once, leaving it empty.
    {"[]", "", 0, 0},
    {"[]", "a", 0, 0},
    {"[]", "]", 0, 0},
    {"[!]", "a", 0, 1},
    {"[!]", "]", 0, 1},
    {"[!]", "", 0, 0},
    {"[!]", "ab", 0, 0},
    {"[^]", "x", 0, 1},
    {"[]a]", "a]", 0, 0},  // empty set, then the literal "a]"
    {"[]a]", "]", 0, 0},
    {"[!]a]", "xa]", 0, 1},
    {"[!]a]", "a", 0, 0},

    // Unterminated sets match nothing.
    {"[abc", "a", 0, 0},
    {"[abc", "[abc", 0, 0},
    {"[", "[", 0, 0},
    {"[!", "a", 0, 0},
    {"[a\\]", "a", 0, 0},  // the escaped ']' does not close the set
    {"[a\\", "a", 0, 0},

    // Ranges.
    {"[a-c]", "b", 0, 1},
    {"[a-c]", "a", 0, 1},
    {"[a-c]", "c", 0, 1},
    {"[a-c]", "d", 0, 0},
    {"[a-c]", "-", 0, 0},
    {"[c-a]", "a", 0, 0},
    {"[c-a]", "b", 0, 0},
    {"[c-a]", "c", 0, 0},
    {"[!c-a]", "b", 0, 1},
    {"[a-a]", "a", 0, 1},
    {"[0-9a-f]", "7", 0, 1},
    {"[0-9a-f]", "e", 0, 1},
    {"[0-9a-f]", "g", 0, 0},
    {"[!0-9]", "5", 0, 0},
    {"[!0-9]", "x", 0, 1},
    {"[-a]", "-", 0, 1},
    {"[-a]", "a", 0, 1},
    {"[-a]", "b", 0, 0},
    {"[!-a]", "-", 0, 0},
    {"[!-a]", "b", 0, 1},
    {"[-]", "-", 0, 1},
    {"[ab-]", "a", 0, 1},  // 'b' is the start of an unfinished range, 'a' still counts
    {"[ab-]", "b", 0, 0},
    {"[ab-]", "-", 0, 0},

    // A '-' before the closing ']' leaves the character before it out, and itself too.
    {"[a-]", "a", 0, 0},
    {"[a-]", "-", 0, 0},
    {"[a-]", "b", 0, 0},
    {"[!a-]", "a", 0, 1},
    {"[!a-]", "-", 0, 1},
    {"[!a-]", "z", 0, 1},
    {"[!a-]", "", 0, 0},

    // Backslash escapes outside sets.
    {"\\*", "*", 0, 1},
    {"\\*", "a", 0, 0},
    {"\\*", "", 0, 0},
    {"\\?", "?", 0, 1},
    {"\\?", "a", 0, 0},
    {"\\[a]", "[a]", 0, 1},
    {"\\[a]", "a", 0, 0},
    {"\\\\", "\\", 0, 1},
    {"\\a", "a", 0, 1},
    {"a\\*", "a*", 0, 1},
    {"a\\*", "ab", 0, 0},  // an escaped star at the end is no star
    {"\\", "", 0, 0},
    {"\\", "\\", 0, 0},
    {"abc\\", "abc", 0, 0},
    {"abc\\", "abc\\", 0, 0},
    {"*\\", "x\\", 0, 0},

    // Backslash escapes inside sets.
    {"[\\]]", "]", 0, 1},
    {"[\\]]", "\\", 0, 0},
    {"[\\]a]", "a", 0, 1},
    {"[!\\]]", "]", 0, 0},
    {"[!\\]]", "a", 0, 1},
    {"[a\\-z]", "-", 0, 1},  // an escaped '-' is a member, not a range
    {"[a\\-z]", "b", 0, 0},
    {"[a\\-z]", "z", 0, 1},
    {"[\\\\]", "\\", 0, 1},
    {"[\\!a]", "!", 0, 1},  // an escaped '!' does not negate
    {"[\\!a]", "b", 0, 0},
    {"[\\a-c]", "b", 0, 1},  // an escaped range start still begins a range
    {"[a-\\c]", "b", 0, 1},  // and so does an escaped range end close one
    {"[+-\\]]", "]", 0, 1},  // an escaped ']' as the end of a range
    {"[+-\\]]", "A", 0, 1},
    {"[+-\\]]", "a", 0, 0},

    // Ranges compare unsigned bytes.
    {"[\x80-\xff]", "\xe9", 0, 1},
    {"[\x80-\xff]", "\x80", 0, 1},
    {"[\x80-\xff]", "\xff", 0, 1},
    {"[\x80-\xff]", "\x7f", 0, 0},
    {"[\x80-\xff]", "a", 0, 0},
    {"[!\x80-\xff]", "\xe9", 0, 0},
    {"[a-\xff]", "\xe9", 0, 1},
    {"[\xff-a]", "\xe9", 0, 0},
    {"[\xe0-\xef]", "\xe9", 0, 1},
    {"[\xea-\xef]", "\xe9", 0, 0},
    {"[\xe9]", "\xe9", 0, 1},
    {"\xe9t\xe9", "\xe9t\xe9", 0, 1},
    {"?", "\xe9", 0, 1},

    // The case flag folds only A to Z.
    {"*.TXT", "notes.txt", 1, 1},
    {"*.TXT", "notes.txt", 0, 0},
    {"*.txt", "NOTES.TXT", 1, 1},
    {"ReadMe", "rEADmE", 1, 1},
    {"ReadMe", "rEADmE", 0, 0},
    {"[A-Z]", "q", 1, 1},
    {"[A-Z]", "q", 0, 0},
    {"[A-Z]", "Q", 0, 1},
    {"[a-z]", "Q", 1, 1},
    {"[!A-Z]", "q", 1, 0},
    {"[!A-Z]", "1", 1, 1},
    {"[QX]", "x", 1, 1},
    {"[qx]", "X", 1, 1},
    {"\\A", "a", 1, 1},
    {"\\A", "a", 0, 0},
    // The range 'Z' to 'a' holds Z [ \ ] ^ _ ` a; folded, that is z [ \ ] ^ _ ` a.
    {"[Z-a]", "z", 1, 1},
    {"[Z-a]", "A", 1, 1},
    {"[Z-a]", "_", 1, 1},
    {"[Z-a]", "b", 1, 0},
    {"[Z-a]", "Y", 1, 0},
    {"[Z-a]", "z", 0, 0},
    {"[Z-a]", "Z", 0, 1},
    // Letters outside A to Z are left alone.
    {"\xc9", "\xe9", 1, 0},
    {"[\xc9]", "\xe9", 1, 0},
    {"[\xc0-\xde]", "\xe9", 1, 0},
    {"@[", "`{", 1, 0},  // the neighbours of A and Z do not fold
    {"x", "X", 2, 1},    // any non-zero flag counts
};

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Result) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(match(c.name, c.pattern, c.ignore_case), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchTable, ::testing::ValuesIn(kCases));

// A run of stars each followed by a letter that never leads to the final letter: a matcher
// that retries every star at every position takes exponential time here, one that stops
// once a star has run out of positions finishes at once.
TEST(MatchStars, NestedStarsGiveUpOnTheWholeName) {
    const std::string name(1000, 'a');
    EXPECT_EQ(match(name.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b", 0), 0);
    EXPECT_EQ(match(name.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*a", 0), 1);
    EXPECT_EQ(match((name + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b", 0), 1);
    EXPECT_EQ(match(name.c_str(), "*A*A*A*A*A*A*A*A*A*A*A*A*B", 1), 0);
    EXPECT_EQ(match(name.c_str(), "*?*?*?*?*?*?*?*?*?*?*?*?*b", 0), 0);
    EXPECT_EQ(match(name.c_str(), "*[a]*[!b]*[a-c]*a*a*a*a*a*a*a*a*a*[b]", 0), 0);
}

// A trailing star accepts any rest of the name, however long, without looking at it.
TEST(MatchStars, TrailingStarTakesAnyRest) {
    std::string name = "dir/";
    name.append(1000, 'x');
    name += "/\x01\xff[*?\\";
    EXPECT_EQ(match(name.c_str(), "dir/*", 0), 1);
    EXPECT_EQ(match(name.c_str(), "*", 0), 1);
    EXPECT_EQ(match(name.c_str(), "d*", 1), 1);
    EXPECT_EQ(match(name.c_str(), "*\\\\", 0), 1);
    EXPECT_EQ(match(name.c_str(), "*[", 0), 0);
}

}  // namespace
