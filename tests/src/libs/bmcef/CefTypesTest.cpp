/*
 * Checks small value types and helpers against fixed inputs: command line parsing, URL splitting,
 * network error codes, string conversion and MIME types. The tests share no state; each builds its
 * own objects, and the table-driven ones print the failing input beside the mismatch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmcef/CefApp.h"
#include "bmcef/CefBrowser.h"
#include "bmcef/NetErrors.h"

namespace bw::bmcef {
namespace {

TEST(CefCommandLine, ReadsSwitchesValuesAndArgumentsOfAnArgv) {
    const char* argv[] = {"/bin/helper", "--type=renderer", "--flag", "plain", "--x=a=b", "--", "--not-a-switch"};
    auto cmd = CefCommandLine::CreateCommandLine();
    // The array has no closing null pointer, so the count has to equal its seven elements.
    cmd->InitFromArgv(7, argv);
    EXPECT_EQ(cmd->GetProgram().ToString(), "/bin/helper");
    EXPECT_EQ(cmd->GetSwitchValue("type").ToString(), "renderer");
    EXPECT_TRUE(cmd->HasSwitch("flag"));
    EXPECT_EQ(cmd->GetSwitchValue("flag").ToString(), "");
    // The value is split off at the first equals sign: "--x=a=b" gives the name "x" and the value
    // "a=b".
    EXPECT_EQ(cmd->GetSwitchValue("x").ToString(), "a=b");
    EXPECT_FALSE(cmd->HasSwitch("not-a-switch"));
    // The list leaves out the program and puts plain arguments before switches, each group in its
    // original order. The bare "--" is dropped too; what follows it counts as an argument despite
    // its dashes.
    EXPECT_EQ(cmd->GetArgv(),
              (std::vector<std::string>{"plain", "--not-a-switch", "--type=renderer", "--flag", "--x=a=b"}));
}

TEST(CefParseURL, SplitsTheParts) {
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
    };
    // The scheme comes back in lower case, user info, query and fragment are cut off, and a
    // missing path after a host becomes "/". A refused URL leaves all the checked parts empty.
    const Case cases[] = {
        {"https://local/bm-loading.html?x=1#top", true, "https", "local", "", "/bm-loading.html"},
        {"FILE:///etc/passwd", true, "file", "", "", "/etc/passwd"},
        {"http://user:pw@127.0.0.1:8080", true, "http", "127.0.0.1", "8080", "/"},
        {"about:blank", true, "about", "", "", "blank"},
        {"no scheme here", false, "", "", "", ""},
        {"://x", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        CefURLParts parts;
        EXPECT_EQ(CefParseURL(c.url, parts), c.ok) << c.url;
        EXPECT_EQ(parts.scheme.ToString(), c.scheme) << c.url;
        EXPECT_EQ(parts.host.ToString(), c.host) << c.url;
        EXPECT_EQ(parts.port.ToString(), c.port) << c.url;
        EXPECT_EQ(parts.path.ToString(), c.path) << c.url;
    }
}

TEST(NetErrors, NamesGiveChromiumsCodes) {
    // The "net::" prefix is optional. Unknown and empty names all fall back to -2, so a new
    // Chromium error still yields a failure code.
    const std::pair<const char*, int> cases[] = {
        {"net::ERR_NAME_NOT_RESOLVED", -105},
        {"net::ERR_CONNECTION_REFUSED", -102},
        {"ERR_ABORTED", -3},
        {"net::ERR_BLOCKED_BY_CLIENT", -20},
        {"net::ERR_CERT_AUTHORITY_INVALID", -202},
        {"net::ERR_CACHE_MISS", -400},
        {"net::ERR_SOMETHING_NEW", -2},
        {"", -2},
        {"net::", -2},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(detail::netErrorCode(name), code) << name;
}

TEST(CefString, KeepsUtf8AndGivesUtf16) {
    const CefString s(std::u16string(u"Grüße \u20ac"));
    EXPECT_EQ(s.ToString(), "Grüße €");
    EXPECT_EQ(s.ToString16(), u"Grüße \u20ac");
    // A lone surrogate is dropped, never a failure.
    EXPECT_EQ(CefString(std::u16string(u"ab\xd800")).ToString(), "ab");
}

TEST(CefResourceRequest, MimeTypesGoByTheExtension) {
    // Query and fragment are cut before the extension is read, and its case is ignored. A dot in a
    // directory name does not count: "dir.v2/page" has no extension and gives text/html, while an
    // unknown one gives application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"https://local/bm-loading.html", "text/html"},         {"https://local/a/app.JS?v=2", "text/javascript"},
        {"https://local/logo.svg#x", "image/svg+xml"},          {"https://local/", "text/html"},
        {"https://local/data.bin", "application/octet-stream"}, {"https://local/dir.v2/page", "text/html"},
    };
    for (const auto& [url, mime] : cases)
        EXPECT_EQ(CefResourceManager::Request::GetMimeType(url).ToString(), mime) << url;
}

}  // namespace
}  // namespace bw::bmcef
