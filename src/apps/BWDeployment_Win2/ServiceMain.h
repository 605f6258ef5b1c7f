#pragma once
// The program's entry and its two run modes: service (started by the service manager) and
// console (started on demand by a client's activation, or by hand).
#include <sys/types.h>

#include <string>

#include "ModuleObject.h"
#include "platform/ServiceManager.h"

namespace bw::bm::deployment_service {

inline constexpr const char* kServiceName = "Brindle Works Deployment Service";
inline constexpr const char* kServiceSddl = "O:SYG:SYD:(A;;0x3;;;IU)(A;;0x3;;;SY)(A;;0x3;;;LS)";

// The parent of `pid`, 0 when it cannot be found.
pid_t getParentProcessId(pid_t pid);
// The executable file name of process `pid`; "*ERROR*" when there is no such process.
std::string processFileName(pid_t pid);
// True when the parent's file name contains "services.exe" (case-sensitive), when the parent is
// systemd, or when systemd passed this process its socket.
bool isStartedByServiceManager();

class ServiceObject final : public ModuleObject {
public:
    ServiceObject() = default;
    ~ServiceObject() override = default;
    void setHandle(bw::platform::SERVICE_STATUS_HANDLE handle) noexcept { handle_ = handle; }
    void reportStatus(DWORD state, DWORD win32ExitCode, DWORD waitHintMs, DWORD serviceExitCode) override;

private:
    bw::platform::SERVICE_STATUS_HANDLE handle_ = nullptr;
    bw::platform::SERVICE_STATUS status_{bw::platform::SERVICE_WIN32_OWN_PROCESS,
                                         bw::platform::SERVICE_START_PENDING,
                                         bw::platform::SERVICE_ACCEPT_STOP | bw::platform::SERVICE_ACCEPT_SHUTDOWN |
                                             bw::platform::SERVICE_ACCEPT_PRESHUTDOWN,
                                         0,
                                         0,
                                         0,
                                         0};
};

// The descriptor text of service mode's security; the program keeps kServiceSddl, a test build may
// set another one.
void setServiceSecurity(std::string sddl);

DWORD serviceControlHandler(DWORD control, DWORD eventType, void* eventData, void* context);
int runService();
int runConsole();
// Chooses the mode and runs it; the process's exit code.
int deploymentMain();

}  // namespace bw::bm::deployment_service
