#pragma once
// A dialog backend that answers from a script: each run takes the next answer (chosen paths, or
// "unavailable") and keeps the request it was given. Installed for the life of the object.
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileDialogBackend.h"

namespace bw::test {

class ScriptedFileDialog final : public bm::fsdialogs::FileDialogBackend {
public:
    using Paths = std::vector<std::filesystem::path>;

    // Empty paths: the user cancelled. None: the dialog cannot be made.
    void answer(std::optional<Paths> paths) { answers_.push_back(std::move(paths)); }

    Paths run(const bm::fsdialogs::DialogRequest& request) override {
        requests.push_back(request);
        if (answers_.empty()) return {};
        std::optional<Paths> next = std::move(answers_.front());
        answers_.pop_front();
        if (!next) throw bm::fsdialogs::DialogUnavailable("The scripted dialog is unavailable");
        return *next;
    }

    std::vector<bm::fsdialogs::DialogRequest> requests;

private:
    std::deque<std::optional<Paths>> answers_;
};

// Installs a ScriptedFileDialog and restores the program's backend when it goes.
class ScriptedDialogs {
public:
    ScriptedDialogs() : dialog(std::make_shared<ScriptedFileDialog>()) { bm::fsdialogs::setFileDialogBackend(dialog); }
    ~ScriptedDialogs() { bm::fsdialogs::setFileDialogBackend(nullptr); }
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    std::shared_ptr<ScriptedFileDialog> dialog;
};

}  // namespace bw::test
