#pragma once
// The stand-in extension install agent with its state in the test's sandbox: its argument log,
// its installed ids and its one-shot control file (tools/extension-agent).
//
//     ExtensionAgentSandbox agent;
//     agent.control(R"({"when": ["/remove", "a"], "exit": 1})");
//     EXPECT_EQ(agent.argLog(), (ExtensionAgentSandbox::Runs{{"/list", "all"}}));
#include <filesystem>
#include <string>
#include <vector>

namespace bw::test {

class ExtensionAgentSandbox {
public:
    using Runs = std::vector<std::vector<std::string>>;

    // Points the agent's state at a new folder of the sandbox (BM_EXTENSION_AGENT_DIR).
    ExtensionAgentSandbox();

    static std::filesystem::path program();
    const std::filesystem::path& state() const { return state_; }

    // Forgets every run, every installed id and a pending control file.
    void reset() const;
    void installed(const std::vector<std::string>& ids) const;
    // The control file's JSON text.
    void control(const std::string& settings) const;
    // The arguments of each run so far, in order.
    Runs argLog() const;

private:
    std::filesystem::path state_;
};

}  // namespace bw::test
