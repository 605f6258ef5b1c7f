/*
 * Runs the deployment program as a service or on a console and turns outside stop requests into an
 * exit of the module object. deploymentMain registers the interfaces and the life sink, then
 * chooses the mode from the parent process and the environment. The service mode goes through the
 * dispatcher to serviceMain, which runs a ServiceObject; the console mode runs an AppObject
 * directly. The control handlers ask for the end through requestExit, and the server loop carries
 * it out. In both modes the module object is gone before COM is uninitialised.
 */
#include "ServiceMain.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "Liveness.h"
#include "common/FileIo.h"
#include "common/StillWorking.h"
#include "deployment2/Interfaces.h"
#include "platform/ConsoleControl.h"
#include "platform/Win32Error.h"
#include "platform/com/Com.h"
#include "winsupport/SecurityDescriptor.h"

namespace bw::bm::deployment_service {

namespace bp = bw::platform;
namespace com = bw::platform::com;

namespace {

std::atomic<DWORD> g_checkPoint{1};
std::string g_serviceSddl = kServiceSddl;

constexpr DWORD kErrorServiceSpecific = 1066;
constexpr DWORD kErrorCallNotImplemented = 120;

void serviceMain(DWORD, char**) {
    if (bp::failed(com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED))) return;
    // Declared outside the try so that the catch below can still report through it.
    std::unique_ptr<ServiceObject> service;
    try {
        service = std::make_unique<ServiceObject>();
        bp::SERVICE_STATUS_HANDLE handle =
            bp::registerServiceCtrlHandlerEx(kServiceName, serviceControlHandler, service.get());
        if (!handle) throw std::runtime_error("Failed to register service control handler");
        // Must come before run: reportStatus sends nothing while the handle is null, so the
        // start-pending and running reports would be lost.
        service->setHandle(handle);
        const WatchdogPings pings;
        service->run();
    } catch (const std::exception& e) {
        // The manager must not take this end for a clean stop.
        utils::writeLine(STDERR_FILENO, std::string("ERROR: ") + e.what());
        // The service-specific code 1 counts because the Win32 code is kErrorServiceSpecific. When
        // the constructor itself threw there is no object, and the error line is the one trace.
        if (service) service->reportStatus(bp::SERVICE_STOPPED, kErrorServiceSpecific, 0, 1);
    }
    service.reset();
    com::coUninitialize();
}

int consoleControlHandler(DWORD) {
    if (ModuleObject* module = ModuleObject::instance()) module->requestExit();
    return 1;
}

// Reads /proc/<pid>/stat: the parent is the field after the parenthesised name.
pid_t parentFromStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The name may itself contain parentheses and spaces, so the last ')' is the one that ends it:
    // "42 (a) b) S 1" leaves " S 1", state S and parent 1. Zero stands for a process that is gone
    // or a text that does not parse.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (!(rest >> state >> ppid)) return 0;
    return static_cast<pid_t>(ppid);
}

}  // namespace

pid_t getParentProcessId(pid_t pid) { return parentFromStat(pid); }

std::string processFileName(pid_t pid) {
    if (pid <= 0) return "*ERROR*";
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        // Linux adds this to the exe link once the running file was removed or replaced. Without
        // the cut, a parent shown as "systemd (deleted)" after an upgrade would not match
        // "systemd".
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        return name;
    }
    // The exe link of another user's process may be unreadable; comm can still be read then, but
    // the kernel cuts it to 15 characters.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return "*ERROR*";
    return name;
}

bool isStartedByServiceManager() {
    const pid_t parent = getParentProcessId(::getpid());
    const std::string name = parent ? processFileName(parent) : "*ERROR*";
    if (name.find("services.exe") != std::string::npos) return true;
    if (name == "systemd") return true;
    // The variables are inherited by child processes, so LISTEN_PID has to name this very process
    // before they count as a sign of a service start.
    const char* listenPid = std::getenv("LISTEN_PID");
    return std::getenv("NOTIFY_SOCKET") && listenPid && std::atol(listenPid) == static_cast<long>(::getpid());
}

void ServiceObject::reportStatus(DWORD state, DWORD win32ExitCode, DWORD waitHintMs, DWORD serviceExitCode) {
    status_.dwCurrentState = state;
    status_.dwWin32ExitCode = win32ExitCode;
    status_.dwWaitHint = waitHintMs;
    status_.dwServiceSpecificExitCode = serviceExitCode;
    // No stop is accepted while a start or stop is pending; in the other states the three stop
    // controls are.
    status_.dwControlsAccepted =
        (state == bp::SERVICE_START_PENDING || state == bp::SERVICE_STOP_PENDING)
            ? 0
            : bp::SERVICE_ACCEPT_STOP | bp::SERVICE_ACCEPT_SHUTDOWN | bp::SERVICE_ACCEPT_PRESHUTDOWN;
    // Pending reports carry a rising number as a sign of progress, settled states carry 0. A plain
    // run sends 1 for the start, 0 once running, 2 for the stop and 0 at its end.
    status_.dwCheckPoint = (state == bp::SERVICE_RUNNING || state == bp::SERVICE_STOPPED) ? 0 : g_checkPoint++;
    if (handle_) bp::setServiceStatus(handle_, &status_);
}

DWORD serviceControlHandler(DWORD control, DWORD, void*, void* context) {
    auto* service = static_cast<ServiceObject*>(context);
    if (!service) return kErrorCallNotImplemented;
    switch (control) {
        case bp::SERVICE_CONTROL_STOP:
        case bp::SERVICE_CONTROL_SHUTDOWN:
            // The pending report goes out before the request: once asked, the server loop may
            // report SERVICE_STOPPED from its own thread, and a pending state sent after that
            // would replace it.
            service->reportStatus(bp::SERVICE_STOP_PENDING, 0, 3000, 0);
            if (ModuleObject* module = ModuleObject::instance()) module->requestExit();
            return 0;
        // Acknowledged without any action; a pre-shutdown notice does not begin the stop.
        case bp::SERVICE_CONTROL_INTERROGATE:
        case bp::SERVICE_CONTROL_PRESHUTDOWN: return 0;
        default: return kErrorCallNotImplemented;
    }
}

// runService reads the text once at its start, so a later call changes nothing for the running
// service.
void setServiceSecurity(std::string sddl) { g_serviceSddl = std::move(sddl); }

int runService() {
    if (bp::failed(com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED))) return 1;
    int result = 0;
    try {
        const BW::Winsupport::SecurityDescriptor selfRelative(g_serviceSddl);
        const BW::Winsupport::SecurityDescriptor absolute =
            BW::Winsupport::makeAbsoluteSecurityDescriptor(selfRelative);
        // The access rules apply to the whole process and must stand before the dispatcher leads
        // to run, which registers the class object that clients call.
        if (bp::failed(com::coInitializeSecurity(absolute.descriptor(), -1, nullptr, nullptr,
                                                 com::RPC_C_AUTHN_LEVEL_PKT_PRIVACY, com::RPC_C_IMP_LEVEL_IDENTIFY,
                                                 nullptr, 0x3040, nullptr))) {
            result = 1;
        } else {
            const bp::SERVICE_TABLE_ENTRY table[] = {{kServiceName, serviceMain}, {nullptr, nullptr}};
            if (!bp::startServiceCtrlDispatcher(table)) result = 1;
        }
    } catch (const std::exception& e) {
        // A descriptor that cannot be made ends the program; nobody else would say why.
        utils::writeLine(STDERR_FILENO, std::string("ERROR: ") + e.what());
        result = 1;
    }
    com::coUninitialize();
    return result;
}

int runConsole() {
    com::coInitializeEx(nullptr, com::COINIT_MULTITHREADED);
    int result = 0;
    {
        // The block ends the module object's life before COM is uninitialised below.
        AppObject app;
        bp::setConsoleCtrlHandler(consoleControlHandler, 1);
        try {
            result = app.run();
        } catch (const std::exception& e) {
            utils::writeLine(STDERR_FILENO, std::string("ERROR: ") + e.what());
            result = 1;
        } catch (...) {
            utils::writeLine(STDERR_FILENO, "ERROR (Unknown)");
            result = 1;
        }
    }
    com::coUninitialize();
    return result;
}

int deploymentMain() {
    deployment2::registerDeploymentInterfaces();
    // Long steps that report nothing to the client (copying and checking a package, a commit or
    // rollback walk, a flush to disk) show life through the sink, as a service and on demand alike.
    utils::setLifeSink(&workerShowsLife);
    try {
        // The run modes catch their own std::exceptions once COM is up, so the handler below
        // mainly serves what is thrown while the mode is being chosen.
        return isStartedByServiceManager() ? runService() : runConsole();
    } catch (const std::exception& e) {
        utils::writeLine(STDERR_FILENO, std::string("ERROR: ") + e.what());
        return 1;
    }
}

}  // namespace bw::bm::deployment_service
