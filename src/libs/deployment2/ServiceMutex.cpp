/*
 * Joins a fixed prefix with the uid in decimal, without padding.
 */
#include "deployment2/ServiceMutex.h"

namespace bw::bm::deployment2 {

std::string serviceMutexName(uid_t uid) {
    return "Global\\com.brindleworks.deployment.servicemutex." + std::to_string(uid);
}

}  // namespace bw::bm::deployment2
