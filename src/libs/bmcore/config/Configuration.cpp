/*
 * Keeps the settings as a property tree behind a reader/writer lock and turns it into INI, Base64,
 * redacted, secret-free and JSON text. create() fills an empty table from top to bottom and reads
 * earlier entries back to derive later ones, so the order of its puts matters. Values are stored
 * as text: typed writes convert on the way in, typed reads on the way out. The INI and Base64
 * forms pass through toIniText(), which refuses line breaks. Methods lock for themselves, and none
 * calls another locking method of the same object while it holds the lock; keep it that way, or a
 * thread may block itself.
 */
#include "bmcore/config/Configuration.h"

#include "bmcore/config/ServerOrigin.h"
#include "bmcore/config/StandardFolders.h"
#include "common/Mutex.h"
#include "common/Utf8.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

namespace bw::bm {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

constexpr const char* kVersion = BM_PROGRAM_VERSION;
// Under the reserved .example domain: no build reaches a real host by chance.
constexpr const char* kDefaultServerOrigin = "https://account.brindle-works.example";
constexpr const char* kKioskOrigin = "https://docs.brindle-works.example";

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The loop variable is unsigned on purpose: with a signed char, the bytes from 0x80 up would be
// negative, count as below 0x20, and make every UTF-8 letter outside ASCII look like a control
// character.
bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Walks the whole tree before anything is written, names as well as values, since either could
// start a new line in the INI text. The prefix carries the dotted path for the error: below "log",
// the child "group-folder" is reported as "log.group-folder".
void checkNoLineBreaks(const pt::ptree& tree, const std::string& prefix) {
    for (const auto& [name, child] : tree) {
        const std::string key = prefix.empty() ? name : prefix + "." + name;
        if (hasLineBreak(name))
            throw std::runtime_error("The configuration cannot be written as INI text: the key \"" + key +
                                     "\" holds a line break.");
        if (hasLineBreak(child.data()))
            throw std::runtime_error("The configuration cannot be written as INI text: the value of \"" + key +
                                     "\" holds a line break.");
        checkNoLineBreaks(child, key);
    }
}

// Depth-first walk that adds a pair for each node without children and descends into the others. A
// section such as "downloader" therefore gives no pair of its own, only "downloader.prefix" and
// "downloader.cache".
void collect(const pt::ptree& tree, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& out) {
    for (const auto& [name, child] : tree) {
        const std::string key = prefix.empty() ? name : prefix + "." + name;
        if (child.empty())
            out.emplace_back(key, child.data());
        else
            collect(child, key, out);
    }
}

// The iterators regroup 8-bit bytes into 6-bit digits but write no padding, so it is added by
// hand: 4 bytes leave a remainder of 1 and get (3 - 1) % 3 = 2 signs, while 3 bytes get (3 - 0) %
// 3 = 0.
std::string base64Encode(const std::string& bytes) {
    using namespace boost::archive::iterators;
    using Encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
    std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
    text.append((3 - bytes.size() % 3) % 3, '=');
    return text;
}

// Reverses base64Encode(). The shape is checked first and the padding decoded as ordinary digits,
// whose surplus bytes are cut off at the end. Empty text passes the check and gives empty bytes.
std::string base64Decode(std::string text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Counts the trailing "=" signs. For text made of nothing else, find_last_not_of() gives npos,
    // and npos + 1 wraps to 0, so the whole length counts as padding: "====" gives 4 and is
    // refused below.
    const std::size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    // The first character outside the alphabet may only stand where the padding begins. In "A=B="
    // the padding is 1 and starts at index 3, but the first foreign character is at index 1, so
    // the text is refused. White space and line breaks are refused the same way.
    const bool shaped =
        text.size() % 4 == 0 && padding <= 2 && text.find_first_not_of(alphabet) >= text.size() - padding;
    if (!shaped) throw std::invalid_argument("The configuration text is not valid Base64.");
    // "A" stands for six zero bits, so each replaced sign adds only zeros. "QQ==" becomes "QQAA",
    // decodes to the bytes 0x41 0x00 0x00, and the resize by the padding of 2 leaves the single
    // byte "A".
    std::replace(text.end() - static_cast<std::ptrdiff_t>(padding), text.end(), '=', 'A');
    using namespace boost::archive::iterators;
    using Decoder = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;
    std::string bytes(Decoder(text.cbegin()), Decoder(text.cend()));
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace

// The lock is mutable so that const reads can take it. Any new access to the tree must hold it:
// shared to read, exclusive to change.
struct Configuration::Impl {
    mutable bw::SharedMutex lock;
    pt::ptree tree BM_GUARDED_BY(lock);
};

Configuration::Configuration() : impl_(std::make_unique<Impl>()) {}

// Copies the tree while the source is locked for reading, so a writer cannot change it halfway.
// The lock itself is not copied: the new object has its own, and later changes to either table do
// not show in the other.
Configuration::Configuration(const Configuration& other) : impl_(std::make_unique<Impl>()) {
    bw::ReaderLock lock(other.impl_->lock);
    // Not shared yet; taken for the analysis's sake.
    bw::WriterLock own(impl_->lock);
    impl_->tree = other.impl_->tree;
}

Configuration::~Configuration() = default;

std::shared_ptr<Configuration> Configuration::clone() const { return std::make_shared<Configuration>(*this); }

// Works in three steps: take the log level and the server origin, which may throw before a table
// exists; fill the table; return it. Since the table starts empty, the first putDefault() of a key
// stores its value and a later one for the same key would change nothing.
std::shared_ptr<Configuration> Configuration::create(const fs::path& /*overridePath: never read*/,
                                                     const boost::program_options::variables_map& options) {
    std::string logLevel = "default";
    // as<std::string>() fits because commandLineOptions() declares the option with that type;
    // another type there would make this call throw.
    if (options.count("loglevel")) {
        logLevel = options["loglevel"].as<std::string>();
        // The INI text is read back by other programs; a line break there would add keys.
        if (hasControlCharacter(logLevel))
            throw std::invalid_argument("The option --loglevel must not hold control characters.");
    }
    const std::string serverOrigin = serverOriginFromEnvironment().value_or(kDefaultServerOrigin);

    auto config = std::make_shared<Configuration>();
    Configuration& c = *config;
    c.putDefault("application.version", kVersion);
    c.putDefault("application.company-folder", defaultCompanyFolder());
    c.putDefault("application.base-folder", defaultBaseFolder());
    // Read back from the table instead of calling the folder function again, so that the folders
    // below follow whatever the table holds. The key must be stored before this line, or getPath()
    // throws for a missing node; the same goes for the settings, deployment and downloader
    // folders.
    const fs::path base = c.getPath("application.base-folder");
    c.putDefault("application.coordinator-journal-folder", base / "master_transactions");
    c.putDefault("application.settings-folder", base / "settings");
    const fs::path settings = c.getPath("application.settings-folder");
    c.putDefault("application.host-instance-settings", settings / "host_instances.json");
    c.putDefault("application.meta-info", settings / "meta_info.json");
    c.putDefault("application.server-polling-interval-seconds", 600);
    c.putDefault("application.clientupdate-polling-interval-seconds", 1800);
    c.putDefault("application.authenticationvalidity-polling-interval-seconds", 500);
    c.putDefault("application.try-login-periodically-interval-seconds", 60);
    c.putDefault("application.usage-data-upload-interval-seconds", 86400);
    c.putDefault("application.usage-data-upload-initial-deferred-seconds", 60);
    c.putDefault("application.productupdate-polling-interval-seconds", 43200);
    c.putDefault("application.packageupdate-polling-interval-seconds", 600);
    c.putDefault("application.packageupdate-debounce-interval-seconds", 10);
    c.putDefault("application.log-upload-initial-deferred-seconds", 30);
    c.putDefault("application.log-upload-interval-seconds", 86400);

    c.putDefault("navigation.timestamp-file", ".bwcore_nav");
    c.putDefault("navigation.timestamp-directory", base);
    c.putDefault("downloader.prefix", base / "downloader");
    c.putDefault("downloader.cache", c.getPath("downloader.prefix") / "cache");
    c.putDefault("clientupdate.folder", base / "clientupdate");
    // The service's own, machine-wide; the service never takes it from this text.
    c.putDefault("deployment.prefix", defaultDeploymentFolder());
    const fs::path deployment = c.getPath("deployment.prefix");
    c.putDefault("deployment.database-path", deployment / "database");
    c.putDefault("deployment.transactions-path", deployment / "transactions");
    // Seconds a call sent to the service may go without a word from it before it counts as gone (0: never).
    c.putDefault("deployment.service-silence-seconds", 60);
    c.putDefault("usage.prefix", base / "jsonroller");
    c.putDefault("usage.cache", base / "usageuploader");
    c.putDefault("usage.usage-upload-max-attempts", 3);
    c.putDefault("log.group-folder", defaultLogGroupFolder());
    c.putDefault("localwebcontent.default", "https://local/bm-loading.html");
    c.putDefault("application.local-app-folder", localAppFolder());
    c.putDefault("application.local-company-folder", localCompanyFolder());
    c.putDefault("application.cef-cache", cefCacheFolder());

    // The context keys describe this one start, so they are written with the replacing puts and
    // not as defaults.
    c.putInteger("context.autostart", options.count("autostart") == 1 ? 1 : 0);
    c.putString("context.loglevel", logLevel);
    std::error_code ec;
    c.putInteger("context.first-launch", fs::exists(c.getPath("application.meta-info"), ec) ? 1 : 0);

    c.putDefault("zep.root_dir", base / "zep");
    c.putDefault("zep.temp_dir", c.getPath("application.local-app-folder") / "zep" / "temp");
    // Nothing has stored this key yet, so the fallback false is what goes in, as the text "0".
    // From here on getFlag() finds the key without needing a fallback.
    c.putDefault("zep.use-direct-deployment", c.getFlag("zep.use-direct-deployment", false));
    // Only when asked: the table of defaults stays as it is.
    if (options.count("set-aside-damaged-database") == 1) c.putInteger("zep.set-aside-damaged-database", 1);
    c.putDefault("serverorigin.default", serverOrigin);
    c.putDefault("serverorigin.kiosk", kKioskOrigin);
    // These seven services start from the one default, so a server origin from the environment
    // moves them all at once. The loop must follow the put of "serverorigin.default". The kiosk
    // origin has a constant of its own and does not follow.
    for (const char* key :
         {"serverorigin.account", "serverorigin.clientupdate", "serverorigin.package", "serverorigin.detector",
          "serverorigin.productupdate", "serverorigin.usage", "serverorigin.zep"})
        c.putDefault(key, c.getString("serverorigin.default"));
    c.putDefault("serverorigin.timeout-seconds", 30);
    c.putDefault("serverorigin.download-timeout-seconds", 3600);
    c.putDefault("serverorigin.upload-timeout-seconds", 3600);
    c.putDefault("network.cpr_max_speed", 0);
    // Seconds without a byte either way before a request fails (0: never).
    c.putDefault("network.stall-timeout-seconds", 30);
    c.putDefault("zxp.install-agent-path", bm::knownFolderPath(platform::KnownFolder::ProgramFiles) / "Common Files" /
                                               "Adobe" / "Adobe Desktop Common" / "RemoteComponents" / "UPI" /
                                               "UnifiedPluginInstallerAgent" / "UnifiedPluginInstallerAgent.exe");
    c.putDefault("zxp.install-agent-timeout-seconds", 300);
    c.putDefault("zxp.test-path", "");
    // Mixed into every sealed secret; letters and digits only, so the INI text keeps it as it is.
    c.putDefault("securestore.entropy", "HwLb1o5b4yx98eB9tvgLG0jgrwNaXjWHfZdxqVJT1");
    return config;
}

// With an empty options map the log level stays "default", "context.autostart" is 0 and the key
// for setting a damaged database aside is absent.
std::shared_ptr<Configuration> Configuration::createDefault() {
    return create(configurationOverridePath(), boost::program_options::variables_map());
}

// Only what the text holds ends up in the table: no defaults are added, so reading a key the text
// lacks throws. If the reader throws, the half-filled table is dropped with the local pointer and
// the caller gets none.
std::shared_ptr<Configuration> Configuration::fromIniText(const std::string& text) {
    auto config = std::make_shared<Configuration>();
    std::istringstream in(text);
    bw::WriterLock lock(config->impl_->lock);
    pt::read_ini(in, config->impl_->tree);
    return config;
}

std::shared_ptr<Configuration> Configuration::fromBase64IniText(const std::string& text) {
    return fromIniText(base64Decode(text));
}

std::string Configuration::getString(const std::string& key) const {
    bw::ReaderLock lock(impl_->lock);
    return impl_->tree.get<std::string>(key);
}

std::int64_t Configuration::getInteger(const std::string& key) const {
    bw::ReaderLock lock(impl_->lock);
    return impl_->tree.get<std::int64_t>(key);
}

bool Configuration::getFlag(const std::string& key) const {
    bw::ReaderLock lock(impl_->lock);
    return impl_->tree.get<bool>(key);
}

// Unlike the form without a fallback, this one does not throw for a missing key or for text that
// is no flag: both give the fallback.
bool Configuration::getFlag(const std::string& key, bool fallback) const {
    bw::ReaderLock lock(impl_->lock);
    return impl_->tree.get<bool>(key, fallback);
}

// getString() has released the lock by the time the text is converted, so a conversion error never
// leaves the table locked.
fs::path Configuration::getPath(const std::string& key) const { return utils::utf8ToWide(getString(key)); }

// Any stored text converts to a string, so nullopt means that the key is absent. A section counts
// as present: find("downloader") gives its own text, which is empty, and not nullopt.
std::optional<std::string> Configuration::find(const std::string& key) const {
    bw::ReaderLock lock(impl_->lock);
    if (auto value = impl_->tree.get_optional<std::string>(key)) return *value;
    return std::nullopt;
}

// True for sections as well as for single values, since it only asks whether the node exists.
bool Configuration::contains(const std::string& key) const {
    bw::ReaderLock lock(impl_->lock);
    return impl_->tree.get_child_optional(key).has_value();
}

void Configuration::putString(const std::string& key, const std::string& value) {
    bw::WriterLock lock(impl_->lock);
    impl_->tree.put(key, value);
}

void Configuration::putPath(const std::string& key, const fs::path& path) {
    // Checked as getPath would read it back: a value that cannot be read is never stored.
    putString(key, utils::utf8ToWide(path.string()).string());
}

void Configuration::putInteger(const std::string& key, std::int64_t value) { putString(key, std::to_string(value)); }

void Configuration::putDefault(const std::string& key, const char* value) { putDefault(key, std::string(value)); }

// The other putDefault() forms end here. The test and the put share one exclusive lock, so of two
// threads setting the same default only the first stores its value. A section that exists without
// text counts as present too.
void Configuration::putDefault(const std::string& key, const std::string& value) {
    bw::WriterLock lock(impl_->lock);
    if (!impl_->tree.get_child_optional(key)) impl_->tree.put(key, value);
}

// The path is converted before the key is looked up, so one that is not valid UTF-8 throws even
// when the key is already present.
void Configuration::putDefault(const std::string& key, const fs::path& value) {
    putDefault(key, utils::utf8ToWide(value.string()).string());
}

void Configuration::putDefault(const std::string& key, bool value) { putDefaultInteger(key, value ? 1 : 0); }

void Configuration::putDefaultInteger(const std::string& key, std::int64_t value) {
    putDefault(key, std::to_string(value));
}

std::vector<std::pair<std::string, std::string>> Configuration::entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    bw::ReaderLock lock(impl_->lock);
    collect(impl_->tree, "", out);
    return out;
}

// The check and the writing happen under one read lock; were it released between them, a writer
// could slip in a line break after the check.
std::string Configuration::toIniText() const {
    std::ostringstream out;
    bw::ReaderLock lock(impl_->lock);
    checkNoLineBreaks(impl_->tree, "");
    pt::write_ini(out, impl_->tree);
    return out.str();
}

// Both toRedactedIniText() and withoutSecrets() rely on this test, so a new secret setting has to
// be named here to be kept out of logs and command lines. The comparison is exact, and keys are
// case-sensitive.
bool Configuration::isSecretKey(const std::string& key) { return key == "securestore.entropy"; }

// The placeholders go into a private copy, so the live table keeps its secrets and other threads
// never see "<redacted>".
std::string Configuration::toRedactedIniText() const {
    Configuration shown(*this);
    for (const auto& [key, value] : entries())
        if (isSecretKey(key)) shown.putString(key, "<redacted>");
    return shown.toIniText();
}

// Base64 hides nothing: secret values are included, so text meant for another program's command
// line starts from withoutSecrets().
std::string Configuration::toBase64IniText() const { return base64Encode(toIniText()); }

// Holds the copy's lock while entries() takes the lock of this object; they are two separate
// locks, so the nesting does not block. The loop runs over a list of its own, which leaves it free
// to erase nodes from the copy's tree.
std::shared_ptr<Configuration> Configuration::withoutSecrets() const {
    auto copy = clone();
    bw::WriterLock lock(copy->impl_->lock);
    pt::ptree& tree = copy->impl_->tree;
    for (const auto& [key, value] : entries()) {
        if (!isSecretKey(key)) continue;
        const auto dot = key.find('.');
        if (dot == std::string::npos) {
            tree.erase(key);
            continue;
        }
        // Keys are "section.key"; a section left empty goes too (it would be written as a key).
        const std::string section = key.substr(0, dot);
        auto parent = tree.get_child_optional(section);
        // entries() reads this object after the copy was made, so it can name a section that the
        // copy does not have.
        if (!parent) continue;
        parent->erase(key.substr(dot + 1));
        // In the table from create(), "securestore" holds nothing but the entropy, so the whole
        // section disappears. A section with other keys, or with text of its own, stays.
        if (parent->empty() && parent->data().empty()) tree.erase(section);
    }
    return copy;
}

// Needs no check for line breaks, because JSON escapes them. Values come out as quoted strings,
// numbers included, and secrets are not redacted.
std::string Configuration::toJsonText() const {
    std::ostringstream out;
    bw::ReaderLock lock(impl_->lock);
    pt::write_json(out, impl_->tree);
    return out.str();
}

}  // namespace bw::bm
