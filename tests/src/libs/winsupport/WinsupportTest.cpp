/*
 * Checks the helpers that carry text, errors, registry values and security descriptors between
 * UTF-8 program code and the Windows-style platform layer. Most tests run a table of inputs and
 * compare either the converted result or the exact error text, since malformed input has to be
 * refused and not altered. Command-line arguments are tested in a spawned child, which prints what
 * it received for the parent to compare. The registry test writes its own registry file and
 * installs a fault hook for one case, which it takes out again before the next read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "platform/ComError.h"
#include "platform/Process.h"
#include "platform/Win32Error.h"
#include "support/TestSupport.h"
#include "winsupport/APIException.h"
#include "winsupport/ComText.h"
#include "winsupport/CommandLine.h"
#include "winsupport/RegKey.h"
#include "winsupport/SecurityDescriptor.h"

namespace bp = bw::platform;

// Puts each argument in angle brackets, so that spaces and the borders between arguments show in
// the output.
BM_TEST_CHILD(print_command_line) {
    try {
        // The list is built in full before the first argument is printed, so a bad argument leaves
        // only the error line in the output and not a half-printed list.
        for (const auto& a : BW::Winsupport::commandLineArguments()) std::cout << '<' << a << '>';
    } catch (const std::range_error& e) {
        std::cout << "range_error: " << e.what();
    }
    std::cout << std::endl;
    return 0;
}

namespace BW::Winsupport {
namespace {

// The system text is looked up from the code and keeps its line end. A code without a text, such
// as 0xE0001234 (3758101044 in decimal), leaves the message ending after the last separator.
TEST(APIException, MessageCodeAndSystemText) {
    APIException e("Unable to create a named pipe", 5);
    EXPECT_STREQ(e.what(), "Unable to create a named pipe; Error code 5; Access is denied.\r\n");
    EXPECT_EQ(e.errorCode(), 5u);
    EXPECT_STREQ(APIException("x", 0xE0001234u).what(), "x; Error code 3758101044; ");
    const std::runtime_error& base = e;
    EXPECT_NE(std::string(base.what()).find("Error code 5"), std::string::npos);
}

TEST(CommandLine, ArgumentsInOrderWithTheProgramFirst) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"plain", "mit Leerzeichen", "ünïcödé", "日本", "😀"}, "<plain><mit Leerzeichen><ünïcödé><日本><😀>"},
        {{"bad\xff"}, "range_error: bad conversion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        bp::SpawnOptions o;
        // The program's own path and the child switch come first, so they also appear in front of
        // the expected arguments in the good case.
        o.argv = {bw::test::selfExe().string(), "--bm-test-child=print_command_line"};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.stdoutMode = bp::StdioMode::Pipe;
        auto p = bp::Process::spawn(o);
        // Reads to the end of the output before waiting for the exit; a child that filled the pipe
        // with nobody reading would never end.
        std::string out = p.readAllStdout();
        EXPECT_EQ(p.wait(), 0);
        // The byte 0xFF occurs nowhere in valid UTF-8, so one such argument makes the whole
        // command line fail, the program path included.
        if (c.expected.rfind("range_error", 0) == 0) {
            EXPECT_EQ(out, c.expected + "\n");
        } else {
            EXPECT_EQ(out,
                      "<" + bw::test::selfExe().string() + "><--bm-test-child=print_command_line>" + c.expected + "\n");
        }
    }
}

TEST(RegKey, ReadValueAndReadDwordCases) {
    bw::test::writeFile(bp::registryFile(bp::HKEY_CURRENT_USER), R"({"keys":{"Software":{"keys":{"Brindle":{"values":{
        "Trailing":{"type":"REG_SZ","data":"value\u0000\u0000"},
        "Expand":{"type":"REG_EXPAND_SZ","data":"%BM_T_HOME%/x"},
        "Number":{"type":"REG_DWORD","data":42},
        "Multi":{"type":"REG_MULTI_SZ","data":["a"]}}}}}}})");
    ::setenv("BM_T_HOME", "/home/u", 1);
    RegKey root(bp::HKEY_CURRENT_USER, false);

    // The two readers differ on purpose in this table: for a value that exists but is no number,
    // readDword gives 0, and for a missing one it gives nothing. readValue throws on a type it
    // does not support and on a denied access, but a missing key or value is just an empty result.
    struct Case {
        const char* subKey;
        const char* name;
        std::optional<std::string> value;  // readValue
        const char* valueError;            // readValue throws this instead
        std::optional<bp::DWORD> dword;    // readDword
        bool denied = false;
    } cases[] = {
        {"Software\\Brindle", "Trailing", "value", nullptr, 0u},
        {"Software\\Brindle", "Expand", "/home/u/x", nullptr, 0u},
        {"Software\\Brindle", "Number", std::nullopt, "Registry key type not supported", 42u},
        {"Software\\Brindle", "Multi", std::nullopt, "Registry key type not supported", 0u},
        {"Software\\Brindle", "Missing", std::nullopt, nullptr, std::nullopt},
        {"Software\\Nowhere", "Trailing", std::nullopt, nullptr, std::nullopt},
        {"Software\\Brindle", "Trailing", std::nullopt, "Failed to access registry key", 0u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subKey) + " " + c.name + (c.denied ? " denied" : ""));
        // The hook refuses each registry operation while it is set, so readDword below runs under
        // it as well and has to give 0 for the denied case.
        if (c.denied)
            bp::setRegistryFaultHook([](const bp::RegistryOperation&) -> bp::LONG { return bp::ERROR_ACCESS_DENIED; });
        try {
            auto v = root.readValue(c.subKey, c.name);
            // Reached only when nothing was thrown, so a row that names an error fails here.
            EXPECT_EQ(c.valueError, nullptr);
            EXPECT_EQ(v, c.value);
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.valueError, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.valueError);
        }
        EXPECT_EQ(root.readDword(c.subKey, c.name), c.dword);
        bp::setRegistryFaultHook({});
    }

    // Opening a key gives an object that owns it, and a null sub-key then reads from that key
    // itself. Unlike the readers, open throws when the key is missing.
    RegKey sub = root.open("Software\\Brindle", bp::KEY_READ);
    EXPECT_TRUE(sub.owned());
    EXPECT_EQ(sub.readDword(nullptr, "Number"), 42u);
    EXPECT_EQ(sub.readValue(nullptr, "Trailing"), "value");
    try {
        root.open("Software\\Nowhere", bp::KEY_READ);
        ADD_FAILURE() << "opened a missing key";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to access registry key");
    }
}

TEST(ComText, NullEmptyInvalidUtf16AndArrays) {
    EXPECT_EQ(fromBSTR(nullptr), "");
    // An empty text becomes a real string of length 0, not a null one, although both read back as
    // "".
    bp::Bstr empty = toBSTR("");
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(fromBSTR(toBSTR("héllo 😀").get()), "héllo 😀");
    // Lengths count UTF-16 units: U+1F600 is stored as D83D DE00, so one character gives 2.
    EXPECT_EQ(toBSTR("😀").length(), 2u);  // a surrogate pair

    // Text that is not well-formed UTF-16 is refused, never shortened into another text; the
    // caller's string is untouched and still valid.
    const struct {
        std::u16string units;
        const char* text;  // null: refused
    } received[] = {
        {u"ab\xD83D\xDE00"
         u"c",
         "ab😀c"},
        {u"x\xDCFF\xDCFEy.txt", nullptr},
        {u"a\xDC00"
         u"b",
         nullptr},
        {u"c\xD800", nullptr},
        {u"\xD83D"
         u"a",
         nullptr},
        {u"\xDE00\xD83D", nullptr},
    };
    for (const auto& r : received) {
        // Allocated with an explicit length, so the units go in as they are, unpaired surrogates
        // included.
        bp::BSTR raw = bp::sysAllocStringLen(r.units.data(), static_cast<bp::UINT>(r.units.size()));
        if (r.text) {
            EXPECT_EQ(fromBSTR(raw), r.text);
        } else {
            try {
                fromBSTR(raw);
                ADD_FAILURE() << "converted";
            } catch (const bp::ComError& e) {
                EXPECT_EQ(e.error(), bp::E_INVALIDARG);
            }
        }
        // The conversion must only read: length and units are compared after the refused cases
        // too, and the string is still ours to free.
        EXPECT_EQ(bp::sysStringLen(raw), r.units.size());
        EXPECT_TRUE(std::equal(r.units.begin(), r.units.end(), raw));
        bp::sysFreeString(raw);
    }
    // An array of strings fails as its worst element does.
    bp::SafeArray mixed(bp::safeArrayCreateVector(bp::VT_BSTR, 0, 2));
    void* data = nullptr;
    ASSERT_EQ(bp::safeArrayAccessData(mixed.get(), &data), bp::S_OK);
    // release gives the string up to the array, which frees its elements when it is destroyed;
    // keeping ownership here would free it twice.
    static_cast<bp::BSTR*>(data)[0] = toBSTR("fine").release();
    static_cast<bp::BSTR*>(data)[1] = bp::sysAllocStringLen(u"x\xDC00", 2);
    bp::safeArrayUnaccessData(mixed.get());
    // The second element ends in a lone low surrogate, so the whole array is refused although the
    // first element is fine.
    EXPECT_THROW(fromSafeArray(mixed.get()), bp::ComError);

    // An empty list or map becomes a null array, which callers must expect in place of an array
    // with no elements.
    EXPECT_EQ(toSafeArray(std::vector<std::string>{}), nullptr);
    EXPECT_EQ(toSafeArray(std::map<std::string, std::string>{}), nullptr);
    bp::SafeArray list(toSafeArray(std::vector<std::string>{"x", "", "ÿ"}));
    ASSERT_NE(list.get(), nullptr);
    EXPECT_EQ(fromSafeArray(list.get()), (std::vector<std::string>{"x", "", "ÿ"}));
    // Starts at -1, so that reading 0 shows the call really wrote the lower bound.
    bp::LONG lo = -1;
    bp::safeArrayGetLBound(list.get(), 1, &lo);
    EXPECT_EQ(lo, 0);
    // A map is sent as a flat list of key, value, key, value in the map's sorted order, so {b:2,
    // a:1} arrives as a, 1, b, 2.
    bp::SafeArray pairs(toSafeArray(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ(fromSafeArray(pairs.get()), (std::vector<std::string>{"a", "1", "b", "2"}));
    EXPECT_EQ(mapFromSafeArray(pairs.get()), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// Text to send that is not well-formed UTF-8 is refused with its bad bytes named, never sent
// without them as another text; well-formed text of every length converts.
TEST(ComText, TextToSendMustBeWellFormedUtf8) {
    // Each refused row breaks one rule of UTF-8. "ab\xE2\x82", for instance, starts a three-byte
    // character and lacks its last byte, so both bytes are shown as bad and "ab" stays readable.
    const struct {
        const char* what;
        std::string text;
        const char* shown;  // null: converts
    } rows[] = {
        {"ASCII", "<PF>/App/xy.txt", nullptr},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
        {"the last scalar value", "\xF4\x8F\xBF\xBF", nullptr},
        {"bytes that begin nothing", "<PF>/App/x\xFF\xFEy.txt", "<PF>/App/x\\xFF\\xFEy.txt"},
        {"a sequence cut short at the end", "ab\xE2\x82", "ab\\xE2\\x82"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"an overlong slash",
         "..\xC0\xAF"
         "etc",
         "..\\xC0\\xAFetc"},
        {"an overlong three-byte NUL", "x\xE0\x80\x80", "x\\xE0\\x80\\x80"},
        {"an encoded high surrogate", "x\xED\xA0\xBDy", "x\\xED\\xA0\\xBDy"},
        {"an encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", "\\xED\\xA0\\xBD\\xED\\xB8\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a name inside a JSON text", "{\"a\":\"fine\",\"b\":\"x\xFFy\"}", "x\\xFFy"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.shown) {
            // Text that converts must come back byte for byte.
            EXPECT_EQ(fromBSTR(toBSTR(row.text).get()), row.text);
            continue;
        }
        try {
            toBSTR(row.text);
            ADD_FAILURE() << "converted";
        } catch (const std::invalid_argument& e) {
            // The message spells each bad byte as \xNN. In the JSON row it quotes just the string
            // that holds the bad byte, "x\xFFy", and not the whole text.
            EXPECT_EQ(e.what(), "Text that is not valid UTF-8 cannot be sent: \"" + std::string(row.shown) + "\"");
        }
        // An array fails as its element does.
        EXPECT_THROW(toSafeArray(std::vector<std::string>{"fine", row.text}), std::invalid_argument);
    }
}

TEST(SecurityDescriptor, FromSddlWithAttributesAndAbsoluteForm) {
    SecurityDescriptor sd("O:BAG:BAD:AI(A;OICI;GA;;;SY)(A;OICI;GA;;;LA)(A;OICI;GA;;;BA)(A;OICI;GR;;;AU)");
    ASSERT_NE(sd.descriptor(), nullptr);
    // This form keeps all its parts in one block, so its size is the sum of the pieces: 20 + 32 +
    // 8 + 20 + 36 + 24 + 20 = 160 bytes.
    EXPECT_FALSE(sd.absolute());
    // Header 20, two 16-byte SIDs, a list of 8 + aces of 8 + SID (12, 28, 16, 12).
    EXPECT_EQ(sd.size(), 20u + 16 + 16 + 8 + (8 + 12) + (8 + 28) + (8 + 16) + (8 + 12));
    auto sa = sd.attributes(true);
    EXPECT_EQ(sa.nLength, 12u);
    // The attributes point at the descriptor and hold no copy, so sd has to outlive them.
    EXPECT_EQ(sa.lpSecurityDescriptor, sd.descriptor());
    EXPECT_TRUE(sa.bInheritHandle);
    EXPECT_EQ(sd.posix().mode, 0744u);

    // The absolute form gives owner and lists as separate parts. The owner's SID has two
    // sub-authorities, hence 8 + 2 * 4 = 16 bytes, and the system list is null because the text
    // has no S: part.
    auto abs = makeAbsoluteSecurityDescriptor(sd);
    EXPECT_TRUE(abs.absolute());
    ASSERT_NE(abs.owner(), nullptr);
    EXPECT_EQ(*abs.owner(), bp::wellknown::Administrators);
    EXPECT_EQ(abs.ownerSize(), 16u);
    ASSERT_NE(abs.dacl(), nullptr);
    EXPECT_EQ(abs.dacl()->aces.size(), 4u);
    EXPECT_EQ(abs.sacl(), nullptr);

    // Three ways to be malformed, an unknown account alias, an entry without its closing bracket
    // and text with no section at all, give the same error.
    for (const char* bad : {"O:XX", "D:(A;;GA;;;SY", "nonsense"}) {
        SCOPED_TRACE(bad);
        try {
            SecurityDescriptor x(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to create security descriptor");
        }
    }
    // The service mutex's descriptor on a named object.
    SecurityDescriptor mutexSd("D:(A;;GA;;;CO)(A;;0x00100000;;;SY)(A;;0x00100000;;;IU)");
    // Only a pointer to mutexSd goes into the attributes, so it must still exist when the mutex is
    // created.
    auto msa = mutexSd.attributes(false);
    bp::UniqueHandle m(bp::createMutex(&msa, false, "Global\\com.example.deployment.servicemutex"));
    EXPECT_TRUE(m);
}

}  // namespace
}  // namespace BW::Winsupport
