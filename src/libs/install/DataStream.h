#pragma once
// The readable data of one file, whatever it comes from: a package entry, a text in memory, a
// file on disk. A stream is opened, read to its end and closed; it may be opened again after.
#include <cstdint>

namespace bw::bm::install {

class IDataStream {
public:
    virtual ~IDataStream() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual std::uint64_t size() = 0;
    // Up to n bytes into buffer; the count delivered, 0 at the end.
    virtual std::uint64_t read(char* buffer, std::uint64_t n) = 0;
};

}  // namespace bw::bm::install
