#pragma once
// Internal helpers shared by the archive classes; not part of the public interface.
#include <locale.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

struct archive;

namespace bw::bm::tarxzer::detail {

// Makes the calling thread's character conversions UTF-8 while libarchive runs, so that entry
// names are read and written as UTF-8 whatever locale the process runs in.
class Utf8ConversionScope {
public:
    Utf8ConversionScope();
    Utf8ConversionScope(const Utf8ConversionScope&) = delete;
    Utf8ConversionScope& operator=(const Utf8ConversionScope&) = delete;
    ~Utf8ConversionScope();

private:
    locale_t previous_ = nullptr;
};

// The library's error text of `a` when it has one, else `fallback`.
std::string errorText(archive* a, const char* fallback);

// Throws std::runtime_error with errorText(a, fallback).
[[noreturn]] void throwArchiveError(archive* a, const char* fallback);
// The same for a reader: where the library's text alone would not say what is wrong with the
// archive, words that do come first and the library's text follows in brackets.
std::string readErrorText(archive* a, const char* fallback);
[[noreturn]] void throwReadError(archive* a, const char* fallback);

// The fixed texts of the writer set-up's failures, so that each user keeps its own wording.
struct WriterSetupTexts {
    const char* filter;
    const char* format;
    const char* options;
    const char* open;
};

// Sets up `a` as every tar.xz writer of this library is set up: xz filter, restricted pax, entry
// names stored as the bytes given (a name that is not valid UTF-8 is kept, not refused), then
// opens `target`. Throws std::runtime_error with the library's text or the matching fixed text.
void openTarXzWriter(archive* a, const char* target, const WriterSetupTexts& texts);

// Streams the data of the regular file `source` into the entry just written to `a`, `size` bytes as
// its header announced. The file is opened close-on-exec without following a link; `observer`, when
// given, sees each block before it is written. A file that grew is cut at `size`; one that shrank
// throws `incomplete` (an entry padded with zeros would be wrong); a failed write throws the
// library's text or `writeFailed`; failing to open or read throws std::system_error.
void writeFileData(archive* a, const std::filesystem::path& source, std::int64_t size,
                   const std::function<void(std::span<unsigned char>)>& observer, const char* writeFailed,
                   const std::string& incomplete);

// A disk reader that never follows links, reads no extended attributes, ACLs, flags or sparse
// maps (entries carry plain data) and asks for the user and group name lookup.
archive* newDiskReader();

}  // namespace bw::bm::tarxzer::detail
