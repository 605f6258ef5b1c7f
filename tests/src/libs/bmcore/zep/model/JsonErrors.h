#pragma once
// What a failed read must throw when the JSON library refuses a document: the library's error id
// and our part of it (the missing key's name, the type the value must have). The words for a type
// mismatch come from the library itself, made on a value of the same kind, so that a library
// release that rewords its messages breaks nothing here while a read failing another way still does.
//
//     expectJsonError([] { read(R"({"type":1})"); }, mismatch<std::string>(1));
//     expectJsonError([] { read("{}"); }, missingKey("value"));
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace bw::test {

struct JsonError {
    int id;            // the library's error id
    std::string part;  // what its text must contain
};

// The library's text for a call that it refuses, without the tag that leads its messages.
template <class F>
std::string libraryText(F&& refused) {
    try {
        refused();
    } catch (const nlohmann::json::exception& e) {
        const std::string text = e.what();
        const auto tagEnd = text.find("] ");
        return tagEnd == std::string::npos ? text : text.substr(tagEnd + 2);
    }
    ADD_FAILURE() << "the library accepted the reference call";
    return "(no reference text)";
}

// A required key is missing.
inline JsonError missingKey(const std::string& key) { return {403, "'" + key + "'"}; }

// A value that must be read as T is of another type, like `value`.
template <class T>
JsonError mismatch(const nlohmann::json& value) {
    return {302, libraryText([&] { (void)value.get<T>(); })};
}

// A value whose keys are read (with at() or value()) is not an object, like `value`.
inline JsonError atOnNonObject(const nlohmann::json& value) {
    return {304, libraryText([&] { (void)value.at("key"); })};
}
inline JsonError valueOnNonObject(const nlohmann::json& value) {
    return {306, libraryText([&] { (void)value.value("key", false); })};
}

template <class F>
void expectJsonError(F&& read, const JsonError& expected) {
    try {
        read();
        ADD_FAILURE() << "no error, expected " << expected.id << ": " << expected.part;
    } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(e.id, expected.id) << e.what();
        EXPECT_NE(std::string(e.what()).find(expected.part), std::string::npos)
            << e.what() << "\nexpected: " << expected.part;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the library's error: " << e.what() << "\nexpected: " << expected.part;
    }
}

}  // namespace bw::test
