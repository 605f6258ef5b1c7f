// The core program's memory for a revision whose file list is at the deployment service's pipe
// limit: a file list of many short entries, from the package service's answer to the bytes of the
// service call, as an install into a protected folder takes it. Prints one JSON line with the
// answer's size and the process's peak resident size.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "bmcore/zep/revision/PackageService.h"
#include "cli/ToolUsage.h"
#include "deployment2/bundle/DeploymentPlanJson.h"
#include "platform/Bstr.h"
#include "platform/com/Marshal.h"

namespace {

namespace zep = bw::bm::zep;

constexpr const char* kManifestMemoryUsage =
    "Usage: manifest_memory_bench\n"
    "Takes a generated revision answer whose file list is at the deployment service's limit through\n"
    "reading, planning and encoding for the service call; prints the answer's size and the peak\n"
    "resident size as one JSON line.\n";

// "VmRSS" (now) or "VmHWM" (the peak since the last reset) of this process, in MB.
double residentMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return -1;
}

// Starts the peak afresh from what the process holds now.
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

zep::InstallationEnvironment benchEnvironment() {
    zep::InstallationEnvironment environment;
    environment.variables["app"].value = "/opt/Brindle Bench/Plug-in";
    return environment;
}

// A revision answer of `count` files, written as text the way the package service sends it.
std::string revisionAnswer(std::size_t count) {
    zep::Manifest one;
    one.files[zep::PatternSingular("${app}/x")] = {{}, std::string(64, '0'), 4096};
    nlohmann::json document = nlohmann::json(one);
    const std::string entry = document.at("contents").begin().value().dump();
    document["contents"] = "@contents@";
    const std::string shell = document.dump();
    std::string contents = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) contents.push_back(',');
        std::string hashed = entry;
        const std::string hash = fmt::format("{:064x}", i * 2654435761u);
        hashed.replace(hashed.find(std::string(64, '0')), 64, hash);
        contents += fmt::format("\"${{app}}/f{:07}.bin\":", i) + hashed;
    }
    contents.push_back('}');
    std::string manifest = shell;
    manifest.replace(manifest.find("\"@contents@\""), 12, contents);
    return R"({"data":{"id":"r1","revision_format":"archive"},"manifest":)" + manifest + "}";
}

std::uint64_t planTextBytes(const zep::Manifest& manifest) {
    zep::DeploymentPlan plan;
    plan.addArchive(benchEnvironment(), manifest, "/var/tmp/bench/revision.tar.xz");
    plan.checkConflicts();
    return bw::bm::deployment2::writeExecuteArguments(plan).size();
}

}  // namespace

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kManifestMemoryUsage);
    // The most files whose plan the pipe carries, from the plan's growth per file.
    const std::uint64_t one = planTextBytes(zep::parseRevisionReadReply(revisionAnswer(1)).manifest);
    const std::uint64_t perFile = planTextBytes(zep::parseRevisionReadReply(revisionAnswer(2)).manifest) - one;
    const std::size_t count =
        1 + static_cast<std::size_t>((bw::bm::deployment2::maxExecuteArgumentsBytes - one) / perFile);

    std::string answer = revisionAnswer(count);
    answer.shrink_to_fit();
    const double answerMegabytes = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
    // What making the answer cost is not the install's.
    resetResidentPeak();
    const double before = residentMegabytes("VmRSS");

    // As the install goes: the answer is read and let go, the plan made, measured against the
    // pipe, written into the string that is sent and marshalled into the call.
    zep::RevisionReadReply reply = zep::parseRevisionReadReply(answer);
    std::string().swap(answer);
    std::cerr << "after reading: peak " << residentMegabytes("VmHWM") << " MB, now " << residentMegabytes("VmRSS")
              << " MB\n";
    zep::DeploymentPlan plan;
    plan.addArchive(benchEnvironment(), reply.manifest, "/var/tmp/bench/revision.tar.xz");
    plan.checkConflicts();
    std::cerr << "after planning: peak " << residentMegabytes("VmHWM") << " MB, now " << residentMegabytes("VmRSS")
              << " MB\n";
    const std::size_t units = bw::bm::deployment2::executeArgumentsUnits(plan);
    const bw::platform::Bstr text =
        bw::platform::Bstr::attach(bw::platform::sysAllocStringLen(nullptr, static_cast<bw::platform::UINT>(units)));
    bw::bm::deployment2::writeExecuteArgumentsUtf16(plan, text.get(), units);
    plan = zep::DeploymentPlan{};
    std::cerr << "after writing: peak " << residentMegabytes("VmHWM") << " MB, now " << residentMegabytes("VmRSS")
              << " MB\n";
    bw::platform::com::Writer call(nullptr);
    call.putInt64(1);
    call.putBstrAsUtf8(text.get());

    const double peak = residentMegabytes("VmHWM");
    std::cout << nlohmann::json{{"files", count},
                                {"manifest_mb", answerMegabytes},
                                {"sent_mb", static_cast<double>(call.bytes().size()) / (1024.0 * 1024.0)},
                                {"before_mb", before},
                                {"peak_rss_mb", peak}}
                     .dump()
              << "\n";
    return 0;
}
