#pragma once
// How the session writes lists, maps and signatures into its log records.
#include <map>
#include <string>
#include <vector>

namespace bw::bm::deployment_service {

// { "a", "b" }; an empty list "{  }".
std::string listForm(const std::vector<std::string>& list);
// "{\n\tkey: \"value\"\n}"; an empty map "{\n}".
std::string mapForm(const std::map<std::string, std::string>& map);
// Keeps at most two bytes at each end (none of a text up to 8 bytes); the rest become '*'.
std::string maskSignature(const std::string& text);

}  // namespace bw::bm::deployment_service
