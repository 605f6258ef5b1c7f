/*
 * Pins down how Varparse turns a source string into text, variable and expression tokens, and how
 * those tokens expand to a final string. Expansion is reached by two routes, parse followed by
 * expand and the one-pass expandText, and several tests run the same table through both so that
 * their results and errors stay equal. A lookup function supplies variable values, and flags
 * choose trimming and what may be skipped. Failures are checked by type, message and the token
 * they carry, since a caller can tell a syntax error from an unresolved reference by whether a
 * token is present.
 */
#include "bmcore/zep/model/Varparse.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using bw::bm::Varparse;
using bw::bm::VarparseException;
using Token = Varparse::Token;
using T = Varparse::TokenType;

namespace {

Token text(std::string s) { return {T::Text, std::move(s)}; }
Token var(std::string s) { return {T::Variable, std::move(s)}; }
Token expr(std::string s) { return {T::Expression, std::move(s)}; }

// Flattens a token list to one string so that a failed comparison prints something readable: a
// variable a followed by the text /x gives V(a)T(/x). Token text is not escaped, so this is for
// test output and comparison, not for parsing back.
std::string describe(const Varparse::Tokens& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        out += t.type == T::Text ? "T(" : t.type == T::Variable ? "V(" : "E(";
        out += t.text + ")";
    }
    return out;
}

}  // namespace

// Compares token lists for sources that must parse, then checks a rule that holds for every result
// whatever its table row says.
TEST(VarparseTest, ParsesWellFormedSources) {
    struct Case {
        std::string source;
        Varparse::Tokens tokens;
        Varparse::Flags flags = Varparse::None;
    };
    // Pairs of dollars are taken from the left: in $$${x} the first two become a literal $ and the
    // third opens the reference. The word expr alone is an ordinary variable name, and only the
    // colon after it makes an expression, whose text may be empty.
    const std::vector<Case> cases = {
        {"", {}},
        {"plain/path.txt", {text("plain/path.txt")}},
        {"$$", {text("$")}},
        {"a$$b", {text("a$b")}},
        {"$$${x}", {text("$"), var("x")}},
        {"${a}${b}", {var("a"), var("b")}},
        {"${appdata}/Plugins/x.aip", {var("appdata"), text("/Plugins/x.aip")}},
        {"${expr}", {var("expr")}},
        {"${expr:}", {expr("")}},
        {"${expr:**}", {expr("**")}},
        {"${expr:*.txt}", {expr("*.txt")}},
        {"${expr:sub.*}", {expr("sub.*")}},
        {"${dir}/${expr:**.aip}", {var("dir"), text("/"), expr("**.aip")}},
        {"${.hidden}", {var(".hidden")}},
        {"${_x}", {var("_x")}},
        {"${host.version}", {var("host.version")}},
        {"${a1_.B}", {var("a1_.B")}},
        {"h\xC3\xA9llo ${n} \xE2\x82\xAC$$", {text("h\xC3\xA9llo "), var("n"), text(" \xE2\x82\xAC$")}},
        {" \t${a}\xC2\xA0", {var("a")}, Varparse::TrimLeadingWhitespace | Varparse::TrimTrailingWhitespace},
        {" ${a} ${b} ",
         {var("a"), text(" "), var("b")},
         Varparse::TrimLeadingWhitespace | Varparse::TrimTrailingWhitespace},
        {" ${a} ", {var("a"), text(" ")}, Varparse::TrimLeadingWhitespace},
        {" ${a} ", {text(" "), var("a")}, Varparse::TrimTrailingWhitespace},
        {"\xE2\x80\x83\xEF\xBB\xBFx\xE3\x80\x80",
         {text("x")},
         Varparse::TrimLeadingWhitespace | Varparse::TrimTrailingWhitespace},
        {"   ", {}, Varparse::TrimLeadingWhitespace | Varparse::TrimTrailingWhitespace},
        {" ", {}, Varparse::TrimTrailingWhitespace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("source '" + c.source + "'");
        const auto tokens = Varparse::parse(c.source, c.flags);
        EXPECT_EQ(describe(tokens), describe(c.tokens));
        // A literal run is one token and never empty.
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].type != T::Text) continue;
            EXPECT_FALSE(tokens[i].text.empty());
            // The first token has no predecessor to compare with. For later ones, two neighbouring
            // text tokens would mean that an escaped dollar had split a run, as if a$$b gave a, $
            // and b.
            if (i > 0) {
                EXPECT_NE(tokens[i - 1].type, T::Text);
            }
        }
    }
}

// A syntax error belongs to the source as a whole, so the exception must carry no token, unlike
// the expansion failures tested further down.
TEST(VarparseTest, MalformedSourcesFailWithoutToken) {
    const std::vector<std::pair<std::string, Varparse::Flags>> cases = {
        {"$", Varparse::None},
        {"x$", Varparse::None},
        {"$a", Varparse::None},
        {"${", Varparse::None},
        {"${a", Varparse::None},
        {"${}", Varparse::None},
        {"${1a}", Varparse::None},
        {"${ a}", Varparse::None},
        {"${a }", Varparse::None},
        {"${a b}", Varparse::None},
        {"${a/b}", Varparse::None},
        {"${a${b}}", Varparse::None},
        {"${expr:a:b}", Varparse::None},
        {"${expr:a b}", Varparse::None},
        {"${exprx:a}", Varparse::None},
        {"${a:b}", Varparse::None},
        {"${a*}", Varparse::None},
        {"${expr:$}", Varparse::None},
        {"${\xC3\xA9}", Varparse::None},
        {"ok ${a} then $", Varparse::None},
        {"ab$ ", Varparse::TrimTrailingWhitespace},
        {"${a}}$", Varparse::None},
    };
    for (const auto& [source, flags] : cases) {
        SCOPED_TRACE("source '" + source + "'");
        // ADD_FAILURE only records the failure and lets the loop go on, so one source that wrongly
        // parses does not hide the cases after it.
        try {
            Varparse::parse(source, flags);
            ADD_FAILURE() << "parsed";
        } catch (const VarparseException& e) {
            EXPECT_STREQ(e.what(), "Malformed varparse source string.");
            EXPECT_FALSE(e.token().has_value());
        }
        // The one-pass expander rejects the same sources when no lookup fails first.
        EXPECT_THROW(Varparse::expandText(
                         source,
                         [](std::string) -> boost::optional<const std::string&> {
                             // The lookup hands back a reference, so the value must outlive the
                             // call; a plain local would leave it dangling. Answering v for every
                             // name, together with SkipExpressions, leaves the malformed syntax as
                             // the only thing that can fail.
                             static const std::string v = "v";
                             return v;
                         },
                         flags | Varparse::SkipExpressions),
                     VarparseException);
    }
}

TEST(VarparseTest, InvalidUtf8FailsWithTheUtf8LibraryError) {
    // In order: a byte that never occurs in UTF-8, a lead byte without its trail byte, a
    // three-byte sequence cut after two, an overlong form, and an encoded surrogate.
    for (const std::string& source : {std::string("a\xFF"), std::string("\xC3"), std::string("x\xE2\x82"),
                                      std::string("\xC0\xAF"), std::string("\xED\xA0\x80")}) {
        SCOPED_TRACE(source);
        EXPECT_THROW(Varparse::parse(source), utf8::exception);
        EXPECT_THROW(Varparse::escape(source), utf8::exception);
        EXPECT_THROW(Varparse::parse(source, Varparse::TrimTrailingWhitespace), utf8::exception);
    }
    // A stray trail byte behind a trimmable space is not trimmed away unseen.
    EXPECT_THROW(Varparse::parse("a\xC2\xA0\xA0", Varparse::TrimTrailingWhitespace), utf8::exception);
}

TEST(VarparseTest, ExpandsAgainstALookup) {
    // The adaptor reads this map at each call, so the map has to live as long as the lookup. The
    // values nested and dollar contain syntax of their own, to show that looked-up text is copied
    // as it is.
    const std::map<std::string, std::string> values = {{"a", "A"}, {"empty", ""}, {"nested", "${a}"}, {"dollar", "$"}};
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);
    struct Case {
        std::string source;
        Varparse::Flags flags;
        std::string expected;
    };
    // In $$${dollar}$$ the three parts each give one dollar: the escape, the value and the second
    // escape. The resulting $$$ is final and is not unescaped again.
    const std::vector<Case> cases = {
        {"", Varparse::None, ""},
        {"${a}/x", Varparse::None, "A/x"},
        {"[${empty}]", Varparse::None, "[]"},
        {"${nested}", Varparse::None, "${a}"},  // values are not expanded again
        {"$$${dollar}$$", Varparse::None, "$$$"},
        {"${missing}x", Varparse::SkipUnknownVariables, "x"},
        {"a${expr:**}b", Varparse::SkipExpressions, "ab"},
        {"${missing}${expr:*}", Varparse::SkipUnknownVariables | Varparse::SkipExpressions, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(Varparse::expand(Varparse::parse(c.source), lookup, c.flags), c.expected);
        EXPECT_EQ(Varparse::expandText(c.source, lookup, c.flags), c.expected);
    }
    // Trim flags only act while parsing, in both paths.
    const auto both = Varparse::TrimLeadingWhitespace | Varparse::TrimTrailingWhitespace;
    EXPECT_EQ(Varparse::expandText("\t ${a} x ", lookup, both), "A x");
    // The flags go to parse alone here; expand gets none and still yields the trimmed text. The
    // space between the variable and x is inside the source and stays.
    EXPECT_EQ(Varparse::expand(Varparse::parse("\t ${a} x ", both), lookup), "A x");
}

// Every expansion stops at its limit before the text grows past it, naming the token that would
// have passed it; a text of exactly the limit is whole.
TEST(VarparseTest, ExpansionStopsAtItsLimit) {
    // Half the limit is 524288 bytes, so two references to half fill the result exactly and one
    // more byte, from a variable or from literal text, is refused.
    const std::size_t limit = Varparse::kMaxExpandedSize;
    const std::map<std::string, std::string> values = {{"half", std::string(limit / 2, 'h')}, {"one", "1"}};
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);
    struct Case {
        std::string source;
        std::optional<Token> refused;  // nothing: expands whole
    };
    const std::vector<Case> cases = {
        {"${half}${half}", std::nullopt},
        {"${half}${half}${one}", var("one")},
        {"${half}${half}x", text("x")},
        {std::string(limit, 'x'), std::nullopt},
        {std::string(limit + 1, 'x'), text(std::string(limit + 1, 'x'))},
    };
    for (const auto& c : cases) {
        // Some sources are over a megabyte long, so only their first 40 bytes go into the trace.
        SCOPED_TRACE(c.source.substr(0, 40));
        for (const bool onePass : {false, true}) {
            SCOPED_TRACE(onePass ? "expandText" : "expand");
            try {
                const std::string result = onePass ? Varparse::expandText(c.source, lookup)
                                                   : Varparse::expand(Varparse::parse(c.source), lookup);
                // Reached only when nothing was thrown, so a case that names a refused token fails
                // here.
                EXPECT_FALSE(c.refused) << "expanded to " << result.size() << " bytes";
                EXPECT_EQ(result.size(), limit);
            } catch (const bw::bm::VarparseLimitException& e) {
                ASSERT_TRUE(c.refused) << e.what();
                EXPECT_EQ(e.token(), c.refused);
                EXPECT_EQ(e.limit(), limit);
                EXPECT_EQ(std::string(e.what()), "Varparse: the expanded text is longer than 1048576 bytes.");
            }
        }
    }
    // A smaller limit of the caller's own.
    EXPECT_EQ(Varparse::expand(Varparse::parse("${one}${one}"), lookup, Varparse::None, 2), "11");
    // With a limit of 2 the first two values fit, as the line above shows, and the third would
    // make three bytes.
    EXPECT_THROW(Varparse::expand(Varparse::parse("${one}${one}${one}"), lookup, Varparse::None, 2),
                 bw::bm::VarparseLimitException);
}

TEST(VarparseTest, ExpansionFailuresCarryTheirToken) {
    const std::map<std::string, std::string> values = {{"a", "A"}};
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);
    struct Case {
        std::string source;
        Varparse::Flags flags;
        std::string message;
        Token token;
    };
    // Each skip flag excuses its own kind only: SkipExpressions does not help a missing variable,
    // and SkipUnknownVariables does not help an expression. For an expression the token holds the
    // pattern without the expr prefix.
    const std::vector<Case> cases = {
        {"x/${missing}", Varparse::None, "Varparse: variable missing not found", var("missing")},
        {"${missing}", Varparse::SkipExpressions, "Varparse: variable missing not found", var("missing")},
        {"${a}/${expr:*.txt}", Varparse::None, "Varparse: cannot replace expression", expr("*.txt")},
        {"${expr:}", Varparse::SkipUnknownVariables, "Varparse: cannot replace expression", expr("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        for (int onePass = 0; onePass < 2; ++onePass) {
            try {
                if (onePass) {
                    Varparse::expandText(c.source, lookup, c.flags);
                } else {
                    Varparse::expand(Varparse::parse(c.source), lookup, c.flags);
                }
                ADD_FAILURE() << "expanded";
            } catch (const VarparseException& e) {
                EXPECT_EQ(e.what(), c.message);
                // Must stop the test when there is no token, because the next line dereferences
                // it.
                ASSERT_TRUE(e.token().has_value());
                EXPECT_EQ(*e.token(), c.token);
                // The exception copies with its token.
                const VarparseException copy = e;
                EXPECT_EQ(copy.token(), e.token());
            }
        }
    }
}

// The two routes differ in which error comes first. expandText resolves references as it reads, so
// the missing variable is reported before the lone $ is reached, while parse does no lookup and
// can only fail on the syntax.
TEST(VarparseTest, OnePassReportsAReferenceBeforeAMalformedEnd) {
    const std::map<std::string, std::string> none;
    const auto lookup = Varparse::makeDictionarySourceAdaptor(none);
    try {
        Varparse::expandText("${missing}$", lookup);
        ADD_FAILURE();
    } catch (const VarparseException& e) {
        EXPECT_STREQ(e.what(), "Varparse: variable missing not found");
    }
    try {
        Varparse::parse("${missing}$");
        ADD_FAILURE();
    } catch (const VarparseException& e) {
        EXPECT_STREQ(e.what(), "Malformed varparse source string.");
    }
}

// An error thrown by the lookup reaches the caller with its own type and is not turned into a
// VarparseException. Code that supplies a lookup can therefore rely on catching its own
// exceptions.
TEST(VarparseTest, LookupErrorsAndEmptyLookupPassThrough) {
    const Varparse::Lookup throwing = [](std::string name) -> boost::optional<const std::string&> {
        throw std::runtime_error("lookup of " + name);
    };
    EXPECT_THROW(Varparse::expand(Varparse::parse("${a}"), throwing), std::runtime_error);
    EXPECT_THROW(Varparse::expandText("${a}", Varparse::Lookup{}), std::bad_function_call);
    // No variable token, no call: an empty lookup is fine for literal text.
    EXPECT_EQ(Varparse::expandText("abc", Varparse::Lookup{}), "abc");
}

// The lookup is made while the map is still empty, yet finds the entry added afterwards, so it
// refers to the map and does not hold a copy.
TEST(VarparseTest, DictionaryAdaptorSeesLaterEntries) {
    std::map<std::string, std::string> values;
    const auto lookup = Varparse::makeDictionarySourceAdaptor(values);
    EXPECT_FALSE(lookup("a"));
    values["a"] = "1";
    ASSERT_TRUE(lookup("a"));
    EXPECT_EQ(*lookup("a"), "1");
    EXPECT_EQ(Varparse::expandText("${a}", lookup), "1");
}

TEST(VarparseTest, EscapeAndReference) {
    EXPECT_EQ(Varparse::escape("100$"), "100$$");
    EXPECT_EQ(describe(Varparse::parse(Varparse::escape("100$"))), "T(100$)");
    EXPECT_EQ(Varparse::makeReference("appdata"), "${appdata}");
    EXPECT_EQ(describe(Varparse::parse(Varparse::makeReference("appdata"))), "V(appdata)");
    // Round trip: escaping a literal and parsing it must give back one text token with the same
    // bytes, even when the literal looks like a reference or an expression.
    for (const std::string& literal : {std::string(""), std::string("$"), std::string("${a}"), std::string("$$x$"),
                                       std::string("C:/Pro$gram Files/\xE2\x82\xAC"), std::string("${expr:**}")}) {
        SCOPED_TRACE(literal);
        const auto tokens = Varparse::parse(Varparse::escape(literal));
        // Text tokens are never empty, so an empty literal gives no token at all and needs its own
        // branch.
        if (literal.empty()) {
            EXPECT_TRUE(tokens.empty());
        } else {
            ASSERT_EQ(tokens.size(), 1u);
            EXPECT_EQ(tokens[0], text(literal));
        }
        // The empty lookup doubles as a check: had a variable survived the escaping, calling it
        // would throw.
        EXPECT_EQ(Varparse::expandText(Varparse::escape(literal), Varparse::Lookup{}), literal);
    }
}

TEST(VarparseTest, WhitespaceSetHasExactlyTheThirtyOneCodePoints) {
    int count = 0;
    // Counts over U+0000 to U+10FFF, which takes in the whole basic plane and a little beyond it.
    // The count catches an added or a dropped code point that the samples below do not name.
    for (char32_t cp = 0; cp < 0x11000; ++cp) count += Varparse::isWhitespace(cp) ? 1 : 0;
    EXPECT_EQ(count, 31);
    for (char32_t cp : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u180E', U'\u200D', U'\u2060', U'\uFEFF'}) {
        EXPECT_TRUE(Varparse::isWhitespace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    }
    // Apart from the letter x, these lie right beside members of the set, to catch a range that is
    // one too wide: U+000E follows the carriage return, U+001F precedes the space and U+3001
    // follows the ideographic space.
    for (char32_t cp : {U'\b', U'\u000E', U'\u001F', U'\u200E', U'\u3001', U'x'}) {
        EXPECT_FALSE(Varparse::isWhitespace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    }
}
