#pragma once
// The deployment plan as the core program sends it to the service with a bundle's execute call, and
// the service's reader of it. Paths travel as UTF-8 text; archive sources named by the same archive
// path are one shared object again after reading.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/deploy/DeploymentPlan.h"

namespace bw::bm::deployment2 {

// {"steps": {destination: [step, ...]}}; each step {"action", "args", "order", "path", "type"}.
// Throws std::bad_variant_access for a step whose kind holds no value and the JSON library's error
// for a path that is not valid UTF-8 when the text is written.
nlohmann::json writeDeploymentPlanJson(const zep::DeploymentPlan& plan);
// {"aPlan": plan}, compact, keys in byte order, non-ASCII as raw UTF-8.
std::string writeExecuteArguments(const zep::DeploymentPlan& plan);

}  // namespace bw::bm::deployment2

namespace bw::bm::zep {

// The archive sources met so far while one plan is read, by archive path.
using ArchiveSourceTable = std::map<std::filesystem::path, std::shared_ptr<DeploymentPlan::ArchiveSource>>;

// The plan without a pre-access callback. Every malformed part (absent member, wrong type, number
// out of range, "args" shorter than its kind needs, a step whose "path" is not its destination, an
// unknown data source type, a pattern with an expression, a bad permissions object) raises an
// error and nothing of the plan is kept. A step of a (type, action) pair that names no kind is
// passed over.
DeploymentPlan readDeploymentPlan(const nlohmann::json& plan);

// One data source of a file add or replace; archive sources of one path share one object through
// `archives`. std::runtime_error "Unknown datasource type." for a "type" other than "filesystem",
// "archive" or "remote".
DeploymentPlan::FileSource readDataSource(ArchiveSourceTable& archives, const nlohmann::json& source);

}  // namespace bw::bm::zep
