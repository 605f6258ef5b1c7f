#pragma once
// The sample host application of the stand-in: the host definitions document it serves at
// /hosts/download, and the installation that `bm-webstandin sample-host` lays out so that the
// programs' detection finds it (an executable with its version block, its class registration, its
// plug-ins folder and a settings folder per locale).
#include <filesystem>
#include <string>

namespace bw::webstandin {

struct SampleHostLayout {
    std::filesystem::path executable;
    std::filesystem::path pluginsFolder;
    std::string instanceId;  // the neutral instance id the page asks for ("host.instance_id")
    std::string familyId;    // "host.id"
};

// The definitions document (XML), one host family with one instance.
std::string sampleHostDefinitions();

// Where the installation goes in the environment of this process (BM_SYSTEM_ROOT, XDG_*).
SampleHostLayout sampleHostLayout();

// Lays the installation out (again): the executable and its version block, the class registration
// in the user's registry document, the plug-ins folder with the host's own plug-in, the settings
// folder. What is there already is kept.
SampleHostLayout installSampleHost();

}  // namespace bw::webstandin
