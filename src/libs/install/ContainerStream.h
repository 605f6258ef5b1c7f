#pragma once
// A data stream over a text in memory that it does not own; the text must outlive the stream. It
// starts at the end, so that nothing is read before open().
#include "install/DataStream.h"

#include <cstdint>
#include <string>

namespace bw::bm::install {

class ContainerStream : public IDataStream {
public:
    explicit ContainerStream(const std::string& text) : text_(text), position_(text.size()) {}

    void open() override { position_ = 0; }
    void close() override { position_ = text_.size(); }
    std::uint64_t size() override { return text_.size() - position_; }
    std::uint64_t read(char* buffer, std::uint64_t n) override;

private:
    const std::string& text_;
    std::size_t position_;
};

}  // namespace bw::bm::install
