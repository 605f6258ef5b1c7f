#pragma once
// The words of every deployment-service operation, on both ends of the object interface.
#include <cstdint>
#include <string>

namespace bw::bm::deployment2 {

// Travels as an unsigned 32-bit number; a number outside the list is carried unchanged.
enum class Status : std::uint32_t {
    OK = 0,
    ServiceUnavailable = 1,
    ServiceTimeout = 2,
    InvalidHostInstanceList = 3,
    ServiceBusy = 5,
    Error = 6,
    // A rollback of a transaction that the service had rolled back on its own already (its client
    // gone, or the service stopping): the rollback is done.
    RolledBackAlready = 8,
    // A rollback of a transaction whose rollback of its own the service could not finish: its
    // journal was damaged and set aside, nothing is left to undo, and the files it changed may be
    // neither as before nor as after (the text says where). Older clients take it as an error.
    RolledBackInPart = 9,
};

// "OK", "ServiceUnavailable", ...; "UNDEFINED Status" for any other number.
std::string toString(Status status);

// Reports relayed from the service carry 0.
enum class ReportKind : std::uint32_t { Progress = 0, Bundle = 1 };

struct DeployProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string text;
};

struct DeploymentCompletion {
    Status status = Status::OK;
    std::string text;
};

// The receiver of one asynchronous call: any number of progress reports, then the outcome.
class IClient {
public:
    virtual ~IClient() = default;
    virtual void reportProgress(ReportKind kind, const DeployProgress& progress) = 0;
    virtual void Complete(Status status, const std::string& text) = 0;
};

}  // namespace bw::bm::deployment2
