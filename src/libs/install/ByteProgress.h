#pragma once
// A percentage that follows a count of done units against a total, within a range.
#include <cstdint>

namespace bw::bm::install {

class ByteProgress {
public:
    // Keeps the total and the range and starts the count at 0.
    void init(std::uint64_t total, std::uint64_t from, std::uint64_t to);
    void add(std::uint64_t units);
    // `from` while the total is 0; else from + done / total * (to - from), rounded to nearest and
    // kept within the range.
    std::uint64_t percent() const;

private:
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t from_ = 0;
    std::uint64_t to_ = 0;
};

}  // namespace bw::bm::install
