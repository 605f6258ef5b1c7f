#pragma once
// A small tree that the deployment tests change, and the plan that changes it: one file removed,
// one folder and one file added, one file replaced.
#include <filesystem>
#include <string>
#include <vector>

#include "bmcore/zep/deploy/DeploymentPlan.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshot.h"

namespace bw::test {

struct DeploymentTestTree {
    std::filesystem::path root;     // what the plan changes
    std::filesystem::path sources;  // where the new bytes come from

    // Made under `base` (a fresh folder when empty).
    static DeploymentTestTree make(std::filesystem::path base = {}) {
        if (base.empty()) base = makeTempDir("deploy");
        DeploymentTestTree tree{base / "tree", base / "sources"};
        std::filesystem::create_directories(tree.root / "sub");
        std::filesystem::create_directories(tree.sources);
        writeFile(tree.root / "keep.txt", "kept as it is");
        writeFile(tree.root / "gone.txt", "removed by the plan");
        writeFile(tree.root / "sub" / "mod.txt", "old bytes");
        writeFile(tree.sources / "a.txt", "new file\n\x01\x02");
        writeFile(tree.sources / "mod.txt", "new bytes, longer than before");
        return tree;
    }

    bw::bm::zep::DeploymentPlan plan() const {
        using Plan = bw::bm::zep::DeploymentPlan;
        Plan plan;
        plan.addStep(Plan::Step{root / "gone.txt", Plan::RemoveFile{}, 0});
        plan.addStep(Plan::Step{root / "newdir", Plan::AddDirectory{}, 0});
        plan.addStep(
            Plan::Step{root / "newdir" / "a.txt", Plan::AddFile{Plan::FilesystemSource{sources / "a.txt"}, {}, ""}, 0});
        plan.addStep(Plan::Step{root / "sub" / "mod.txt",
                                Plan::ModifyFile{Plan::FilesystemSource{sources / "mod.txt"}, {}, {}, "", ""}, 0});
        return plan;
    }

    // The paths execute reports for plan(), in order.
    std::vector<std::filesystem::path> planResult() const {
        return {root / "gone.txt", root / "newdir", root / "newdir" / "a.txt", root / "sub" / "mod.txt"};
    }

    // The tree once plan() is executed and committed.
    Tree deployed() const {
        return Tree{{"keep.txt", "f:kept as it is"},
                    {"newdir", "d"},
                    {"newdir/a.txt", "f:new file\n\x01\x02"},
                    {"sub", "d"},
                    {"sub/mod.txt", "f:new bytes, longer than before"}};
    }
};

}  // namespace bw::test
