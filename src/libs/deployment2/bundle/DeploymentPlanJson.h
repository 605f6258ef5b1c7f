#pragma once
// The deployment plan as the core program sends it to the service with a bundle's execute call, and
// the service's reader of it. Paths travel as UTF-8 text; archive sources named by the same archive
// path are one shared object again after reading.
#include <cstddef>
#include <cstdint>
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
// {"aPlan": plan}, compact, keys in byte order, non-ASCII as raw UTF-8. Written step by step: the
// text is the only copy of the plan it makes.
std::string writeExecuteArguments(const zep::DeploymentPlan& plan);

// The most the execute call's text may take on the service's pipe, where it travels as UTF-8: the
// object RPC's frame cap less room for the call's other parts, a round figure to be told.
inline constexpr std::uint64_t maxExecuteArgumentsBytes = 15u * 1024 * 1024;
// The limit executeArgumentsUnits holds plans to: maxExecuteArgumentsBytes, unless a test set a
// smaller one (0 puts it back), so that plans at the limit stay small enough to install in a test.
std::uint64_t executeArgumentsLimit() noexcept;
void setExecuteArgumentsLimitForTests(std::uint64_t bytes) noexcept;
// The UTF-16 code units of writeExecuteArguments's text, counted without holding it. A plan whose
// text is past executeArgumentsLimit() is std::runtime_error "This revision's file list is too
// large to install (N MB after encoding; at most M MB).", N rounded up; the text's own errors as
// writeExecuteArguments.
std::size_t executeArgumentsUnits(const zep::DeploymentPlan& plan);
// Writes that text as UTF-16 into `out`, which holds exactly `units` (executeArgumentsUnits).
void writeExecuteArgumentsUtf16(const zep::DeploymentPlan& plan, char16_t* out, std::size_t units);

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
