// The configuration, file-system parameter and create-argument texts, written and read back.
#include <gtest/gtest.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "deployment2/bundle/ServiceArguments.h"

namespace bw::bm::deployment2 {
namespace {

using boost::property_tree::ptree;

TEST(ServiceConfigurationText, TopLevelValuesComeFirstThenOneSectionPerGroup) {
    ptree tree;
    // The groups are put in before the top-level "version", yet the text must start with it: in an
    // INI file a key after a section header belongs to that section.
    tree.put("log.group-folder", "/home/u/Logs");
    tree.put("zep.root_dir", "/home/u/zep Ä");
    tree.put("version", "3");
    // Put apart from the other log value, with two entries in between, and still expected under
    // the one [log] header.
    tree.put("log.level", "info");
    EXPECT_EQ(writeConfigurationIni(tree),
              "version=3\n[log]\ngroup-folder=/home/u/Logs\nlevel=info\n[zep]\nroot_dir=/home/u/zep Ä\n");

    // Boost's own INI reader is the judge here, not a reader that belongs to the writer.
    std::istringstream in(writeConfigurationIni(tree));
    ptree back;
    boost::property_tree::ini_parser::read_ini(in, back);
    EXPECT_EQ(back.get<std::string>("zep.root_dir"), "/home/u/zep Ä");
    // Writing what was read gives the same text again, so nothing is gained, lost or reordered on
    // the way.
    EXPECT_EQ(writeConfigurationIni(back), writeConfigurationIni(tree));
}

TEST(ServiceConfigurationText, TreesTheIniFormCannotHoldAreRefused) {
    ptree rootValue;
    // Gives the root node itself a value. INI has no place for text without a key.
    rootValue.put_value("at the root");
    ptree duplicate;
    // add() makes a second child with the same key, where put() would replace the first value and
    // leave nothing to refuse.
    duplicate.add("zep.root_dir", "a");
    duplicate.add("zep.root_dir", "b");
    ptree deep;
    // INI has two levels, section and key; "a.b.c" needs a third.
    deep.put("a.b.c", "too deep");
    const struct {
        const char* name;
        const ptree* tree;
    } cases[] = {{"value at root", &rootValue}, {"duplicate key", &duplicate}, {"third level", &deep}};
    for (const auto& c : cases)
        EXPECT_THROW(writeConfigurationIni(*c.tree), boost::property_tree::ini_parser_error) << c.name;
}

TEST(ServiceFileSystemParameters, IsOneObjectWithTheSid) {
    EXPECT_EQ(writeFileSystemParameters("S-1-5-21-0-0-0-1000"), R"({"targetUserSID":"S-1-5-21-0-0-0-1000"})");
    // The byte 0xFF makes the text invalid UTF-8, which is refused with an exception instead of
    // being replaced or dropped.
    EXPECT_THROW(writeFileSystemParameters("S-1-\xff"), std::invalid_argument);
}

CreateArguments sampleCreateArguments() {
    CreateArguments args;
    args.createArchive = true;
    args.environment.variables["InstallDir"] = {"/opt/Brindle Ünï", false};
    args.environment.file_patterns.emplace(zep::PatternSingular("a/b"), zep::PatternSingular("c/b"));
    // Takes one named flag, which the writing test expects as the number 1.
    args.paths[zep::PatternSingular("${InstallDir}/plug-ins/Ä.so")] = {
        "/home/ü/Ä.so", zep::EnumFlags<zep::DiscoveryFlags>(zep::DiscoveryFlags::takeSourcePermissions)};
    // Sets the top bit, which matters because flags are written as signed 32-bit numbers:
    // 0x80000004 is 2147483652, and less 2^32 that gives -2147483644 in the text.
    args.paths[zep::PatternSingular("${InstallDir}/high")] = {
        "/home/u/high", zep::EnumFlags<zep::DiscoveryFlags>::fromBits(0x80000004u)};
    return args;
}

TEST(ServiceCreateArguments, WritesKeysInByteOrderWithRawUtf8AndReadsBackTheSame) {
    const CreateArguments args = sampleCreateArguments();
    const std::string text = writeCreateArguments(args);
    // rfind with position 0 can match at the start alone, so this checks how the text begins. The
    // variables' own form is left open.
    EXPECT_EQ(text.rfind(R"({"aCreateArchive":true,"aEnv":{"file_patterns":{"a/b":"c/b"},"variables":)", 0), 0u)
        << text;
    EXPECT_NE(text.find(R"("${InstallDir}/plug-ins/Ä.so":{"flags":1,"value":"/home/ü/Ä.so"})"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("${InstallDir}/high":{"flags":-2147483644,"value":"/home/u/high"})"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos);

    const CreateArguments back = readCreateArguments(nlohmann::json::parse(text));
    EXPECT_EQ(back.createArchive, true);
    // Compares the whole environment and then the whole path map, so the negative flags number
    // must have become the same 32 bits again.
    EXPECT_EQ(back.environment, args.environment);
    EXPECT_EQ(back.paths, args.paths);
}

TEST(ServiceCreateArguments, NoPathsAndNoArchive) {
    CreateArguments args;
    // Empty maps are written as {} and not left out: the reader insists on "aEnv" and "aPaths".
    EXPECT_EQ(writeCreateArguments(args),
              R"({"aCreateArchive":false,"aEnv":{"file_patterns":{},"variables":{}},"aPaths":{}})");
    EXPECT_TRUE(readCreateArguments(nlohmann::json::parse(writeCreateArguments(args))).paths.empty());
}

TEST(ServiceCreateArguments, InvalidUtf8IsRefusedWhenWritten) {
    CreateArguments args = sampleCreateArguments();
    // 0xC3 opens a two-byte UTF-8 sequence, and the string ends before its second byte.
    args.paths[zep::PatternSingular("x")] = {"/home/u/\xc3", {}};
    EXPECT_THROW(writeCreateArguments(args), std::invalid_argument);
}

TEST(ServiceCreateArguments, FlagsAcceptEveryNumberFormThatFits) {
    // Fractions are cut, so 1.9 gives 1, and booleans count as 1 and 0. A negative number keeps
    // its bit pattern: -1 sets all 32 bits.
    const struct {
        const char* flags;
        std::uint32_t bits;
    } cases[] = {{"1", 1}, {"1.9", 1}, {"true", 1}, {"false", 0}, {"-1", 0xFFFFFFFFu}, {"2147483647", 0x7FFFFFFFu}};
    for (const auto& c : cases) {
        // The flags text is pasted in without quotes, so the parser sees a number or a boolean. An
        // "aEnv" without its inner keys is accepted.
        const std::string text =
            std::string(R"({"aEnv":{},"aCreateArchive":false,"aPaths":{"p":{"value":"/x","flags":)") + c.flags + "}}}";
        const CreateArguments args = readCreateArguments(nlohmann::json::parse(text));
        // Stops the test if the map is empty, since the next checks use its first element.
        ASSERT_EQ(args.paths.size(), 1u) << c.flags;
        EXPECT_EQ(args.paths.begin()->second.flags.value(), c.bits) << c.flags;
        EXPECT_EQ(args.paths.begin()->second.value, std::filesystem::path("/x"));
    }
}

TEST(ServiceCreateArguments, MalformedArgumentsRaiseTheirErrors) {
    // 4294967296 is 2^32, which cut to 32 bits would pass as 0, and -2147483649 is one below the
    // smallest signed value; both must be refused. "aCreateArchive" takes a real boolean and
    // refuses 1, although flags take true as a number.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"("text")", "cannot use operator[] with a string argument with string"},
        {R"({"aCreateArchive":true,"aPaths":{}})", "key 'aEnv' not found"},
        {R"({"aEnv":5,"aCreateArchive":true,"aPaths":{}})", "type must be object, but is number"},
        {R"({"aEnv":{},"aPaths":{}})", "key 'aCreateArchive' not found"},
        {R"({"aEnv":{},"aCreateArchive":1,"aPaths":{}})", "type must be boolean, but is number"},
        {R"({"aEnv":{},"aCreateArchive":true})", "key 'aPaths' not found"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":[]})", "type must be object, but is array"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":"/x"}})",
         "cannot use operator[] with a string argument with string"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":{"flags":1}}})", "key 'value' not found"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":{"value":"/x"}}})", "key 'flags' not found"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":{"value":7,"flags":1}}})",
         "type must be string, but is number"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":{"value":"/x","flags":"1"}}})",
         "type must be number, but is string"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":{"value":"/x","flags":4294967296}}})",
         "does not fit a 32-bit integer"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":{"value":"/x","flags":-2147483649}}})",
         "does not fit a 32-bit integer"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"p":{"value":"/x","flags":1e300}}})",
         "does not fit a 32-bit integer"},
        {R"({"aEnv":{},"aCreateArchive":true,"aPaths":{"plug-ins/${expr:*.so}":{"value":"/x","flags":1}}})",
         "Pattern is not singular: plug-ins/${expr:*.so}"},
    };
    for (const auto& c : cases) {
        try {
            readCreateArguments(nlohmann::json::parse(c.text));
            // Reached when nothing was thrown. It records a failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << " -> " << e.what();
        }
    }
}

}  // namespace
}  // namespace bw::bm::deployment2
