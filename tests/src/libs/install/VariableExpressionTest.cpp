/*
 * Checks how ${name} references in text are replaced from a VariableContext, and how XML
 * attributes are read raw, expanded or as flags. Most tests run a table of inputs against one
 * shared set of variables, comparing either the result or the exact message of the exception. The
 * parser and the nested scopes are also driven directly, because expansion relies on both: the
 * parser finds a name, the scope chain supplies its value. The attribute tests come last and pass
 * manifest values through the same expansion.
 */
#include "install/InstallException.h"
#include "install/VariableExpression.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

using namespace bw::bm::install;

namespace {

// Any std::exception is reduced to its message, so one table can hold failures of different types.
// Text that expands without an exception gives "no failure", which matches no expected message and
// so fails the case.
std::string failureOf(const std::string& text, const VariableContext& scope) {
    try {
        expandVariableExpression(text, scope);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

VariableContext sampleScope() {
    // The names show what a reference may contain: a dot, a leading digit, a lone underscore. The
    // value of "ref" looks like a reference itself, and that of "b" has spaces at both ends, to
    // show that values go in untouched.
    return VariableContext(
        nullptr, {{"a", "A"}, {"b", " x y "}, {"ref", "${a}"}, {"dotted.name", "D"}, {"1st", "F"}, {"_", "U"}});
}

}  // namespace

// Trimming applies to the text as written, not to the result, which is why " x y " survives from
// "${b}". In "$${a}" the first '$' is not followed by '{' and stays, then the second opens the
// reference, giving "$A".
TEST(VariableExpression, ExpandsReferencesAndTrimsOuterWhiteSpace) {
    const auto scope = sampleScope();
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"plain", "plain"},
        {"  ${a}  ", "A"},
        {" x ${a} y ", "x A y"},
        {"${b}", " x y "},  // a value keeps its own spaces
        {"$${a}", "$A"},
        {"${ref}", "${a}"},  // a value is not expanded again
        {"${dotted.name}/${1st}/${_}", "D/F/U"},
        {"$a a$ $ {a}", "$a a$ $ {a}"},  // '$' without '{' is literal
        {"${a}${a}", "AA"},
        {"\xc2\xa0\xe3\x80\x80${a}\xef\xbb\xbf\xe2\x80\x8b", "A"},  // U+00A0 U+3000 ... U+FEFF U+200B
        {"\xe2\x80\x83 caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9"},   // U+2003, U+2028
        {"\xc2\xa9${a}",
         "\xc2\xa9"
         "A"},  // U+00A9 is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expandVariableExpression(c.text, scope), c.expected);
    }
}

// Text before the faulty '$' is left out of the message, and so are earlier good references: "ok
// ${a} then ${" reports just "${". A well-formed name that no scope holds gets a different
// message, and "${A}" shows that names are case-sensitive.
TEST(VariableExpression, ParseErrorsQuoteFromTheDollarToTheEnd) {
    const auto scope = sampleScope();
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"${}", "Error parsing variable expression: ${}"},
        {"x ${a b} y", "Error parsing variable expression: ${a b} y"},
        {"pre ${abc", "Error parsing variable expression: ${abc"},
        {"${a-b}", "Error parsing variable expression: ${a-b}"},
        {"ok ${a} then ${", "Error parsing variable expression: ${"},
        {"${nope}", "Variable nope not found."},
        {"${A}", "Variable A not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failureOf(c.text, scope), c.message);
    }
}

// The inputs are a byte UTF-8 never uses, an overlong form, an encoded surrogate (U+D800) and a
// two-byte character cut after its first byte. The last follows a good reference, so a bad tail
// fails the whole text instead of returning the part already expanded.
TEST(VariableExpression, MalformedUtf8FailsWithTheLibraryMessages) {
    const auto scope = sampleScope();
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"a\xff"
         "b",
         "Invalid UTF-8"},
        {"\xc0\xaf", "Invalid UTF-8"},
        {"x\xed\xa0\x80", "Invalid code point"},
        {"${a} ab\xc3", "Not enough space"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the malformed bytes, which keeps the trace readable.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(failureOf(c.text, scope), c.message);
    }
}

TEST(VariableExpression, ParserMovesTheCursorOnlyPastAReference) {
    const std::string text = "${ab.1}rest";
    auto cursor = text.cbegin();
    EXPECT_EQ(parseVariableExpression(cursor, text.cend()), std::optional<std::string>("ab.1"));
    EXPECT_EQ(std::string(cursor, text.cend()), "rest");

    // Without a reference the cursor must stay on the '$', so that the caller can still take it as
    // literal text.
    const std::string literal = "$x";
    auto at = literal.cbegin();
    EXPECT_EQ(parseVariableExpression(at, literal.cend()), std::nullopt);
    EXPECT_EQ(at, literal.cbegin());
}

TEST(VariableExpression, InnerScopeHidesOuterUntilItEnds) {
    VariableContext outer(nullptr, {{"x", "outer"}, {"y", "only outer"}});
    {
        // The inner scope gets a pointer to the outer one, which is declared first and therefore
        // outlives it. Names it lacks, such as "y", are looked up there, while set changes the
        // inner scope alone.
        VariableContext inner(&outer);
        inner.set("x", "inner");
        EXPECT_EQ(expandVariableExpression("${x}|${y}", inner), "inner|only outer");
        inner.set("x", "replaced");
        EXPECT_EQ(inner.lookup("x"), std::optional<std::string>("replaced"));
        EXPECT_EQ(inner.lookup("z"), std::nullopt);
    }
    EXPECT_EQ(expandVariableExpression("${x}", outer), "outer");
}

TEST(VariableExpression, ExpansionStopsAtTheSizeLimit) {
    // Half the limit plus one fits once but never twice, for even and odd limits alike: with a
    // limit of 10, 6 passes and 12 does not; with 9, 5 passes and 10 does not.
    VariableContext scope(nullptr, {{"v", std::string(kMaxExpandedSize / 2 + 1, 'v')}});
    EXPECT_EQ(expandVariableExpression("${v}", scope).size(), kMaxExpandedSize / 2 + 1);
    EXPECT_THROW(expandVariableExpression("${v}${v}", scope), install_exception);
}

TEST(ManifestAttributes, ReadLiteralExpandedAndBooleanValues) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(R"(<E Name=" ${a}/sub " Empty="" Yes="yes" Zero="0" True="True" One="1" No="no"/>)"));
    // The node is just a handle into doc, so doc has to stay alive while e is used.
    const pugi::xml_node e = doc.child("E");
    const auto scope = sampleScope();

    EXPECT_EQ(requiredAttribute(e, "Name"), " ${a}/sub ");
    EXPECT_EQ(requiredExpandedAttribute(e, "Name", scope), "A/sub");
    EXPECT_EQ(optionalAttribute(e, "Empty"), std::optional<std::string>(""));
    // Only what the references put in counts towards the variables' total.
    std::size_t total = 5;
    // The total goes from 5 to 6 because "${a}" puts in the single character "A"; "/sub" and the
    // trimmed spaces add nothing.
    EXPECT_EQ(optionalExpandedAttribute(e, "Name", scope, total), std::optional<std::string>("A/sub"));
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(optionalAttribute(e, "Missing"), std::nullopt);
    EXPECT_EQ(optionalExpandedAttribute(e, "Missing", scope, total), std::nullopt);
    // "name" differs from the existing "Name" in case alone and must still be reported as missing.
    for (const char* name : {"Missing", "name"}) {
        SCOPED_TRACE(name);
        const std::string message =
            std::string("Error processing package manifest: required attribute ") + name + " is missing.";
        try {
            requiredAttribute(e, name);
            ADD_FAILURE() << "no failure";
        } catch (const install_exception& ex) {
            EXPECT_EQ(ex.what(), message);
        }
        try {
            requiredExpandedAttribute(e, name, scope);
            ADD_FAILURE() << "no failure";
        } catch (const install_exception& ex) {
            EXPECT_EQ(ex.what(), message);
        }
    }

    // For attributes that exist, the fallback is the opposite of the expected value, so returning
    // it by mistake would show. An empty value counts as present and false; a missing attribute
    // gives back either fallback.
    const struct {
        const char* name;
        bool fallback;
        bool expected;
    } flags[] = {
        {"Yes", false, true}, {"True", false, true},  {"One", false, true},    {"Zero", true, false},
        {"No", true, false},  {"Empty", true, false}, {"Missing", true, true}, {"Missing", false, false},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(boolAttribute(e, f.name, f.fallback), f.expected);
    }
}
