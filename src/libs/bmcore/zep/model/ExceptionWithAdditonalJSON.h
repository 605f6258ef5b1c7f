#pragma once
// Mix-in of every package failure that carries machine-readable details for the page.
#include <nlohmann/json_fwd.hpp>

namespace bw::bm::zep {

class ExceptionWithAdditonalJSON {
public:
    virtual ~ExceptionWithAdditonalJSON() = default;

    // Always a JSON object; empty when there are no details.
    virtual nlohmann::json additionalJSON() const = 0;

protected:
    ExceptionWithAdditonalJSON() = default;
    ExceptionWithAdditonalJSON(const ExceptionWithAdditonalJSON&) = default;
    ExceptionWithAdditonalJSON& operator=(const ExceptionWithAdditonalJSON&) = default;
};

}  // namespace bw::bm::zep
