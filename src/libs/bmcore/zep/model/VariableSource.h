#pragma once
// Package variables: where a variable's value comes from, given the requirements of an installation.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bmcore/zep/model/PackageTypes.h"

namespace bw::bm::zep {

class VariableSource {
public:
    virtual ~VariableSource() = default;
    // The variable's value for these requirements.
    virtual std::string value(const Requirements& requirements) const = 0;
    // Replaces `out` with the source's JSON form.
    virtual void toJson(nlohmann::json& out) const = 0;
    // A deep copy, for the holder's value semantics.
    virtual std::unique_ptr<VariableSource> clone() const = 0;

protected:
    VariableSource() = default;
    VariableSource(const VariableSource&) = default;
    VariableSource& operator=(const VariableSource&) = default;
};

// Owns one source with value semantics: copying the holder clones the source, so copying a template
// or a variable map never shares sources. An empty holder exists only as a moved-from or default value.
class VariableSourceHolder {
public:
    VariableSourceHolder() = default;
    explicit VariableSourceHolder(std::unique_ptr<VariableSource> source) : source_(std::move(source)) {}
    template <class Source, class = std::enable_if_t<std::is_base_of_v<VariableSource, std::decay_t<Source>>>>
    VariableSourceHolder(Source&& source)  // NOLINT: implicit on purpose, a source is a holder's value
            : source_(std::make_unique<std::decay_t<Source>>(std::forward<Source>(source))) {}

    VariableSourceHolder(const VariableSourceHolder& other)
            : source_(other.source_ ? other.source_->clone() : nullptr) {}
    VariableSourceHolder& operator=(const VariableSourceHolder& other) {
        if (this != &other) source_ = other.source_ ? other.source_->clone() : nullptr;
        return *this;
    }
    VariableSourceHolder(VariableSourceHolder&&) noexcept = default;
    VariableSourceHolder& operator=(VariableSourceHolder&&) noexcept = default;

    explicit operator bool() const noexcept { return source_ != nullptr; }
    const VariableSource* get() const noexcept { return source_.get(); }
    const VariableSource& operator*() const noexcept { return *source_; }
    const VariableSource* operator->() const noexcept { return source_.get(); }

private:
    std::unique_ptr<const VariableSource> source_;
};

// Variable name to source, ordered by name: template variables, request variables, overrides.
using VariableSources = std::map<std::string, VariableSourceHolder>;

// A fixed value.
class StringVariableSource final : public VariableSource {
public:
    explicit StringVariableSource(std::string text) : text_(std::move(text)) {}

    const std::string& text() const noexcept { return text_; }
    std::string value(const Requirements& requirements) const override;
    void toJson(nlohmann::json& out) const override;
    std::unique_ptr<VariableSource> clone() const override;

private:
    std::string text_;
};

// The value of the first option whose constraints the requirements satisfy (a constrained name the
// requirements lack fails), else the fallback.
class GeneratorVariableSource final : public VariableSource {
public:
    struct Option {
        Constraints constraints;  // never empty
        std::string value;

        friend bool operator==(const Option&, const Option&) = default;
    };

    GeneratorVariableSource(std::vector<Option> options, std::optional<std::string> fallback)
            : options_(std::move(options)), fallback_(std::move(fallback)) {}

    const std::vector<Option>& options() const noexcept { return options_; }
    const std::optional<std::string>& fallback() const noexcept { return fallback_; }
    // Throws std::runtime_error "Unable to generate variable value." when nothing matches and
    // there is no fallback.
    std::string value(const Requirements& requirements) const override;
    void toJson(nlohmann::json& out) const override;
    std::unique_ptr<VariableSource> clone() const override;

private:
    std::vector<Option> options_;
    std::optional<std::string> fallback_;
};

// Reads a source: {"type":"string",...}, {"type":"generator",...} or a plain string. Throws
// std::runtime_error "Unknown variable type." for anything else, and the JSON library's errors for
// missing members and wrong types.
VariableSourceHolder from_json(const nlohmann::json& j);
void from_json(const nlohmann::json& j, VariableSourceHolder& holder);
// An empty holder writes null.
void to_json(nlohmann::json& j, const VariableSourceHolder& holder);

// Reads every member of a JSON object as a source under its name; a name already in `sources`
// keeps its source. null reads as no members.
void readVariableSources(const nlohmann::json& j, VariableSources& sources);

}  // namespace bw::bm::zep
