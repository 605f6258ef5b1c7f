/*
 * Drives a separate agent program through plain files in one temporary folder: tests write its
 * inputs before a run, then read back the arguments it logged, one JSON array per line.
 */
#include "ExtensionAgentSandbox.h"

#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace bw::test {

ExtensionAgentSandbox::ExtensionAgentSandbox() : state_(makeTempDir("extension-agent")) {
    ::setenv("BM_EXTENSION_AGENT_DIR", state_.c_str(), 1);
}

std::filesystem::path ExtensionAgentSandbox::program() { return BM_EXTENSION_AGENT; }

void ExtensionAgentSandbox::reset() const {
    // Removing a name that does not exist is no error, so this also works before any run.
    for (const char* name : {"args.jsonl", "installed", "control.json"}) std::filesystem::remove(state_ / name);
}

void ExtensionAgentSandbox::installed(const std::vector<std::string>& ids) const {
    std::ofstream out(state_ / "installed", std::ios::trunc);
    for (const auto& id : ids) out << id << '\n';
}

void ExtensionAgentSandbox::control(const std::string& settings) const { writeFile(state_ / "control.json", settings); }

ExtensionAgentSandbox::Runs ExtensionAgentSandbox::argLog() const {
    Runs runs;
    std::ifstream in(state_ / "args.jsonl");
    // With no log yet the stream fails to open and the result is empty.
    for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
    return runs;
}

}  // namespace bw::test
