#include "install/FSHash.h"

#include "bmcore/logging/Log.h"
#include "common/StillWorking.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace bw::bm::install {

namespace {

constexpr std::size_t kBlockSize = 16384;

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::optional<std::string> digestOf(IDataStream& stream) {
    DigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<char> block(kBlockSize);
    for (;;) {
        const std::uint64_t n = stream.read(block.data(), block.size());
        if (n == 0) break;
        if (EVP_DigestUpdate(digest.ctx, block.data(), n) != 1) return std::nullopt;
        // A strict uninstall, and an install before it writes, hash every file whole and report nothing.
        bm::utils::stillWorking("hash");
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.ctx, md, &length) != 1) return std::nullopt;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[md[i] >> 4]);
        text.push_back(hex[md[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::optional<std::string> hashStream(IDataStream& stream) {
    stream.open();
    std::optional<std::string> result;
    try {
        result = digestOf(stream);
    } catch (...) {
        try {
            stream.close();
        } catch (...) {
            // The read error is the one worth reporting.
        }
        throw;
    }
    // Closing is where an archive entry's checksum is verified, so its error must reach the caller.
    stream.close();
    return result;
}

std::optional<FSHash> FSHash::from(IDataStream& stream) {
    std::optional<std::string> text;
    try {
        text = hashStream(stream);
    } catch (const std::exception& e) {
        LOG(warning) << "[install] Could not calculate hash. " << e.what();
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    return FSHash(Kind::Sha256, std::move(text));
}

FSHash FSHash::fromFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) throw std::runtime_error("File does not exist. Cannot calculate hash.");
    auto stream = StreamAdapter::create(path);
    // A file that cannot be read is not an empty one: taken for one, a strict uninstall would
    // judge an installed empty file unchanged without ever seeing its bytes.
    std::optional<std::string> text;
    if (stream->opened()) {
        try {
            text = hashStream(*stream);
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error("Cannot calculate hash."));
        }
    }
    if (!text) throw std::runtime_error("Cannot calculate hash.");
    return FSHash(Kind::Sha256, std::move(text));
}

FSHash FSHash::fromText(const std::optional<std::string>& text) { return FSHash(Kind::Sha256, text); }

std::string FSHash::kindText() const { return kind_ == Kind::Sha256 ? "sha256" : "None"; }

bool FSHash::equals(const FSHash& other) const {
    if (other.isEmpty()) throw std::runtime_error("Unable to compare. Other hash value not initialized.");
    if (isEmpty()) throw std::runtime_error("Unable to compare. Hash value not initialized.");
    return kind_ == other.kind_ && *value_ == *other.value_;
}

std::shared_ptr<StreamAdapter> StreamAdapter::create(const std::filesystem::path& path) {
    return std::shared_ptr<StreamAdapter>(new StreamAdapter(path));
}

StreamAdapter::StreamAdapter(const std::filesystem::path& path)
        // O_NONBLOCK: a pipe in the file's place must not hold the open until a writer comes.
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    // Only a regular file has data to hash; anything else reads as empty and is not opened().
    if (fd_ && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd_.reset();
    opened_ = static_cast<bool>(fd_);
}

void StreamAdapter::close() { fd_.reset(); }

std::uint64_t StreamAdapter::size() { throw std::runtime_error("Not implemented for stream adapters"); }

std::uint64_t StreamAdapter::read(char* buffer, std::uint64_t n) {
    std::uint64_t done = 0;
    while (fd_ && done < n) {
        const ssize_t got = ::read(fd_.get(), buffer + done, static_cast<std::size_t>(n - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The bytes read so far are not the file: a digest of them would be a wrong one.
            const int error = errno;
            fd_.reset();
            throw std::system_error(error, std::generic_category(), "Cannot read the file");
        }
        if (got == 0) {
            fd_.reset();
            break;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

}  // namespace bw::bm::install
