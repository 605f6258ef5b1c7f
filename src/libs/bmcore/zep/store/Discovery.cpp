/*
 * Turns a map of destination patterns and their sources into the list of files found on disk, each
 * under its own destination. discoverFiles first collects the paths that other installed instances
 * own, then resolves each source to a path or a folder walk and passes what it finds to
 * recordDiscoveredFile. That step filters by file name, drops repeats, counts files of other
 * owners apart and numbers clashing destinations. DiscoveryState carries the owners, the paths
 * already taken and the growing result from one file to the next, so the order in which patterns
 * are handled decides which file keeps a name.
 */
#include "bmcore/zep/store/Discovery.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "bmcore/logging/Log.h"
#include "bmcore/zep/model/InstallationEnvironment.h"
#include "bmcore/zep/model/PatternExpansion.h"
#include "bmcore/zep/model/PatternNumbering.h"
#include "bmcore/zep/model/Varparse.h"
#include "bmcore/zep/store/PackageStore.h"
#include "common/Utf8.h"

namespace bw::bm::zep {
namespace {

namespace fs = std::filesystem;

// Reserved names are ASCII; folding other bytes through the locale would mangle UTF-8 names.
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds only `text`; `upper` must already be in capitals or nothing with a letter in it will
// match.
bool equalsUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (upperAscii(text[i]) != upper[i]) return false;
    }
    return true;
}

bool startsWithUpper(std::string_view text, std::string_view upper) {
    return text.size() >= upper.size() && equalsUpper(text.substr(0, upper.size()), upper);
}

bool isReservedDeviceName(std::string_view name) {
    static constexpr std::array<std::string_view, 3> plain{"CON", "PRN", "NUL"};
    for (const auto reserved : plain) {
        if (equalsUpper(name, reserved)) return true;
    }
    // The size check keeps name[3] in range and limits the match to one digit: "com1" is reserved,
    // "COM0" and "COM10" are not.
    if (name.size() == 4 && (startsWithUpper(name, "COM") || startsWithUpper(name, "LPT")))
        return name[3] >= '1' && name[3] <= '9';
    return false;
}

// Empty when the pattern starts with plain text or has no tokens. recordDiscoveredFile uses the
// result to tell apart finds of one file under different variables.
std::string leadingVariable(const PatternValue& pattern) {
    const auto& tokens = pattern.tokens();
    if (!tokens.empty() && tokens.front().type == Varparse::TokenType::Variable) return tokens.front().text;
    return {};
}

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

// Judges the name alone and never touches the disk. "a.txt" gives both systems, "a:b.txt" and
// "nul" give osx only, and ".DS_Store", "._a.txt" or a name with a line break gives the empty set.
OSCompatibilityFlags PackageStore::fileNameCompatibility(const fs::path& path) {
    // The last element, read off the text: discovery asks this of every file it finds.
    const std::string& text = path.native();
    const auto slash = text.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
    const OSCompatibilityFlags none;
    if (startsWithUpper(name, ".DS_STORE") || name.substr(0, 2) == "._") return none;
    if (name.find_first_of("\n\r") != std::string::npos) return none;
    if (name == "." || name == "..") return none;
    if (name.find_first_of("<>:\"|?*") != std::string::npos || isReservedDeviceName(name)) return OSCompatibility::osx;
    return OSCompatibility::windows | OSCompatibility::osx;
}

// Looks at the constraint names by prefix and ignores their values. Naming one platform narrows
// the result to it; naming both, or neither, gives both.
OSCompatibilityFlags PackageStore::compatibilityFromConstraints(const Constraints& constraints) {
    OSCompatibilityFlags flags;
    for (const auto& [name, value] : constraints) {
        if (name.rfind("platform.windows", 0) == 0) {
            flags |= OSCompatibility::windows;
        } else if (name.rfind("platform.osx", 0) == 0) {
            flags |= OSCompatibility::osx;
        }
    }
    return flags.empty() ? OSCompatibility::windows | OSCompatibility::osx : flags;
}

std::optional<PatternMap> makePatternMap(
    const std::vector<std::pair<PatternValue, std::set<PatternValue, PatternLess>>>& entries) {
    PatternMap map;
    for (const auto& [destination, sources] : entries) {
        // The first entry of a destination wins. A later one is skipped before the checks below,
        // so it can neither add sources nor make the whole map fail.
        if (map.count(destination) != 0) continue;
        // Without a trailing expression the destination stands for one file, so it cannot take two
        // sources.
        if (!destination.trailingExpression() && sources.size() > 1) return std::nullopt;
        for (const auto& source : sources) {
            // Source and destination must end in the same expression, because discoverFiles
            // expands the source's expression and appends the relative paths it finds to the
            // destination's folder part.
            if (!sameTrailingExpression(source, destination)) return std::nullopt;
        }
        map.emplace(destination, sources);
    }
    return map;
}

// Collapses runs of slashes, so "/a//b/c" and "/a/b/c" share the key "/a/b/c". It works on text
// only: "..", links and letter case stay as they are. Owners and taken paths must both be keyed
// this way, or their lookups would miss.
std::string pathKey(const fs::path& path) {
    const std::string& text = path.native();
    std::string key;
    key.reserve(text.size());
    for (const char c : text) {
        if (c == '/' && !key.empty() && key.back() == '/') continue;
        key.push_back(c);
    }
    return key;
}

// Turns the path sets per instance into one lookup from path to owner, so that each discovered
// file costs a single search.
DiscoveryState::DiscoveryState(FileDiscoveryResult& r, const DiscoveryOptions& o, const ForeignFiles& foreign)
        : result(r), options(o) {
    // Ids ascend, so the first entry of a path is its lowest owner.
    for (const auto& [id, paths] : foreign) {
        for (const auto& path : paths) owners.emplace(pathKey(path), id);
    }
}

ForeignFiles PackageStore::collectForeignFiles(const DiscoveryOptions& options, const PackageStore& store) {
    ForeignFiles foreign;
    // With no foreign paths collected, every file found is treated as free to take.
    if (options.skipOwnerLookup) return foreign;
    // A shared lock lets other readers of the installed instances go on. The paths are returned by
    // value, so the lock is released before discovery starts on the disk.
    std::shared_lock lock(store.installedMutex_);
    for (const auto& [id, instance] : store.installed_) {
        // The instance being worked on must not count as foreign, or its own files would be left
        // out of the result.
        if (id == options.instanceId) continue;
        foreign.emplace(id, resolveAllFilePatterns(instance));
    }
    return foreign;
}

void PackageStore::recordDiscoveredFile(DiscoveryState& state, PatternSingular destination, fs::path source,
                                        EnumFlags<DiscoveryFlags> flags) {
    // A name must suit every system asked for. A file rejected here is not counted at all.
    if (!fileNameCompatibility(source).hasAll(state.options.compatibility)) return;
    // The variable and the key are read now because `destination` and `source` are moved from
    // further down.
    std::string lead = leadingVariable(destination);
    std::string key = pathKey(source);
    // Only finds from a folder walk are dropped as repeats; a file named outright is recorded even
    // when its path was taken before. The leading variable is part of the test, so two overlapping
    // walks under one variable record a file once, while walks under two variables record it under
    // each.
    if (flags.has(DiscoveryFlags::FromExpression)) {
        if (const auto seen = state.taken.find(key); seen != state.taken.end() && seen->second.count(lead) != 0) {
            LOG(trace) << "[zep] Skipping duplicate pattern for file discovery, " << destination.text() << ", "
                       << source.string();
            return;
        }
    }
    auto& result = state.result;
    // Counted before the owner check, so fileCount includes foreign files although they never
    // enter `files`.
    ++result.fileCount;
    if (const auto owner = state.owners.find(key); owner != state.owners.end()) {
        ++result.foreignOwners[owner->second];
        return;
    }
    state.taken[std::move(key)].insert(std::move(lead));
    // One search both tells whether the destination is free and gives the hint for inserting.
    // `destination` is moved only on the path that returns, so the clash handling below can still
    // read it.
    if (const auto at = result.files.lower_bound(destination);
        at == result.files.end() || PatternLess()(destination, at->first)) {
        result.files.emplace_hint(at, std::move(destination), PatternDstSrcEntry{std::move(source), flags});
        return;
    }
    // Another file already holds this destination. That file keeps its name, and the newcomer
    // takes the first free numbered variant and is flagged as Numbered.
    const auto numbered = firstFreeNumberedPattern(
        destination, [&result](const PatternSingular& candidate) { return result.files.count(candidate) != 0; });
    if (!numbered) throw std::runtime_error("Duplicate path exceeded rewrite retry count, " + destination.text());
    result.files.emplace(std::move(*numbered), PatternDstSrcEntry{std::move(source), flags | DiscoveryFlags::Numbered});
}

FileDiscoveryResult PackageStore::discoverFiles(const PatternMap& patterns, const InstallationEnvironment& environment,
                                                const DiscoveryOptions& options, BeforeAccess beforeAccess) const {
    FileDiscoveryResult result;
    if (patterns.empty()) return result;

    // Singular destinations first, so that a file named outright keeps its name against one found by
    // walking a folder.
    std::vector<const PatternMap::value_type*> order;
    // The pointers refer to entries of `patterns`, which is not changed during the call. Within
    // each of the two passes the map's own order is kept.
    order.reserve(patterns.size());
    for (const auto& entry : patterns) {
        if (entry.first.isSingular()) order.push_back(&entry);
    }
    for (const auto& entry : patterns) {
        if (!entry.first.isSingular()) order.push_back(&entry);
    }

    const ForeignFiles foreign = collectForeignFiles(options, *this);
    DiscoveryState state(result, options, foreign);

    for (const auto* entry : order) {
        const PatternValue& destination = entry->first;
        for (const PatternValue& listed : entry->second) {
            // A named file pattern of the environment stands for the source it names.
            const PatternValue* source = &listed;
            // The replacement is made once; the pattern it leads to is not looked up again.
            if (const auto singular = listed.asSingular()) {
                if (const auto named = environment.file_patterns.find(*singular);
                    named != environment.file_patterns.end())
                    source = &named->second;
            }

            std::string sourceText;
            std::optional<std::string> expression;
            const auto& tokens = source->tokens();
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const auto& token = tokens[i];
                switch (token.type) {
                    case Varparse::TokenType::Variable: {
                        const auto found = environment.variables.find(token.text);
                        // An unknown variable in a source ends the whole discovery, since no path
                        // can be formed without it.
                        if (found == environment.variables.end()) throw std::out_of_range("invalid map<K, T> key");
                        sourceText += found->second.value;
                        break;
                    }
                    case Varparse::TokenType::Text: sourceText += token.text; break;
                    case Varparse::TokenType::Expression:
                        // The expression must come last, so that `sourceText` is exactly the
                        // folder part before it. A variable worth "/opt/lib" followed by the text
                        // "/Foo/" gives "/opt/lib/Foo/".
                        if (i + 1 != tokens.size()) throw std::runtime_error("Invalid use of pattern expression.");
                        expression = token.text;
                        break;
                    default: throw std::logic_error("Unknown pattern token type.");
                }
            }
            sourceText = slashes(std::move(sourceText));

            if (!expression) {
                fs::path sourcePath = utils::utf8ToWide(sourceText);
                // Has to run before the status call, which is the first access to this path.
                if (beforeAccess) beforeAccess(sourcePath);
                std::error_code ec;
                const auto status = fs::status(sourcePath, ec);
                // The type none means that the lookup itself failed, and that throws. A file that
                // is merely missing is skipped on the next line.
                if (status.type() == fs::file_type::none) throw fs::filesystem_error("status", sourcePath, ec);
                if (!fs::exists(status)) continue;
                const auto singular = destination.asSingular();
                if (!singular) continue;
                const fs::path resolved = environment.resolvePath(*singular);
                EnumFlags<DiscoveryFlags> flags;
                // The file already lies where its destination resolves to, so its own permissions
                // are to be taken over.
                if (resolved == sourcePath) flags = DiscoveryFlags::takeSourcePermissions;
                recordDiscoveredFile(state, *singular, std::move(sourcePath), flags);
                continue;
            }

            // The destination's folder part, as pattern text and, while every variable is known, resolved.
            std::string basePattern;
            std::string resolvedBase;
            bool baseComplete = true;
            const auto& destinationTokens = destination.tokens();
            // Stops before the last token, the expression, whose place the relative paths found
            // below take.
            for (std::size_t i = 0; i + 1 < destinationTokens.size(); ++i) {
                const auto& token = destinationTokens[i];
                if (token.type == Varparse::TokenType::Variable) {
                    basePattern += Varparse::makeReference(token.text);
                    if (baseComplete) {
                        if (const auto found = environment.variables.find(token.text);
                            found != environment.variables.end()) {
                            resolvedBase += found->second.value;
                        } else {
                            // An unknown variable is no error here: `basePattern` still gets its
                            // reference, and only the comparison with the source folder is given
                            // up.
                            baseComplete = false;
                            resolvedBase.clear();
                        }
                    }
                } else if (token.type == Varparse::TokenType::Text) {
                    // Escaped because the joined string is parsed as a pattern again, and literal
                    // text must not be read as pattern syntax.
                    basePattern += Varparse::escape(token.text);
                    if (baseComplete) resolvedBase += token.text;
                } else {
                    throw std::logic_error("Invalid pattern token type for destination.");
                }
            }
            EnumFlags<DiscoveryFlags> flags = DiscoveryFlags::FromExpression;
            // `sourceText` already has forward slashes, so the resolved base needs the same
            // treatment before the two can be compared.
            if (baseComplete && slashes(resolvedBase) == sourceText) flags |= DiscoveryFlags::takeSourcePermissions;

            // Called once with the folder part, before the walk, and not for each file found.
            if (beforeAccess) beforeAccess(fs::path(utils::utf8ToWide(sourceText)));
            // Each relative path is added to both sides: "a/b.txt" under "/opt/lib/Foo/" is read
            // from "/opt/lib/Foo/a/b.txt" and recorded as the destination's folder part followed
            // by "a/b.txt".
            for (const auto& relative : expandPathExpression(*expression, sourceText)) {
                recordDiscoveredFile(state, PatternSingular(basePattern + Varparse::escape(relative)),
                                     utils::utf8ToWide(sourceText + relative), flags);
            }
        }
    }
    return result;
}

}  // namespace bw::bm::zep
