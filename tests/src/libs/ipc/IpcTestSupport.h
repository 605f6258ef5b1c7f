#pragma once
// Helpers of the connection tests: running a run loop until something happened, recording
// delegates, and children whose standard output the test reads.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ipc/Connection.h"
#include "ipc/Listener.h"
#include "support/MainLoop.h"
#include "winsupport/WinRunLoop.h"

namespace bw::bm::ipc::test {

// Runs a run loop until something happened.
using bw::test::pumpUntil;

// Records every delegate call in order: "accepted", "closed", "message <size>", "listener-closed".
struct Recorder : Listener::Delegate, Connection::Delegate {
    std::vector<std::string> events;
    std::vector<std::string> messages;
    std::function<bool(Connection*)> accept = [](Connection*) { return true; };
    // Called from ListenerClosed with the listener's connection count at that moment.
    std::vector<std::size_t> connectionsAtClose;

    bool ListenerConnectionAccepted(Listener*, Connection* c) override {
        events.push_back("accepted");
        c->setDelegate(this);
        return accept(c);
    }
    void ListenerClosed(Listener* l, Connection*) override {
        events.push_back("listener-closed");
        connectionsAtClose.push_back(l->connections().size());
    }
    void ConnectionMessageArrived(Connection*, const char* data, unsigned size) override {
        events.push_back("message " + std::to_string(size));
        messages.emplace_back(data, size);
    }
    void ConnectionClosed(Connection*) override { events.push_back("closed"); }
    std::size_t count(const std::string& event) const;
};

// A child of this test program (BM_TEST_CHILD) whose standard output goes to a pipe.
struct ChildWithOutput {
    int pid = -1;
    int out = -1;  // read end of its standard output
    int in = -1;   // write end of its standard input
};
// Writes `text` to the child's standard input.
void writeInput(ChildWithOutput& child, const std::string& text);
ChildWithOutput spawnWithOutput(const std::string& name, const std::vector<std::string>& args = {});
// Reads the child's output up to and including the next line; empty at the end of the output.
std::string readLine(ChildWithOutput& child);
// Reads the rest of the output and waits for the child: its exit code (128 + signal).
int finish(ChildWithOutput& child, std::string* rest = nullptr);

// Bytes of a message of `size` that differ from message to message.
std::string patterned(std::size_t size, unsigned seed);

}  // namespace bw::bm::ipc::test
