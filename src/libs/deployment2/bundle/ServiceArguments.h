#pragma once
// The texts that the core program sends the deployment service besides plain strings: the session's
// configuration (INI) and file-system parameters, and the arguments of a bundle's create call. The
// service reads the create arguments back with the reader here, so that both sides share one form.
#include <map>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/PatternDstSrcEntry.h"
#include "bmcore/zep/model/PatternValue.h"

namespace bw::bm::deployment2 {

using BundlePathMap = std::map<zep::PatternSingular, zep::PatternDstSrcEntry, zep::PatternLess>;

// The whole tree as INI text: top-level values first, then one section per top-level key with
// children. Throws the INI writer's error for a value at the root, a duplicate key or a third level.
std::string writeConfigurationIni(const boost::property_tree::ptree& configuration);

// {"targetUserSID": sid}. Throws the JSON library's error for invalid UTF-8.
std::string writeFileSystemParameters(std::string_view targetUserSid);

struct CreateArguments {
    zep::InstallationEnvironment environment;
    BundlePathMap paths;
    bool createArchive = false;
};

// {"aCreateArchive", "aEnv", "aPaths": {pattern: {"flags", "value"}}}, compact, raw UTF-8. Throws
// the JSON library's error (type error 316) for a text that is not valid UTF-8.
std::string writeCreateArguments(const CreateArguments& arguments);

// Reads "aEnv", "aCreateArchive" (a boolean) and "aPaths" in that order. Every absent member, wrong
// type or out-of-range number raises the JSON library's error; a member name with an expression
// raises std::invalid_argument "Pattern is not singular: ...".
CreateArguments readCreateArguments(const nlohmann::json& document);

}  // namespace bw::bm::deployment2
