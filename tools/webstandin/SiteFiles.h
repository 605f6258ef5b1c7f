#pragma once
// The web application's files, carried inside the stand-in (made at build time from site/).
#include <cstddef>
#include <string>

namespace bw::webstandin {

struct SiteFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// The file of that name ("index.html", "app.js", ...), or null.
const SiteFile* findSiteFile(const std::string& name);

}  // namespace bw::webstandin
