#pragma once
// The table of settings: dotted, lower-case keys ("application.base-folder") with text values,
// built once at start from the built-in defaults and the command line. Integers are decimal text,
// flags "1"/"0", paths UTF-8 with "/" separators.
//
// Any thread may read and write it: a reader/writer lock guards the tree, reads return values, and
// texts and copies are made under the lock. The tree itself stays out of this header.
//
// In tests: `auto config = Configuration::createDefault();` gives the table of the sandbox.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::program_options {
class variables_map;
}

namespace bw::bm {

class Configuration {
public:
    // An empty table.
    Configuration();
    Configuration(const Configuration& other);
    Configuration& operator=(const Configuration&) = delete;
    ~Configuration();

    // The table of the defaults, the standard folders and the command line's `options` (as
    // parseCommandLine gives them). No file is read, `overridePath` included. The environment
    // variable BM_SERVER_ORIGIN, when set, replaces the default server origin; it must be an https
    // origin or an http origin of a loopback host, else std::runtime_error. A --loglevel text with
    // a control character gives std::invalid_argument. Errors of the folder functions pass through.
    static std::shared_ptr<Configuration> create(const std::filesystem::path& overridePath,
                                                 const boost::program_options::variables_map& options);
    // create(configurationOverridePath(), no options).
    static std::shared_ptr<Configuration> createDefault();

    // The table read back from its INI text (as toIniText writes it), or from the Base64 form.
    // Malformed text gives the INI reader's error; bad Base64 std::invalid_argument.
    static std::shared_ptr<Configuration> fromIniText(const std::string& text);
    static std::shared_ptr<Configuration> fromBase64IniText(const std::string& text);

    std::shared_ptr<Configuration> clone() const;

    // Typed reads. A missing key throws the tree's bad-path error ("No such node (key)"); text
    // that does not parse its bad-data error ("conversion of data to type ...").
    std::string getString(const std::string& key) const;
    std::int64_t getInteger(const std::string& key) const;
    // "1"/"0" and "true"/"false".
    bool getFlag(const std::string& key) const;
    bool getFlag(const std::string& key, bool fallback) const;
    // The UTF-8 text as a path; invalid UTF-8 throws std::system_error. Empty text, empty path.
    std::filesystem::path getPath(const std::string& key) const;
    std::optional<std::string> find(const std::string& key) const;
    bool contains(const std::string& key) const;

    // Writes create the key's nodes as needed and replace the value (children stay).
    void putString(const std::string& key, const std::string& value);
    // A path that is not valid UTF-8 is refused (std::system_error); nothing is stored.
    void putPath(const std::string& key, const std::filesystem::path& path);
    void putInteger(const std::string& key, std::int64_t value);

    // Put only when the key is absent; a present key keeps its value.
    template <std::integral T>
    requires(!std::same_as<T, bool>) void putDefault(const std::string& key, T value) {
        putDefaultInteger(key, static_cast<std::int64_t>(value));
    }
    void putDefault(const std::string& key, const char* value);
    void putDefault(const std::string& key, const std::string& value);
    void putDefault(const std::string& key, const std::filesystem::path& value);
    void putDefault(const std::string& key, bool value);

    // Every value, as (dotted key, text), in the order of the tree.
    std::vector<std::pair<std::string, std::string>> entries() const;

    // Keys without a section first, then each section in creation order; "key=value" lines ending
    // in a line feed. A key or value holding CR or LF is refused (std::runtime_error): read back,
    // it would add keys. The writer's own errors (a value on the root, a third level) pass through.
    std::string toIniText() const;
    // toIniText with the value of every secret key replaced by "<redacted>": the form for logs.
    std::string toRedactedIniText() const;
    // True for the keys whose values are secrets (the secure store's entropy).
    static bool isSecretKey(const std::string& key);
    // toIniText in standard Base64 with "=" padding.
    std::string toBase64IniText() const;
    // A copy without the secret keys: the form for another program's command line, which every
    // local user can read.
    std::shared_ptr<Configuration> withoutSecrets() const;
    std::string toJsonText() const;

private:
    void putDefaultInteger(const std::string& key, std::int64_t value);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bw::bm
