#pragma once
// The stand-in extension install agent with its state in the test's sandbox: its argument log,
// its installed ids and its one-shot control file (tools/extension-agent).
//
//     ExtensionAgentSandbox agent;
//     agent.control({{"when", {"/install", path}}, {"exit", 1}});
//     EXPECT_EQ(agent.argLog(), (ExtensionAgentSandbox::Runs{{"/list", "all"}}));
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace bw::test {

class ExtensionAgentSandbox {
public:
    using Runs = std::vector<std::vector<std::string>>;

    ExtensionAgentSandbox() : state_(makeTempDir("extension-agent")) {
        ::setenv("BM_EXTENSION_AGENT_DIR", state_.c_str(), 1);
    }

    static std::filesystem::path program() { return BM_EXTENSION_AGENT; }
    const std::filesystem::path& state() const { return state_; }

    // Forgets every run, every installed id and a pending control file.
    void reset() const {
        for (const char* name : {"args.jsonl", "installed", "control.json"}) std::filesystem::remove(state_ / name);
    }
    void installed(const std::vector<std::string>& ids) const {
        std::ofstream out(state_ / "installed", std::ios::trunc);
        for (const auto& id : ids) out << id << '\n';
    }
    void control(const nlohmann::json& settings) const { writeFile(state_ / "control.json", settings.dump()); }
    Runs argLog() const {
        Runs runs;
        std::ifstream in(state_ / "args.jsonl");
        for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
        return runs;
    }

private:
    std::filesystem::path state_;
};

}  // namespace bw::test
