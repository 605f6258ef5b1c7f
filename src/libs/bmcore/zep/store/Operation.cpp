#include "bmcore/zep/store/Operation.h"

namespace bw::bm::zep {

void Emitter::emit(const Progress& progress) const {
    if (!listener_) throw std::bad_function_call();
    listener_(Event<Progress>{source_, progress});
}

}  // namespace bw::bm::zep
