#pragma once
// The bridge server: serves one object of the exported interface T to pages over T's endpoint.
//
//     auto server = std::make_unique<jcpp::JCppServer<MyInterface>>(std::make_shared<MyImpl>());
//     server->emitNotification("progress", 3, "copying");   // any thread
//
// Made, used and destroyed on one thread with a run loop (the program's main thread). Messages
// arrive there; replies, settlements and notifications are all written there, queued through that
// thread's loop, one after the other. Every message is handled on its own: nothing a page sends
// stops the connection or the program. A method message is answered exactly once; one that cannot
// be dispatched is answered with a "failure" when its uid can be read, otherwise dropped with a
// warning. Which connections may connect is the pipe layer's rule (the same user only).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/thread/future.hpp>
#include <nlohmann/json.hpp>

#include "common/ExceptionText.h"
#include "common/JsonParse.h"
#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "jcpp/BridgeMessage.h"
#include "jcpp/CppExportedObject.h"
#include "jcpp/CppTypeFormatter.h"
#include "jcpp/JCppTraits.h"
#include "jcpp/ServerCore.h"

namespace bw::bm::jcpp {

template <class T>
class JCppServer final : public ipc::Listener::Delegate, public ipc::Connection::Delegate {
public:
    using Traits = JCppTraits<T>;
    using Formatter = typename Traits::Formatter;

    // Listens on the endpoint of T with the calling thread's run loop and registers T's members.
    // Throws the pipe layer's errors, std::runtime_error "Unable to create an IPC endpoint; error
    // code N" when it gives no listener, and the registry's duplicate-name errors.
    explicit JCppServer(std::shared_ptr<T> object)
            : core_(std::make_shared<ServerCore>(Traits::endpointName, currentPoster())),
              exportedObject_(core_, std::move(object)) {
        auto [code, listener] = ipc::Listener::create(Traits::endpointName, this);
        if (!listener) throw std::runtime_error("Unable to create an IPC endpoint; error code " + std::to_string(code));
        listener_ = std::move(listener);
        core_->setListener(listener_.get());
        Traits::registerExports(exportedObject_);
    }

    // On the server's thread. Queued writes and pending settlements are dropped.
    ~JCppServer() { core_->setListener(nullptr); }

    JCppServer(const JCppServer&) = delete;
    JCppServer& operator=(const JCppServer&) = delete;

    bool ListenerConnectionAccepted(ipc::Listener*, ipc::Connection* connection) override {
        core_->printLine("CppServer: listener connection accepted: " + core_->endpointName());
        connection->setDelegate(this);
        connection->tag() = ipc::nextConnectionId();
        return true;
    }

    void ListenerClosed(ipc::Listener*, ipc::Connection*) override {
        core_->printLine("CppServer: listener connection closed: " + core_->endpointName());
        setClientReady(false);
    }

    void ConnectionMessageArrived(ipc::Connection* connection, const char* data, unsigned size) override {
        dispatchMessage(connectionIdOf(connection), data, size);
    }

    void ConnectionClosed(ipc::Connection* connection) override {
        core_->printLine("Connection closed: " + core_->endpointName());
        if (const auto* id = boost::any_cast<std::uint64_t>(&connection->tag()); id && core_->clearExportOf(*id))
            setClientReady(false);
    }

    // One message from connection `connectionId`; never throws.
    void dispatchMessage(std::uint64_t connectionId, const char* data, std::size_t size) noexcept {
        try {
            nlohmann::json message;
            try {
                message = utils::parseJson(std::string_view(data, size));
            } catch (const nlohmann::json::parse_error& e) {
                // The parser's text quotes the message; only the offset is kept.
                if (utils::isNestingError(e))
                    core_->warn("A message nested more than " + std::to_string(utils::kMaxJsonDepth) +
                                " levels deep was dropped (at byte " + std::to_string(e.byte) + ")");
                else
                    core_->warn("A message that is not JSON was dropped (parse error at byte " +
                                std::to_string(e.byte) + ")");
                return;
            } catch (const nlohmann::json::exception& e) {
                core_->warn("A message that is not JSON was dropped (error " + std::to_string(e.id) + ")");
                return;
            }
            if (!message.is_object()) return;
            const auto type = message.find("type");
            if (type == message.end() || !type->is_string()) return;
            const auto& typeName = type->template get_ref<const std::string&>();
            if (typeName == kind::kMethod) {
                handleMethod(connectionId, message);
            } else if (typeName == kind::kNotification) {
                handleNotification(connectionId, message);
            } else if (typeName == kind::kExport) {
                handleExport(connectionId, message);
            }
        } catch (const std::exception& e) {
            core_->warn(e.what());
        } catch (...) {
            core_->warn(jmeta::kUnknownException);
        }
    }

    // Tells the ready callback of each change; the server's thread.
    void setClientReady(bool ready) {
        bool expected = !ready;
        if (clientReady_.compare_exchange_strong(expected, ready) && readyCallback_) readyCallback_(ready);
    }
    bool clientReady() const noexcept { return clientReady_.load(); }
    void setReadyCallback(std::function<void(bool)> callback) { readyCallback_ = std::move(callback); }

    std::uint64_t nextPromiseId() noexcept { return core_->nextPromiseId(); }

    // Writes at once; the server's thread only. Nothing when no connection has the id.
    void sendToConnection(std::uint64_t connectionId, const std::string& text) { core_->writeNow(connectionId, text); }

    // Throws boost::bad_any_cast for a connection this server did not tag.
    static std::uint64_t connectionIdOf(const ipc::Connection* connection) {
        return boost::any_cast<std::uint64_t>(connection->tag());
    }

    // When `reply` completes, queues its text to the connection, then fulfils `sent`.
    void postReply(boost::future<std::string> reply, std::uint64_t connectionId,
                   std::shared_ptr<boost::promise<void>> sent) {
        std::weak_ptr<ServerCore> weak = core_;
        reply.then(boost::launch::sync, [weak, connectionId, sent](boost::future<std::string> done) mutable {
            auto keep = std::move(sent);
            std::string text;
            try {
                text = done.get();
            } catch (...) {
                return;  // the wrappers answer every call, so this is not reached
            }
            if (auto core = weak.lock()) core->postWrite(connectionId, std::move(text), std::move(keep));
        });
    }

    // Any thread. False unless a page has exported `name`; otherwise the text is made here and its
    // writing queued to the exporting page's connection (true). Invalid UTF-8 throws to the caller.
    bool sendNotification(const std::string& name, const nlohmann::json& message) {
        const std::uint64_t target = core_->notificationTarget(name);
        if (target == 0) return false;
        return core_->queueWrite(target, dumpStrict(message));
    }

    template <class... A>
    bool emitNotification(const std::string& name, A&&... args) {
        nlohmann::json list = nlohmann::json::array();
        (list.push_back(nlohmann::json(std::forward<A>(args))), ...);
        nlohmann::json message = {{"args", std::move(list)}, {"name", name}, {"type", kind::kNotification}};
        return sendNotification(name, message);
    }

    std::uint64_t exporterConnectionId() const { return core_->exporterConnectionId(); }
    std::set<std::string> exportedNames() const { return core_->exportedNames(); }
    jmeta::CppExportedObject<T>& exportedObject() noexcept { return exportedObject_; }
    const std::string& endpointName() const noexcept { return core_->endpointName(); }

private:
    static BW::Winsupport::RunLoopPoster currentPoster() { return BW::Winsupport::WinRunLoop::current().poster(); }

    void handleMethod(std::uint64_t connectionId, const nlohmann::json& message) {
        auto sent = std::make_shared<boost::promise<void>>();
        boost::shared_future<void> replySent = sent->get_future().share();
        boost::future<std::string> reply;
        try {
            reply = exportedObject_.invokeMethod(connectionId, replySent, message);
        } catch (const std::exception& e) {
            answerUndispatched(connectionId, message, e.what(), std::move(replySent), std::move(sent));
            return;
        } catch (...) {
            answerUndispatched(connectionId, message, jmeta::kUnknownException, std::move(replySent), std::move(sent));
            return;
        }
        postReply(std::move(reply), connectionId, std::move(sent));
    }

    // A method message that did not reach its member: a "failure" when its uid can be read.
    void answerUndispatched(std::uint64_t connectionId, const nlohmann::json& message, const std::string& error,
                            boost::shared_future<void> replySent, std::shared_ptr<boost::promise<void>> sent) {
        std::uint64_t uid = 0;
        try {
            uid = readUid(message.at("uid"));
        } catch (const std::exception&) {
            core_->warn(error + " (a method message without a readable uid was dropped)");
            return;
        }
        Formatter formatter(core_, jmeta::MethodInvocationArgs{connectionId, uid, std::move(replySent)});
        core_->postWrite(connectionId, formatter.formatFailure(std::runtime_error(error)), std::move(sent));
    }

    void handleNotification(std::uint64_t connectionId, const nlohmann::json& message) {
        try {
            exportedObject_.invokeNotification(connectionId, message);
        } catch (const std::exception& e) {
            core_->warn(std::string("An error occurred while processing a JS -> C++ notification: ") +
                        utils::describeException(e));
        } catch (...) {
            core_->warn(std::string("An error occurred while processing a JS -> C++ notification: ") +
                        jmeta::kUnknownException);
        }
    }

    void handleExport(std::uint64_t connectionId, const nlohmann::json& message) {
        static const nlohmann::json absent;
        const auto found = message.find("names");
        const auto names = (found == message.end() ? absent : *found).template get<std::vector<std::string>>();
        core_->setExport(connectionId, std::set<std::string>(names.begin(), names.end()));
        setClientReady(true);
    }

    std::shared_ptr<ServerCore> core_;
    std::unique_ptr<ipc::Listener> listener_;
    jmeta::CppExportedObject<T> exportedObject_;
    std::atomic<bool> clientReady_{false};
    std::function<void(bool)> readyCallback_;
};

}  // namespace bw::bm::jcpp
