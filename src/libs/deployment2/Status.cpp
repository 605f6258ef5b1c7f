/*
 * Maps each listed status to its enumerator's name through a switch with no default case.
 */
#include "deployment2/Status.h"

namespace bw::bm::deployment2 {

std::string toString(Status status) {
    switch (status) {
        case Status::OK: return "OK";
        case Status::ServiceUnavailable: return "ServiceUnavailable";
        case Status::ServiceTimeout: return "ServiceTimeout";
        case Status::InvalidHostInstanceList: return "InvalidHostInstanceList";
        case Status::ServiceBusy: return "ServiceBusy";
        case Status::RolledBackAlready: return "RolledBackAlready";
        case Status::RolledBackInPart: return "RolledBackInPart";
        case Status::Error: return "Error";
    }
    // A Status can hold a number without an enumerator, such as 4 or 7, which ends here.
    return "UNDEFINED Status";
}

}  // namespace bw::bm::deployment2
