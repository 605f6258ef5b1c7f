// bm-file-dialog-standin: answers as the file-dialog program does (one JSON array of chosen paths
// on standard output, exit status 0; [] for a cancel) from a script instead of a person. Each run
// takes the first answer of the script and logs its command line. Details: tools/README.md.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/ToolUsage.h"
#include "common/FileIo.h"

namespace {

namespace fs = std::filesystem;

fs::path dialogStandinHome() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::current_path();
}

fs::path dialogStandinScriptPath() {
    const char* script = std::getenv("BM_FILE_DIALOG_SCRIPT");
    return script && *script ? fs::path(script) : dialogStandinHome() / "file-dialog-standin.json";
}

// The options of the dialog program's command line; unknown words are kept apart, not refused.
nlohmann::json dialogStandinOptions(const std::vector<std::string>& args) {
    nlohmann::json options = {{"multiple", false},
                              {"mixed", false},
                              {"filters", nlohmann::json::array()},
                              {"unknown", nlohmann::json::array()}};
    for (const auto& arg : args) {
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        if (arg == "--multiple" || arg == "--mixed") {
            options[arg.substr(2)] = true;
        } else if (eq != std::string::npos && (name == "--mode" || name == "--title" || name == "--start" ||
                                               name == "--name" || name == "--parent")) {
            options[name.substr(2)] = value;
        } else if (eq != std::string::npos && name == "--filter") {
            options["filters"].push_back(value);
        } else {
            options["unknown"].push_back(arg);
        }
    }
    return options;
}

// Takes the first answer of the script (rewriting the rest aside, then renaming), under a lock
// file so that two runs never take the same one. No script, or an empty one: a cancel.
nlohmann::json dialogStandinTakeAnswer(const fs::path& script) {
    const std::string lockPath = script.string() + ".lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    nlohmann::json answer = {{"paths", nlohmann::json::array()}};
    std::ifstream in(script);
    if (in) {
        auto doc = nlohmann::json::parse(in);
        in.close();
        if (!doc.is_object() || !doc.value("answers", nlohmann::json::array()).is_array())
            throw std::runtime_error(script.string() + " is not an object with an \"answers\" array");
        auto& answers = doc["answers"];
        if (!answers.empty()) {
            answer = answers.front();
            answers.erase(answers.begin());
            const fs::path temporary = script.string() + ".tmp";
            std::ofstream(temporary) << doc.dump(2) << "\n";
            fs::rename(temporary, script);
        }
    }
    if (lock >= 0) ::close(lock);  // releases the lock
    if (!answer.is_object()) throw std::runtime_error("an answer of the script is not a JSON object");
    return answer;
}

void dialogStandinLog(nlohmann::json entry) {
    entry["pid"] = ::getpid();
    const char* path = std::getenv("BM_FILE_DIALOG_LOG");
    const fs::path log = path && *path ? fs::path(path) : dialogStandinHome() / "file-dialog-standin.log";
    std::ofstream(log, std::ios::app) << entry.dump() << "\n";
}

}  // namespace

constexpr const char* kDialogStandinUsage =
    "Usage: bm-file-dialog-standin --mode=directory|open|save [--multiple] [--mixed] [--title=TEXT]\n"
    "                              [--start=PATH] [--name=NAME] [--parent=WINDOW] [--filter=F]...\n"
    "Answers as the file-dialog program does, from the script $HOME/file-dialog-standin.json\n"
    "(or BM_FILE_DIALOG_SCRIPT); other words are logged as unknown. See tools/README.md.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kDialogStandinUsage);
    const std::vector<std::string> args(argv + 1, argv + argc);
    nlohmann::json answer;
    try {
        answer = dialogStandinTakeAnswer(dialogStandinScriptPath());
    } catch (const std::exception& e) {
        bw::bm::utils::writeLine(STDERR_FILENO, std::string("bm-file-dialog-standin: ") + e.what());
        return 3;
    }
    dialogStandinLog({{"event", "run"}, {"argv", args}, {"options", dialogStandinOptions(args)}, {"answer", answer}});
    if (answer.contains("sleepMs"))
        std::this_thread::sleep_for(std::chrono::milliseconds(answer["sleepMs"].get<int>()));
    if (answer.contains("stderr")) bw::bm::utils::writeLine(STDERR_FILENO, answer["stderr"].get<std::string>());
    if (answer.contains("output")) {
        std::cout << answer["output"].get<std::string>() << std::flush;
    } else {
        const auto paths = answer.value("paths", nlohmann::json::array());
        std::cout << paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) << "\n" << std::flush;
    }
    return answer.value("exit", 0);
}
