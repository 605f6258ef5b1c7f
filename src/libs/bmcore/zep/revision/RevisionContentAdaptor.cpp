#include "bmcore/zep/revision/RevisionContentAdaptor.h"

namespace bw::bm::zep {
RevisionContentAdaptor::~RevisionContentAdaptor() = default;
}  // namespace bw::bm::zep
