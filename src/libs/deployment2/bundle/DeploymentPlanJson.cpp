#include "deployment2/bundle/DeploymentPlanJson.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "bmcore/zep/model/PackageTypes.h"
#include "deployment2/bundle/BundleJson.h"

namespace bw::bm::deployment2 {

namespace {

using PlanForJson = zep::DeploymentPlan;

nlohmann::json planSourceToJson(const PlanForJson::FileSource& source) {
    return std::visit(
        [](const auto& s) -> nlohmann::json {
            using S = std::decay_t<decltype(s)>;
            nlohmann::json out = nlohmann::json::object();
            if constexpr (std::is_same_v<S, PlanForJson::FilesystemSource>) {
                out["type"] = "filesystem";
                out["path"] = s.path.string();
            } else if constexpr (std::is_same_v<S, PlanForJson::ArchiveEntrySource>) {
                out["type"] = "archive";
                out["archive"] = s.archive ? s.archive->path.string() : std::string();
                out["pattern"] = s.pattern.text();
            } else {
                out["type"] = "remote";
                out["path"] = s.path.string();
                out["pattern"] = s.pattern.text();
            }
            return out;
        },
        source);
}

nlohmann::json planArgsToJson(const PlanForJson::Step& step) {
    return std::visit(
        [&step](const auto& op) -> nlohmann::json {
            using O = std::decay_t<decltype(op)>;
            nlohmann::json args = nlohmann::json::array();
            // A known size follows the hash's arguments: a reader that does not look for it
            // reads the step as before.
            if constexpr (std::is_same_v<O, PlanForJson::AddFile>) {
                args.push_back(planSourceToJson(op.source));
                args.push_back(op.permissions);
                args.push_back(op.hash);
                if (step.size) args.push_back(*step.size);
            } else if constexpr (std::is_same_v<O, PlanForJson::ModifyFile>) {
                args.push_back(planSourceToJson(op.source));
                args.push_back(op.permissions);
                args.push_back(op.previousPermissions);
                args.push_back(op.hash);
                args.push_back(op.previousHash);
                if (step.size) args.push_back(*step.size);
            } else if constexpr (std::is_same_v<O, PlanForJson::RemoveFile>) {
                args.push_back(op.permissions);
                args.push_back(op.hash);
            } else if constexpr (std::is_same_v<O, PlanForJson::AddDirectory> ||
                                 std::is_same_v<O, PlanForJson::ModifyDirectory>) {
                args.push_back(op.permissions);
            }
            return args;
        },
        step.operation);
}

}  // namespace

nlohmann::json writeDeploymentPlanJson(const zep::DeploymentPlan& plan) {
    nlohmann::json steps = nlohmann::json::object();
    for (const auto& [path, queue] : plan.steps) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& step : queue) {
            nlohmann::json item = nlohmann::json::object();
            item["args"] = planArgsToJson(step);  // first: an emptied kind throws here
            item["type"] = step.isFile() ? 1 : 0;
            item["action"] = static_cast<std::int32_t>(step.action());
            item["order"] = step.order;
            item["path"] = step.path.string();
            list.push_back(std::move(item));
        }
        steps[path.string()] = std::move(list);
    }
    return nlohmann::json{{"steps", std::move(steps)}};
}

std::string writeExecuteArguments(const zep::DeploymentPlan& plan) {
    return bundlejson::dumpCompact(nlohmann::json{{"aPlan", writeDeploymentPlanJson(plan)}});
}

}  // namespace bw::bm::deployment2

namespace bw::bm::zep {

namespace {

namespace bj = bw::bm::deployment2::bundlejson;

const nlohmann::json& planArgument(const nlohmann::json& args, std::size_t position, std::size_t needed) {
    if (args.size() < needed)
        throw std::runtime_error("Malformed deployment plan: a step needs " + std::to_string(needed) +
                                 " arguments, \"args\" holds " + std::to_string(args.size()));
    return args[position];
}

FilePermissions planPermissions(const nlohmann::json& value) { return value.get<FilePermissions>(); }

std::string planHash(const nlohmann::json& value) { return bj::string(value); }

std::optional<std::uint64_t> planSize(const nlohmann::json& args, std::size_t position) {
    if (args.size() <= position) return std::nullopt;
    const nlohmann::json& value = args[position];
    if (!value.is_number_unsigned())
        throw std::runtime_error("Malformed deployment plan: a file size is not a whole number of bytes.");
    return value.get<std::uint64_t>();
}

// Empty when (type, action) names no kind.
std::optional<DeploymentPlan::Operation> planOperation(ArchiveSourceTable& archives, std::int32_t type,
                                                       std::int32_t action, const nlohmann::json& args) {
    if (type == 1 && action == 1) {
        DeploymentPlan::AddFile op;
        op.source = readDataSource(archives, planArgument(args, 0, 3));
        op.permissions = planPermissions(args[1]);
        op.hash = planHash(args[2]);
        return op;
    }
    if (type == 1 && action == 2) {
        DeploymentPlan::ModifyFile op;
        op.source = readDataSource(archives, planArgument(args, 0, 5));
        op.permissions = planPermissions(args[1]);
        op.previousPermissions = planPermissions(args[2]);
        op.hash = planHash(args[3]);
        op.previousHash = planHash(args[4]);
        return op;
    }
    if (type == 1 && action == 0) {
        DeploymentPlan::RemoveFile op;
        op.permissions = planPermissions(planArgument(args, 0, 2));
        op.hash = planHash(args[1]);
        return op;
    }
    if (type == 0 && action == 1) return DeploymentPlan::AddDirectory{planPermissions(planArgument(args, 0, 1))};
    if (type == 0 && action == 2) return DeploymentPlan::ModifyDirectory{planPermissions(planArgument(args, 0, 1))};
    if (type == 0 && action == 0) return DeploymentPlan::RemoveDirectory{};
    return std::nullopt;
}

}  // namespace

DeploymentPlan::FileSource readDataSource(ArchiveSourceTable& archives, const nlohmann::json& source) {
    const std::string& type = bj::string(source.at("type"));
    if (type == "filesystem")
        return DeploymentPlan::FilesystemSource{std::filesystem::path(bj::string(source.at("path")))};
    if (type == "remote") {
        std::filesystem::path path(bj::string(source.at("path")));
        return DeploymentPlan::RemoteSource{std::move(path), PatternSingular(bj::string(source.at("pattern")))};
    }
    if (type == "archive") {
        std::filesystem::path archive(bj::string(source.at("archive")));
        const std::string& pattern = bj::string(source.at("pattern"));
        auto& shared = archives[archive];
        if (!shared) shared = std::make_shared<DeploymentPlan::ArchiveSource>(archive);
        return DeploymentPlan::ArchiveEntrySource{shared, PatternSingular(pattern)};
    }
    throw std::runtime_error("Unknown datasource type.");
}

DeploymentPlan readDeploymentPlan(const nlohmann::json& plan) {
    DeploymentPlan result;
    ArchiveSourceTable archives;
    const nlohmann::json& steps = bj::object(bj::member(plan, "steps"));
    for (const auto& [name, list] : steps.items()) {
        const std::filesystem::path destination(name);
        DeploymentPlan::StepQueue queue;
        for (const auto& element : bj::array(list)) {
            const std::int32_t type = bj::int32(bj::member(element, "type"));
            const std::int32_t action = bj::int32(bj::member(element, "action"));
            const nlohmann::json args = bj::array(bj::member(element, "args"));
            auto operation = planOperation(archives, type, action, args);
            if (!operation) continue;
            DeploymentPlan::Step step;
            step.operation = std::move(*operation);
            step.path = std::filesystem::path(bj::string(bj::member(element, "path")));
            // Where a step acts is its own path: it must be the destination it is listed under, so
            // that a check of the destinations covers every path the plan touches.
            if (step.path != destination)
                throw std::runtime_error("Malformed deployment plan: the step's path " + step.path.string() +
                                         " differs from its destination " + name);
            step.order = bj::int32(bj::member(element, "order"));
            if (type == 1 && action == 1) step.size = planSize(args, 3);
            if (type == 1 && action == 2) step.size = planSize(args, 5);
            queue.push_back(std::move(step));
        }
        result.steps.insert_or_assign(destination, std::move(queue));
    }
    return result;
}

}  // namespace bw::bm::zep
