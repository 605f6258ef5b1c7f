// bm-deployclient: a raw client of the deployment service for trials and tests. Creates one
// session and runs the steps given, in order, printing each answer and every call-back with the
// milliseconds since start. The usage text below lists the steps.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/ToolUsage.h"
#include "deployment2/Interfaces.h"
#include "deployment2/ServiceMutex.h"
#include "deployment2/Status.h"
#include "platform/Bstr.h"
#include "platform/ComError.h"
#include "platform/Sid.h"
#include "platform/Synch.h"
#include "platform/com/Com.h"
#include "winsupport/ComText.h"
#include "winsupport/SecurityDescriptor.h"

namespace {

namespace bp = bw::platform;
namespace com = bw::platform::com;
namespace dep = bw::bm::deployment2;

// Turns each command-line step into a call on a deployment session and logs the outcome with a
// time stamp. The step list is checked for names and argument counts before COM is started.
// Accepted calls are counted in main, while the call-back object counts the completions that
// arrive on other threads; the wait steps compare the two. Both sides log through one locked
// function. Steps run strictly in order, so a wait covers just the calls made before it.
constexpr const char* kDeployClientUsage =
    "Usage: bm-deployclient [--out FILE] STEP...\n"
    "A raw client of the deployment service: one session, the steps in order, every answer and call-back\n"
    "printed with the milliseconds since start. Exit code 0, or 1 when a step could not run.\n"
    "\n"
    "Steps:\n"
    "  mutex                  make and hold this user's service mutex, as the core program does; the\n"
    "                         service refuses every task (status 5) while nobody holds it\n"
    "  configure:INIFILE:SID  hand the service a configuration (INI text) and the user (SID, or self)\n"
    "  setup                  the mandatory set-up of the machine-wide folders\n"
    "  txstart:ID  txcommit:ID  txrollback:ID                     a transaction of the install engine\n"
    "  install:PATH:SIGNATURE:HOSTS:VARIABLES:EXTRAS              install a package in transaction ID\n"
    "  uninstall:ID:HOSTS:EXTRAS                                  remove an installed package\n"
    "  zepcreate:ID:JSONFILE  zepexecute:ID:JSONFILE  zepcommit:ID  zeprollback:ID   bundle deployments\n"
    "  zepsetaside:ID         set this user's journal of bundle transaction ID aside unrun\n"
    "  zepexecuteraw:ID:FILE  zepexecute with FILE's UTF-16 code units (little-endian) sent as they are\n"
    "  wait                   wait for the completion of every accepted call\n"
    "  some:A  immediate:A  usecallback:A  async  againincomplete  waitcallback   diagnostic calls\n"
    "  gate:complete:FIFO  gate:progress:FIFO  the next completion or progress waits for a byte\n"
    "  expedite               ask the service to end soon after the session; release: drop the session\n"
    "  sessions:N             make N more sessions, each on an activation of its own, and keep them\n"
    "  hold                   block until killed\n"
    "  flood                  AsyncCall again every 20 ms until killed; only the started ones are printed\n"
    "  repeat                 the steps after it, in order, again and again until killed; a # in them is the\n"
    "                         round's number (1, 2, ...)\n"
    "A SIGNATURE of the form @FILE is the text of FILE. Lists are comma-separated (\"-\" for none; maps flat:\n"
    "key,value,...). A whole plan run: tools/README.md.\n";

// Set during static initialisation, before main runs, so the times also include the start of COM
// and of the session.
const auto g_start = std::chrono::steady_clock::now();
std::mutex g_outLock;
// Changed only by --out, before COM starts and other threads can log, so that assignment needs no
// lock.
FILE* g_out = stdout;

// Called from main and from the call-back threads. The lock keeps the lines whole, and the flush
// after each line means that a run ended by a kill, as hold, flood and repeat are, loses none
// already written.
void emit(const std::string& line) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count();
    std::lock_guard g(g_outLock);
    std::fprintf(g_out, "+%lld %s\n", static_cast<long long>(ms), line.c_str());
    std::fflush(g_out);
}

// The cast to 32 unsigned bits gives the customary form of a failure code: E_NOINTERFACE prints as
// 0x80004002.
std::string hex(bp::HRESULT hr) {
    std::ostringstream s;
    s << "0x" << std::hex << static_cast<std::uint32_t>(hr);
    return s.str();
}

// The call's result and, when it failed, what that means here.
std::string resultText(bp::HRESULT hr) {
    std::string text = hex(hr);
    switch (hr) {
        case bp::S_OK: return text;
        case bp::REGDB_E_CLASSNOTREG:
            return text +
                   " (the deployment service is not registered: neither a systemd socket nor a local "
                   "server registration of this user names it)";
        case bp::CO_E_SERVER_EXEC_FAILURE: return text + " (the deployment service program could not be started)";
        case bp::E_ACCESSDENIED: return text + " (access denied: the service refused this user)";
        case bp::E_NOINTERFACE: return text + " (refused: nobody holds this user's service mutex; add the step mutex)";
        case bp::RPC_E_DISCONNECTED: return text + " (the service's connection ended)";
        case bp::CO_E_SERVER_STOPPING: return text + " (the service is ending)";
        default: return text + (bp::failed(hr) ? " (failed)" : "");
    }
}

// The status a call returned, with its name and, for a refusal, why.
std::string statusText(unsigned rc, bool holdingMutex) {
    const auto status = static_cast<dep::Status>(rc);
    std::string text = std::to_string(rc) + " (" + dep::toString(status);
    if (status == dep::Status::ServiceBusy) {
        // The service gives the same status for two causes, so the mutex is looked up by name to
        // tell them apart. If it exists, or this process holds it, another task must be the cause.
        // The handle is closed at once; afterwards its value serves only as a yes or no.
        bp::HANDLE existing =
            bp::openMutex(0x00100000 /* SYNCHRONIZE */, false, dep::serviceMutexName(::geteuid()).c_str());
        if (existing) bp::closeHandle(existing);
        text += existing || holdingMutex
                    ? ": another task is running"
                    : ": nobody holds this user's service mutex, which the core program keeps; add the step mutex";
    } else if (status == dep::Status::Error) {
        text += ": the completion or the service's log says why";
    }
    return text + ")";
}

// Receives the service's call-backs, which may come on several threads at once and while main is
// blocked in a wait step. The counters and gate paths are guarded by lock_; the session to start
// again and the extra count are atomics, as they are used outside it.
class Client final : public dep::IDeploymentClient2 {
public:
    // Follows the COM rule that a returned interface carries a reference of its own, and that the
    // out pointer is null when the interface is refused.
    bp::HRESULT QueryInterface(const com::IID& iid, void** out) override {
        if (iid == com::IID_IUnknown || iid == dep::IID_IDeploymentClient2) {
            *out = static_cast<dep::IDeploymentClient2*>(this);
            AddRef();
            return bp::S_OK;
        }
        *out = nullptr;
        return bp::E_NOINTERFACE;
    }
    bp::ULONG AddRef() override { return ++refs_; }
    bp::ULONG Release() override { return --refs_; }  // never deleted: lives as long as the process
    bp::HRESULT Callback(int rval) override {
        emit("Callback " + std::to_string(rval));
        signal(callbacks_);
        return bp::S_OK;
    }
    bp::HRESULT CBProgressReport(int percent) override {
        emit("CBProgressReport " + std::to_string(percent));
        return bp::S_OK;
    }
    bp::HRESULT ReportProgress(unsigned progress, bp::BSTR text) override {
        emit("ReportProgress " + std::to_string(progress) + " " + BW::Winsupport::fromBSTR(text));
        passGate(progressGate_);
        return bp::S_OK;
    }
    // The order matters: the completion is logged, then held at the gate, and counted only at the
    // end. A wait step therefore stays blocked while a gate is closed.
    bp::HRESULT Complete(unsigned status, bp::BSTR text) override {
        emit("Complete " + std::to_string(status) + " " + BW::Winsupport::fromBSTR(text));
        passGate(completeGate_);
        // The exchange takes the session and clears it in one step, so one arming starts one call
        // even if two completions arrive together.
        if (dep::IDeploymentSession2* s = startAgain_.exchange(nullptr)) {
            unsigned rc = 99;
            const bp::HRESULT hr = s->AsyncCall(0, this, &rc);
            emit("AsyncCall in Complete " + hex(hr) + " " + std::to_string(rc));
            // Raised before this completion is counted. With one call expected and one started
            // here, the wait asks for 1 + 1 = 2 completions, so this first one does not satisfy
            // it.
            if (bp::succeeded(hr) && rc == 0) ++extra_;
        }
        signal(completes_);
        return bp::S_OK;
    }
    // Waits for the total since the start of the run, not for new completions, so a second wait
    // with nothing started in between returns at once. False means that 120 seconds passed first.
    bool waitCompletes(int n) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, std::chrono::seconds(120), [&] { return completes_ >= n + extra_.load(); });
    }
    // The next Complete starts another AsyncCall on `session` from inside the call-back.
    void startAgainIn(dep::IDeploymentSession2* session) { startAgain_ = session; }
    bool waitCallbacks(int n) { return waitCount(callbacks_, n); }
    // A kind other than "complete" arms the progress gate. Arming again before the gate is used
    // replaces the path, and an empty path disarms it.
    void setGate(const std::string& kind, const std::string& fifo) {
        std::lock_guard g(lock_);
        (kind == "complete" ? completeGate_ : progressGate_) = fifo;
    }

private:
    // Once: blocks until a byte arrives on the FIFO.
    void passGate(std::string& gate) {
        std::string fifo;
        {
            std::lock_guard g(lock_);
            // The swap empties the gate under the lock, so only one call-back takes it. The
            // blocking part below runs without the lock; otherwise other call-backs could not be
            // counted in the meantime.
            fifo.swap(gate);
        }
        if (fifo.empty()) return;
        emit("Gate closed");
        // Opening a FIFO for reading blocks until a writer opens it. The read then ends with a
        // byte, or with 0 if the writer closes without sending one; only an interrupted read is
        // tried again. If the open fails, the gate passes at once.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = 0;
        while (fd >= 0 && ::read(fd, &byte, 1) < 0 && errno == EINTR) {}
        if (fd >= 0) ::close(fd);
        emit("Gate passed");
    }

    // The counter changes under the lock that the waiters hold while testing it, so a wake-up
    // cannot slip in between a waiter's test and its sleep.
    void signal(int& counter) {
        {
            std::lock_guard g(lock_);
            ++counter;
        }
        cv_.notify_all();
    }
    bool waitCount(int& counter, int n) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, std::chrono::seconds(120), [&] { return counter >= n; });
    }
    std::atomic<bp::ULONG> refs_{1};
    std::mutex lock_;
    std::condition_variable cv_;
    int completes_ = 0;
    int callbacks_ = 0;
    std::atomic<dep::IDeploymentSession2*> startAgain_{nullptr};
    std::atomic<int> extra_{0};
    std::string completeGate_;
    std::string progressGate_;
};

// Keeps empty fields: "install:P:S::K,V" gives five parts, with an empty fourth. Empty text gives
// one empty part, so callers may read the first part without checking.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// "-": no array; "" an empty list is sent as no array too (as the client program does).
bp::SafeArray arrayOf(const std::string& text) {
    if (text == "-" || text.empty()) return bp::SafeArray();
    return bp::SafeArray(BW::Winsupport::toSafeArray(split(text, ',')));
}

// Reads the bytes unchanged. A file that cannot be opened gives empty text, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The number of words each step takes after its name (at least; a step may take more).
struct StepShape {
    const char* name;
    std::size_t arguments;
};
// The counts are minimums. Arguments beyond them are optional and reach the step as empty text
// when left out, such as the three lists of install.
constexpr StepShape kSteps[] = {
    {"some", 1},       {"immediate", 1},    {"usecallback", 1}, {"async", 0},       {"againincomplete", 0},
    {"wait", 0},       {"waitcallback", 0}, {"setup", 0},       {"expedite", 0},    {"release", 0},
    {"configure", 2},  {"txstart", 1},      {"txcommit", 1},    {"txrollback", 1},  {"install", 2},
    {"uninstall", 1},  {"hold", 0},         {"zepcommit", 1},   {"zeprollback", 1}, {"zepcreate", 2},
    {"zepexecute", 2}, {"gate", 2},         {"mutex", 0},       {"sessions", 1},    {"zepexecuteraw", 2},
    {"flood", 0},      {"repeat", 0},       {"zepsetaside", 1},
};

// A step that cannot run, before anything is started; empty when all can.
std::string checkSteps(const std::vector<std::string>& steps) {
    // Returns the first problem found. As main calls this before it starts COM, a mistake in the
    // last step keeps the first from running too.
    if (steps.empty()) return "no step given";
    for (const std::string& step : steps) {
        const auto parts = split(step, ':');
        const StepShape* shape = nullptr;
        for (const StepShape& candidate : kSteps)
            if (parts[0] == candidate.name) shape = &candidate;
        if (!shape)
            return parts[0].rfind('-', 0) == 0 ? "unknown option '" + parts[0] + "'" : "unknown step '" + step + "'";
        // The first part is the name, hence the minus one: "configure:a.ini" has two parts, so 1
        // argument is held against the 2 needed and the step is refused.
        if (parts.size() - 1 < shape->arguments)
            return "the step " + parts[0] + " needs " + std::to_string(shape->arguments) + " argument(s): " + step;
        // Compares addresses, not text, so only a repeat that is itself the last element is
        // refused. Without a step after it, the loop in main would have nothing to go round.
        if (parts[0] == "repeat" && &step == &steps.back()) return "the step repeat needs steps after it";
    }
    return {};
}

// This user's service mutex, made as the core program makes it; kept until the process ends.
bp::HANDLE takeServiceMutex() {
    BW::Winsupport::SecurityDescriptor descriptor(dep::kServiceMutexSddl);
    bp::SECURITY_ATTRIBUTES attributes;
    attributes.lpSecurityDescriptor = descriptor.descriptor();
    attributes.bInheritHandle = false;
    // The mutex is created without being owned. Its existence while the handle is open is what
    // counts: statusText looks for it by name and never waits on it.
    return bp::createMutex(&attributes, false, dep::serviceMutexName(::geteuid()).c_str());
}

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kDeployClientUsage);
    std::vector<std::string> steps(argv + 1, argv + argc);
    // Recognised only as the first word; later on, checkSteps refuses it as an unknown option. The
    // file is opened for appending, so several runs can share one log, and is closed on exec.
    if (!steps.empty() && steps[0] == "--out") {
        if (steps.size() < 2)
            return bw::tools::toolUsageError("bm-deployclient", "--out needs a file", kDeployClientUsage);
        g_out = std::fopen(steps[1].c_str(), "ae");
        if (!g_out) {
            std::perror(steps[1].c_str());
            return 1;
        }
        steps.erase(steps.begin(), steps.begin() + 2);
    }
    if (const std::string problem = checkSteps(steps); !problem.empty())
        return bw::tools::toolUsageError("bm-deployclient", problem, kDeployClientUsage);
    dep::registerDeploymentInterfaces();
    // In the multithreaded apartment call-backs are delivered on other threads, so they get
    // through while main is blocked in a wait step.
    com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    com::ComPtr<dep::IDeploymentSession2> session;
    const bp::HRESULT created = com::coCreateInstance(dep::CLSID_BWDeploymentService2, &session);
    emit("Create " + resultText(created));
    if (bp::failed(created)) return 1;
    if (auto peer = com::proxyPeerCredentials(session.get())) emit("Server pid " + std::to_string(peer->pid));

    // The service's connection may release its reference after main returns (the RPC threads
    // outlive it), so the call-back object is never destroyed.
    static Client* const clientObject = new Client;
    Client& client = *clientObject;
    // These count the calls the service accepted, not those tried. A refused call brings no
    // completion, and counting it would make the next wait run into its time limit.
    int completesExpected = 0;
    int callbacksExpected = 0;
    // Holds a reference to each additional session, so that they stay open until the end of the
    // run.
    std::vector<com::ComPtr<dep::IDeploymentSession2>> extraSessions;
    bp::HANDLE serviceMutex = nullptr;
    std::size_t repeatFrom = 0;  // the first step repeated, 0 while none is
    long long round = 0;
    for (std::size_t next = 0; next < steps.size(); ++next) {
        // Works on a copy, so the "#" stays in the stored step and is filled in anew each round.
        std::string step = steps[next];
        // Replaces every "#" once repeating has begun: in round 3, "txstart:#" becomes
        // "txstart:3". Before a repeat step the character is left alone. The digits put in contain
        // no "#", so the search ends.
        for (auto at = step.find('#'); repeatFrom != 0 && at != std::string::npos; at = step.find('#'))
            step.replace(at, 1, std::to_string(round));
        // Rewinds before the last step runs; the loop's own increment then lands on the first
        // repeated step. For mutex, repeat, async, wait, repeatFrom is 2. At index 3 next is set
        // to 1, wait still runs from the copy already taken, and the increment gives 2.
        if (repeatFrom != 0 && next + 1 == steps.size()) {
            next = repeatFrom - 1;
            ++round;
        }
        const std::vector<std::string> p = split(step, ':');
        const std::string& op = p[0];
        // Gives empty text for an argument that was left out, so optional ones need no check of
        // their own.
        auto arg = [&](std::size_t i) -> std::string { return i < p.size() ? p[i] : std::string(); };
        auto num = [&](std::size_t i) -> long long { return std::stoll(arg(i)); };
        // After release only these three steps can run, since they make no call on the session. A
        // wait still works then, because the counts live in the call-back object and in main.
        if (!session && op != "hold" && op != "wait" && op != "mutex") {
            emit("No session for " + op);
            return 1;
        }
        bp::HRESULT hr = bp::S_OK;
        unsigned rc = 0;
        int out = 0;
        if (op == "some" || op == "immediate") {
            hr = op == "some" ? session->SomeMethod(static_cast<int>(num(1)), &out)
                              : session->ImmediateCall(static_cast<int>(num(1)), &out);
            emit(op + " " + resultText(hr) + " " + std::to_string(out));
        } else if (op == "usecallback") {
            hr = session->UseCallback(static_cast<int>(num(1)), &client);
            if (bp::succeeded(hr)) ++callbacksExpected;
            emit("UseCallback " + resultText(hr));
        } else if (op == "async") {
            hr = session->AsyncCall(0, &client, &rc);
            if (bp::succeeded(hr) && rc == 0) ++completesExpected;
            emit("AsyncCall " + hex(hr) + " " + statusText(rc, serviceMutex != nullptr));
        } else if (op == "againincomplete") {
            client.startAgainIn(session.get());
            emit("Armed");
        } else if (op == "wait") {
            emit(client.waitCompletes(completesExpected) ? "Waited" : "Wait timed out");
        } else if (op == "waitcallback") {
            emit(client.waitCallbacks(callbacksExpected) ? "Waited" : "Wait timed out");
        } else if (op == "setup") {
            emit("MandatorySetup " + resultText(session->MandatorySetup()));
        } else if (op == "expedite") {
            emit("SetExpediteExit " + hex(session->SetExpediteExit()));
        } else if (op == "release") {
            session.reset();
            emit("Released");
        } else if (op == "configure") {
            // "self" becomes the SID of the effective user. "none" sends an empty JSON object, so
            // the service gets no target user at all; other text is passed on as the SID.
            const std::string sid = arg(2) == "self" ? bp::Sid::forUser(::geteuid()).toString() : arg(2);
            const std::string params = sid == "none" ? "{}" : "{\"targetUserSID\":\"" + sid + "\"}";
            hr = session->Configure(BW::Winsupport::toBSTR(readAll(arg(1))).get(), BW::Winsupport::toBSTR(params).get(),
                                    &rc);
            emit("Configure " + resultText(hr) + " " + statusText(rc, serviceMutex != nullptr));
        } else if (op == "zepcreate" || op == "zepexecute" || op == "zepexecuteraw") {
            const std::int64_t id = num(1);
            bp::Bstr text;
            if (op == "zepexecuteraw") {
                const std::string bytes = readAll(arg(2));
                std::u16string units;
                // Joins two bytes with the low one first: 0x41 0x00 gives 0x0041, the letter A.
                // The casts to unsigned char stop a byte such as 0x80 from being sign-extended
                // over the high half. An odd last byte is dropped.
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
                    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
                text = bp::Bstr::copyOf(units);
            } else {
                // Converting the file's text can be refused with invalid_argument, which ends the
                // run here with 1. The raw step builds its units without this conversion, so it
                // can send what would be refused here.
                try {
                    text = BW::Winsupport::toBSTR(readAll(arg(2)));
                } catch (const std::invalid_argument& e) {
                    emit(op + " refused: " + e.what());
                    return 1;
                }
            }
            // Preset to a value other than 0, so the call counts as accepted only if 0 was really
            // written to rc.
            rc = 99;
            hr = op == "zepcreate" ? session->ZEPCreate(id, text.get(), &client, &rc)
                                   : session->ZEPExecute(id, text.get(), &client, &rc);
            if (bp::succeeded(hr) && rc == 0) ++completesExpected;
            emit(op + " " + hex(hr) + " " + statusText(rc, serviceMutex != nullptr));
        } else if (op == "txstart" || op == "txcommit" || op == "txrollback" || op == "zepcommit" ||
                   op == "zeprollback" || op == "zepsetaside") {
            const std::int64_t id = num(1);
            // The enclosing test admits six names and each line matches one of them, so exactly
            // one call is made and the shared counting below applies to it.
            if (op == "txstart") hr = session->TransactionStartAsync(id, &client, &rc);
            if (op == "txcommit") hr = session->TransactionCommitAsync(id, &client, &rc);
            if (op == "txrollback") hr = session->TransactionRollbackAsync(id, &client, &rc);
            if (op == "zepcommit") hr = session->ZEPCommit(id, &client, &rc);
            if (op == "zeprollback") hr = session->ZEPRollback(id, &client, &rc);
            if (op == "zepsetaside") hr = session->ZEPSetAside(id, &client, &rc);
            if (bp::succeeded(hr) && rc == 0) ++completesExpected;
            emit(op + " " + hex(hr) + " " + statusText(rc, serviceMutex != nullptr));
        } else if (op == "install") {
            const bp::SafeArray hosts = arrayOf(arg(3)), vars = arrayOf(arg(4)), extras = arrayOf(arg(5));
            rc = 99;
            // "@sig.txt" sends the content of sig.txt; text without the leading @ is sent as it
            // stands.
            const std::string signature = arg(2).rfind('@', 0) == 0 ? readAll(arg(2).substr(1)) : arg(2);
            hr = session->InstallPackage(BW::Winsupport::toBSTR(arg(1)).get(), BW::Winsupport::toBSTR(signature).get(),
                                         hosts.get(), vars.get(), extras.get(), &client, &rc);
            if (bp::succeeded(hr) && rc == 0) ++completesExpected;
            emit("install " + hex(hr) + " " + statusText(rc, serviceMutex != nullptr));
        } else if (op == "uninstall") {
            const bp::SafeArray hosts = arrayOf(arg(2)), extras = arrayOf(arg(3));
            rc = 99;
            hr = session->UninstallPackage(BW::Winsupport::toBSTR(arg(1)).get(), hosts.get(), extras.get(), &client,
                                           &rc);
            if (bp::succeeded(hr) && rc == 0) ++completesExpected;
            emit("uninstall " + hex(hr) + " " + statusText(rc, serviceMutex != nullptr));
        } else if (op == "sessions") {
            for (long long i = 1; i <= num(1); ++i) {
                com::ComPtr<dep::IDeploymentSession2> more;
                hr = com::coCreateInstance(dep::CLSID_BWDeploymentService2, &more);
                emit("Session " + std::to_string(i) + " " + hex(hr));
                if (more) extraSessions.push_back(std::move(more));
            }
        } else if (op == "gate") {
            client.setGate(arg(1), arg(2));
            emit("Gate " + arg(1));
        } else if (op == "mutex") {
            // A second mutex step keeps the handle already held, so it can stand among repeated
            // steps without piling up handles.
            if (!serviceMutex) serviceMutex = takeServiceMutex();
            emit(serviceMutex ? "Mutex held" : "Mutex failed: the user's service mutex cannot be made");
            if (!serviceMutex) return 1;
        } else if (op == "hold") {
            emit("Holding");
            // pause returns after a handled signal, so it is called again to keep the session and
            // the mutex held.
            for (;;) ::pause();
        } else if (op == "repeat") {
            emit("Repeating");
            // Steps before this one are not run again. Rounds count from 1, and the first begins
            // with the step that follows.
            repeatFrom = next + 1;
            round = 1;
        } else if (op == "flood") {
            emit("Flooding");
            for (;;) {
                rc = 99;
                hr = session->AsyncCall(0, &client, &rc);
                // Refusals are expected here and stay unprinted. Accepted calls are not added to
                // the expected count, as this loop never gets to a wait step.
                if (bp::succeeded(hr) && rc == 0) emit("AsyncCall " + hex(hr) + " " + statusText(rc, true));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else {
            emit("Unknown step " + op);
            return 1;
        }
    }
    // All sessions are released before COM is shut down, as interface pointers must not be used
    // after that. The mutex is closed last, so it is held for as long as the sessions are.
    session.reset();
    extraSessions.clear();
    com::coUninitialize();
    if (serviceMutex) bp::closeHandle(serviceMutex);
    emit("Done");
    return 0;
}
