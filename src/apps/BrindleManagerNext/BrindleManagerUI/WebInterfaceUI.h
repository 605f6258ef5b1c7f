#pragma once
// The native object the user-interface program exports to its page over BrindleManagerBridge.UI:
// folder and file dialogs, opening folders in the shell, messages to the plug-ins, and a test
// method. The page sees it as the global WebInterfaceUI.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManagerUI/fsdialogs/FileInfo.h"
#include "jcpp/CppExportedObject.h"
#include "jcpp/CppTypeFormatter.h"
#include "jcpp/JCppTraits.h"
#include "platform/MessageQueue.h"

namespace bw::bm {

class UIApplication;

namespace entities {
class HostAppInstanceSet;

// The plug-ins' answer to a message. Written as {"mSuccess": bool, "mUiCustomMessage": text}.
struct SendReport {
    bool mSuccess = false;
    std::string mUiCustomMessage;
};
void to_json(nlohmann::json& json, const SendReport& report);
}  // namespace entities

class WebInterfaceUI {
public:
    virtual ~WebInterfaceUI() = default;
    virtual std::string sampleMethod(std::string&& text) = 0;
    virtual boost::optional<std::string> showDirectoryPicker(boost::optional<std::string>&& defaultPath) = 0;
    virtual std::vector<fsdialogs::FileInfo> showFileDialog(const nlohmann::json& options) = 0;
    virtual boost::future<bool> openFilesystemBrowser(std::string&& path) = 0;
    virtual boost::future<entities::SendReport> sendMessage(
        const nlohmann::json& message, std::shared_ptr<entities::HostAppInstanceSet> instances) = 0;
    virtual void uiMessageReceived(const nlohmann::json& message) = 0;
};

// The program's implementation. The dialogs are modal over the application window (fsdialogs).
class WebInterfaceUIImpl : public WebInterfaceUI {
public:
    explicit WebInterfaceUIImpl(UIApplication* application) : application_(application) {}
    // Prints "WEBINTERFACEUI SAMPLEMETHOD arg:" and the text; returns the text's bytes reversed.
    std::string sampleMethod(std::string&& text) override;
    // The chosen folder, or none (cancelled or failed).
    boost::optional<std::string> showDirectoryPicker(boost::optional<std::string>&& defaultPath) override;
    // The options as fsdialogs::readFileDialogOptions reads them (its errors leave here), then the
    // chosen items; empty when cancelled.
    std::vector<fsdialogs::FileInfo> showFileDialog(const nlohmann::json& options) override;
    // fsdialogs::openInShell, started off the UI thread (a launcher may wait), one request after
    // another on a single thread. True when the file manager took the folder; fails with the
    // cause in words when it did not, however late the opener ends.
    boost::future<bool> openFilesystemBrowser(std::string&& path) override;
    boost::future<entities::SendReport> sendMessage(const nlohmann::json& message,
                                                    std::shared_ptr<entities::HostAppInstanceSet> instances) override;
    void uiMessageReceived(const nlohmann::json& message) override;

    UIApplication* application() const noexcept { return application_; }

private:
    // The application window's handle, or null without a window.
    platform::HWND ownerWindow() const;

    UIApplication* application_;  // outlives this object
};

}  // namespace bw::bm

namespace bw::bm::jcpp {
template <>
struct JCppTraits<bw::bm::WebInterfaceUI> {
    static constexpr const char* endpointName = "BrindleManagerBridge.UI";
    using Formatter = jmeta::PlainCppTypeFormatter<bw::bm::WebInterfaceUI>;
    static void registerExports(jmeta::CppExportedObject<bw::bm::WebInterfaceUI>& exports);
};
}  // namespace bw::bm::jcpp
