/*
 * Turns host-application records into text, so that a test compares one string and a mismatch
 * shows every field at once. The overload for a set calls the one for a single record and ends
 * each record with a newline.
 */
#pragma once
// One line per host-application record with every field, so that tables can state whole records.
#include <sstream>
#include <string>

#include "detector/HostAppInstance.h"

namespace bw::test::detector {

// An absent optional prints as "-". The executable path goes through string(), because streaming a
// filesystem path would put quotes around it.
inline std::string describe(const bw::bm::entities::HostAppInstance& i) {
    std::ostringstream out;
    auto opt = [&](const auto& o) -> std::string {
        if (!o) return "-";
        std::ostringstream s;
        s << *o;
        return s.str();
    };
    const auto [low, high] = i.hostVersionRange();
    out << i.instanceId() << " neutral=" << i.neutralInstanceId() << " family=" << i.familyId() << "/" << i.familyName()
        << " name=" << i.instanceName() << " short=" << opt(i.instanceShortName()) << " enabled=" << i.isEnabled()
        << " plugins=" << opt(i.pluginPath())
        << " exe=" << (i.mainExecutablePath() ? i.mainExecutablePath()->string() : "-")
        << " app=" << opt(i.appIdentifier()) << " versions=" << (low ? low->toString() : "-") << ".."
        << (high ? high->toString() : "-") << " arch=" << opt(i.architecture())
        << " settings=" << opt(i.settingsPathTemplate()) << " resources=" << opt(i.resourcesPathTemplate())
        << " locales=";
    // The comma follows each item, so a list holding only de_DE prints "de_DE," and an empty list
    // prints nothing.
    for (const auto& l : i.foundLocales()) out << l << ",";
    out << " selected=" << opt(i.selectedLocale()) << " sort=" << i.sortOrder() << " paths=";
    for (const auto& [name, value] : i.paths()) out << name << ":" << value << ",";
    return out.str();
}

// Records keep the order of set.instances(), so the same records in another order give another
// text. An empty set gives an empty string.
inline std::string describe(const bw::bm::entities::HostAppInstanceSet& set) {
    std::string out;
    for (const auto& i : set.instances()) out += describe(*i) + "\n";
    return out;
}

}  // namespace bw::test::detector
