/*
 * Turns the transaction records into JSON objects whose keys are the member names, so changing a
 * key here changes what the page receives. The progress form nests the components form by calling
 * that overload directly.
 */
#include "detector/TransactionRecords.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace bw::bm::entities {

void to_json(nlohmann::json& j, const ProductInstanceComponents& components) {
    nlohmann::json object = nlohmann::json::object();
    object["mProductId"] = components.mProductId;
    object["mProductInstanceId"] = components.mProductInstanceId;
    object["mHostInstanceIds"] = components.mHostInstanceIds;
    // The object is filled apart and moved into j last, so an exception on the way leaves j as it
    // was.
    j = std::move(object);
}

void to_json(nlohmann::json& j, const ActionProgress& progress) {
    nlohmann::json components;
    to_json(components, progress.mComponents);
    nlohmann::json object = nlohmann::json::object();
    object["mComponents"] = std::move(components);
    object["mPhaseName"] = progress.mPhaseName;
    // Index and count go out as stored; nothing here checks one against the other.
    object["mPhaseIndex"] = progress.mPhaseIndex;
    object["mPhaseCount"] = progress.mPhaseCount;
    object["mProgressString"] = progress.mProgressString;
    object["mProgressPercentage"] = progress.mProgressPercentage;
    j = std::move(object);
}

void to_json(nlohmann::json& j, const TransactionCompletion& completion) {
    nlohmann::json object = nlohmann::json::object();
    object["mProductId"] = completion.mProductId;
    object["mHostInstanceIds"] = completion.mHostInstanceIds;  // a set: ascending
    object["mUiCustomMessage"] = completion.mUiCustomMessage;
    object["mSuccess"] = completion.mSuccess;
    j = std::move(object);
}

}  // namespace bw::bm::entities
