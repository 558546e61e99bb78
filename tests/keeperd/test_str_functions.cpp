// SPDX-License-Identifier: MIT
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "checks.h"

namespace {

struct ReplaceCase {
    const char *name;
    const char *text;
    const char *pattern;
    const char *replacement;
    std::optional<std::string> expected; // none: null result
};

void PrintTo(const ReplaceCase &c, std::ostream *os) {
    *os << c.name;
}

class StrReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

// When no result is expected the test only checks for null and returns, since there is nothing to
// free. Otherwise it asserts non-null before building a std::string from the result, requires the
// result to live at a different address from the input even when nothing matched, and releases it
// with free().
TEST_P(StrReplaceTest, GivesAFreshTextOrNull) {
    const ReplaceCase &c = GetParam();
    char *result = str_replace(c.text, c.pattern, c.replacement);
    if (!c.expected) {
        EXPECT_EQ(result, nullptr);
        return;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), *c.expected);
    EXPECT_NE(result, c.text) << "a copy, not the text itself";
    free(result);
}

// Null text, null pattern or an empty pattern give null, while a null replacement deletes like an
// empty one. Matches are taken left to right without overlap: in "aaa" the first "aa" is replaced
// and the scan resumes at the last 'a', giving "ba". Inserted text is not scanned again, so "aa"
// with "a" to "aa" gives "aaaa". The lambda names each test after its case, so names must be
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrReplaceTest,
    ::testing::Values(ReplaceCase{"NullText", nullptr, "'", "x", std::nullopt},
                      ReplaceCase{"NullPattern", "abc", nullptr, "x", std::nullopt},
                      ReplaceCase{"EmptyPattern", "abc", "", "x", std::nullopt},
                      ReplaceCase{"QuotesForTheShell", "a'b'c", "'", "'\\''", "a'\\''b'\\''c"},
                      ReplaceCase{"NoMatchGivesACopy", "abc", "x", "y", "abc"},
                      ReplaceCase{"EmptyText", "", "a", "b", ""},
                      ReplaceCase{"PatternLongerThanText", "ab", "abc", "x", "ab"},
                      ReplaceCase{"NullReplacementDeletes", "a-b-c", "-", nullptr, "abc"},
                      ReplaceCase{"EmptyReplacementDeletes", "--a--", "-", "", "a"},
                      ReplaceCase{"WholeText", "abc", "abc", "xyz", "xyz"},
                      ReplaceCase{"MatchesDoNotOverlap", "aaa", "aa", "b", "ba"},
                      ReplaceCase{"AdjacentMatches", "aaaa", "aa", "b", "bb"},
                      ReplaceCase{"ReplacementHoldsThePattern", "aa", "a", "aa", "aaaa"},
                      ReplaceCase{"LongerPatternShorterReplacement", "xabcyabcz", "abc", "-",
                                  "x-y-z"},
                      ReplaceCase{"MatchAtBothEnds", "'x'", "'", "\"", "\"x\""}),
    [](const auto &info) { return std::string(info.param.name); });

// expected is isNumOnly's int result: 1 for text made only of digits, 0 otherwise.
struct NumCase {
    const char *name;
    const char *text;
    int expected;
};

void PrintTo(const NumCase &c, std::ostream *os) {
    *os << c.name;
}

class IsNumOnlyTest : public ::testing::TestWithParam<NumCase> {};

TEST_P(IsNumOnlyTest, OnlyDecimalDigits) {
    EXPECT_EQ(isNumOnly(GetParam().text), GetParam().expected);
}

// Both empty and null text give 0, so at least one digit is needed. "12/" and "12:" probe the
// ASCII characters just before '0' and just after '9'. A newline, blank or sign anywhere also
// rejects the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsNumOnlyTest,
    ::testing::Values(NumCase{"Digits", "1234", 1}, NumCase{"AllTenDigits", "0123456789", 1},
                      NumCase{"Zero", "0", 1}, NumCase{"LetterInside", "12a4", 0},
                      NumCase{"LineEnd", "123\n", 0}, NumCase{"Empty", "", 0},
                      NumCase{"Null", nullptr, 0}, NumCase{"LeadingBlank", " 12", 0},
                      NumCase{"Sign", "-12", 0}, NumCase{"SlashBeforeZero", "12/", 0},
                      NumCase{"ColonAfterNine", "12:", 0},
                      NumCase{"ArabicIndicDigit", "\xd9\xa1", 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
