#pragma once
// SHA-256 digests of file data, as the install record keeps them: 64 lower-case hex digits.
#include "common/UniqueFd.h"
#include "install/DataStream.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bw::bm::install {

// The digest of every byte of the stream; none when the digest could not be made. The stream is
// opened here and closed on every path; an error of the stream itself is passed on.
std::optional<std::string> hashStream(IDataStream& stream);

class FSHash {
public:
    enum class Kind { None = 0, Sha256 = 1 };

    FSHash() = default;
    FSHash(Kind kind, std::optional<std::string> value) : kind_(kind), value_(std::move(value)) {}

    // None when no digest could be made; a stream error is logged as a warning and gives none.
    static std::optional<FSHash> from(IDataStream& stream);
    // Throws std::runtime_error when the path does not exist ("File does not exist. Cannot calculate
    // hash.") or is not a regular file that can be read whole ("Cannot calculate hash.").
    static FSHash fromFile(const std::filesystem::path& path);
    // A sha256 hash holding the text as it is (a record's Hash attribute); none gives an empty hash.
    static FSHash fromText(const std::optional<std::string>& text);

    Kind kind() const noexcept { return kind_; }
    // "sha256" or "None".
    std::string kindText() const;
    const std::optional<std::string>& value() const noexcept { return value_; }
    bool isEmpty() const noexcept { return !value_.has_value(); }
    // Throws std::runtime_error when either side is empty; the texts compare exactly.
    bool equals(const FSHash& other) const;

private:
    Kind kind_ = Kind::None;
    std::optional<std::string> value_;
};

// A file on disk read like a package entry. A path that could not be opened as a regular file
// reads as empty (opened() tells it apart); a failing read throws std::system_error.
class StreamAdapter : public IDataStream {
public:
    static std::shared_ptr<StreamAdapter> create(const std::filesystem::path& path);

    // True when the path was opened as a regular file.
    bool opened() const noexcept { return opened_; }

    void open() override {}
    void close() override;
    // Throws std::runtime_error: the size of a file stream is not needed.
    std::uint64_t size() override;
    std::uint64_t read(char* buffer, std::uint64_t n) override;

private:
    explicit StreamAdapter(const std::filesystem::path& path);
    utils::UniqueFd fd_;
    bool opened_ = false;
};

}  // namespace bw::bm::install
