#pragma once
// The mount table moved below the journal (bmcore/sysinfo); the package code keeps its name for it.
#include "bmcore/sysinfo/StorageInfo.h"

namespace bw::bm::zep {

using StorageInfo = bw::bm::sysinfo::StorageInfo;

}  // namespace bw::bm::zep
