/*
 * Carries bridge messages from any thread to the connections and keeps which connection exports
 * which names. Both queueing calls go through postTask, whose task calls writeNow on the run
 * loop's thread. The export state has its own mutex, while the listener pointer has no lock and
 * relies on that thread alone touching it.
 */
#include "jcpp/ServerCore.h"

#include <string_view>
#include <utility>

#include "bmcore/logging/Log.h"

#include "ipc/Listener.h"

namespace bw::bm::jcpp {

ServerCore::ServerCore(std::string endpointName, BW::Winsupport::RunLoopPoster poster)
        : endpointName_(std::move(endpointName)), poster_(poster) {}

void ServerCore::postWrite(std::uint64_t connectionId, std::string text, std::shared_ptr<boost::promise<void>> sent) {
    // Held weakly: a task that runs after the server is gone must do nothing.
    std::weak_ptr<ServerCore> self = weak_from_this();
    // `sent` is broken when the task is destroyed without fulfilling it.
    postTask(self, connectionId, std::move(text), std::move(sent));
}

bool ServerCore::postTask(std::weak_ptr<ServerCore> self, std::uint64_t connectionId, std::string text,
                          std::shared_ptr<boost::promise<void>> sent) {
    return poster_.post([self = std::move(self), connectionId, text = std::move(text), sent = std::move(sent)] {
        auto core = self.lock();
        // Returning early leaves the promise unset, so waiters see it broken once the task is
        // destroyed.
        if (!core || !core->writeNow(connectionId, text)) return;
        if (sent) sent->set_value();
    });
}

bool ServerCore::writeNow(std::uint64_t connectionId, const std::string& text) {
    if (!listener_) return false;
    // An unknown id still yields true, so postTask fulfils the signal for a connection that has
    // already closed.
    if (auto* connection = ipc::findConnectionById(listener_, connectionId))
        connection->send(text.data(), static_cast<unsigned>(text.size()));
    return true;
}

std::uint64_t ServerCore::notificationTarget(const std::string& name) const {
    bw::MutexLock lock(mutex_);
    // Id and names are read under one lock, so both belong to the same export.
    if (exporterConnectionId_ == 0 || exportedNames_.count(name) == 0) return 0;
    return exporterConnectionId_;
}

bool ServerCore::queueWrite(std::uint64_t connectionId, std::string text) {
    if (text.size() > ipc::kMaxMessageSize) return false;
    return postTask(weak_from_this(), connectionId, std::move(text), {});
}

void ServerCore::printLine(const std::string& line) const { LOG(debug) << line; }

void ServerCore::warn(const std::string& text) const {
    // Warnings can quote page text (a method name); a page must not fill the log with it.
    constexpr std::size_t kMaxWarning = 256;
    if (text.size() <= kMaxWarning) {
        LOG(warning) << "[bridge] " << text;
        return;
    }
    // Backs up over UTF-8 continuation bytes: if a three-byte character starts at 255, cut goes
    // from 256 to 255 and the character is dropped whole.
    std::size_t cut = kMaxWarning;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    LOG(warning) << "[bridge] " << std::string_view(text).substr(0, cut) << "...";
}

void ServerCore::setExport(std::uint64_t connectionId, std::set<std::string> names) {
    bw::MutexLock lock(mutex_);
    exporterConnectionId_ = connectionId;
    exportedNames_ = std::move(names);
}

bool ServerCore::clearExportOf(std::uint64_t connectionId) {
    bw::MutexLock lock(mutex_);
    // Zero means no exporter; without the second test, clearing id 0 would match that state and
    // report true.
    if (exporterConnectionId_ != connectionId || connectionId == 0) return false;
    exporterConnectionId_ = 0;
    exportedNames_.clear();
    return true;
}

std::uint64_t ServerCore::exporterConnectionId() const {
    bw::MutexLock lock(mutex_);
    return exporterConnectionId_;
}

std::set<std::string> ServerCore::exportedNames() const {
    bw::MutexLock lock(mutex_);
    return exportedNames_;
}

void ServerCore::setListener(ipc::Listener* listener) { listener_ = listener; }

}  // namespace bw::bm::jcpp
