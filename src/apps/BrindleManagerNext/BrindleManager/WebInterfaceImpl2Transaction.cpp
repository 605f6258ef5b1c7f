// Transactions of product-instance actions: the conversion of a page's steps on the calling
// thread, the job that runs them inside one journal transaction through one ActionConductor, the
// two kinds of step and the reading of a step's product-instance components.
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Jobs.h"
#include "BrindleManagerNext/BrindleManager/WebInterfaceImpl2Notifications.h"
#include "bmcore/app/BmCoreApp.h"
#include "bmcore/logging/Log.h"
#include "bmcore/transactional/Transaction.h"
#include "bmcore/zep/store/RequestJson.h"
#include "common/UiFriendlyException.h"
#include "deployment2/client/futuristic.h"
#include "detector/HostAppInstance.h"
#include "jcpp/JCppServer.h"

namespace bw::bm::tray_agent {

namespace {

// A field the page left out of a step is named; a step that is no object keeps the library's type
// error.
const nlohmann::json& transactionStepField(const nlohmann::json& step, const char* key) {
    return step.is_object() ? zep::requiredRequestKey(step, key) : step.at(key);
}

// Sends each report to the page when a bridge server exists. Runs on the download's thread and
// the service client's threads: the server only queues the write, and nothing here may fail the
// caller's work.
ActionProgressCallback pageProgressReporter() {
    // The server is looked up anew for each report and held only for that call, so the callback
    // can outlive a server. When there is none, the report is dropped and the transaction goes on.
    return [](const entities::ActionProgress& progress) {
        const auto server = currentBridgeServer();
        if (!server) return;
        try {
            server->emitNotification("actionProgressed", progress);
        } catch (const std::exception& e) {
            LOG(warning) << "[WebUI] A transaction's progress was not sent to the page: " << e.what();
        }
    };
}

}  // namespace

// Runs before anything is scheduled, so one malformed step throws out of the call and no step of
// the list is carried out. The plan keeps the page's order and adds up the phases that the
// conductor is later told to expect: a Remove followed by an Install gives 1 + 2 = 3. An empty
// list gives a plan without steps.
WebInterfaceImpl2::TransactionPlan WebInterfaceImpl2::readTransactionSteps(const std::string& productId,
                                                                           const nlohmann::json& hostInstances,
                                                                           const nlohmann::json& steps) {
    TransactionPlan plan;
    for (const auto& step : steps) {
        const auto& action = transactionStepField(step, "action");
        PlannedStep planned;
        // An action that is not a string equals none of these names. It falls through to the last
        // branch, where get<std::string> throws the library's type error instead of the "not
        // recognised" message.
        if (action == "Remove" || action == "Forget") {
            // Forget takes the same path as Remove and differs only by this option, which reaches
            // removeProductInstance in its extra map.
            if (action == "Forget") planned.options.emplace("verb", "Forget");
            // The mode is optional and is passed on as given; a mode that is not a string throws
            // here. Only this branch reads it, so a mode on an Install step has no effect.
            if (step.is_object() && step.contains("mode"))
                planned.options.emplace("mode", step.at("mode").get<std::string>());
            planned.components = makeComponents(productId, hostInstances, step);
            plan.phaseCount += 1;
        } else if (action == "Install") {
            planned.install = true;
            planned.components = makeComponents(productId, hostInstances, step);
            // An install counts as two phases where a removal counts as one. The total goes to the
            // ActionConductor, so a new kind of step must add its own share.
            plan.phaseCount += 2;
        } else {
            const auto text = action.get<std::string>();
            throw utils::UiFriendlyException(text, "Action not recognised");
        }
        plan.steps.push_back(std::move(planned));
    }
    return plan;
}

// The continuation hands the result on unchanged: get() returns the completion or rethrows the
// job's exception into the returned future. With launch::sync no thread is started for it. Errors
// in the steps' JSON are thrown from this call itself, since they arise before any future exists.
boost::future<entities::TransactionCompletion> WebInterfaceImpl2::runTransaction(const std::string& productId,
                                                                                 const nlohmann::json& hostInstances,
                                                                                 const nlohmann::json& steps) {
    return runTransactionImpl(productId, hostInstances, steps)
        .then(boost::launch::sync, [](boost::future<entities::TransactionCompletion> done) { return done.get(); });
}

boost::future<entities::TransactionCompletion> WebInterfaceImpl2::runTransactionImpl(
    const std::string& productId, const nlohmann::json& hostInstances, const nlohmann::json& steps) {
    TransactionPlan plan = readTransactionSteps(productId, hostInstances, steps);
    std::vector<ActionConductor::Step> conducted;
    conducted.reserve(plan.steps.size());
    // The components and options are moved out of the plan here, so afterwards only its phaseCount
    // may still be used. Install steps carry no options, which is why makeInstallStep takes none.
    for (auto& planned : plan.steps)
        conducted.push_back(planned.install
                                ? makeInstallStep(std::move(planned.components))
                                : makeRemoveStep(std::move(planned.components), std::move(planned.options)));
    LOG(debug) << "[WebUI] Received a transaction for product " << productId << " applied to host instances "
               << hostInstances.dump() << " containing steps:" << steps.dump();
    return conductTransaction(std::move(conducted), productId, hostInstances, plan.phaseCount);
}

// The body of the scheduled job. All steps share one conductor and one transaction, and success is
// reported only after the single commit. A failure leaves as an exception, never as a completion
// without success.
entities::TransactionCompletion WebInterfaceImpl2::conductTransactionTask(
    const std::vector<ActionConductor::Step>& steps, const std::string& productId, const nlohmann::json& hostInstances,
    BmCoreApp* application, std::uint32_t phaseCount) {
    entities::TransactionCompletion completion;
    completion.mProductId = productId;
    // A set, so an ID the page sent twice is reported once. The steps' own components hold the
    // list as sent, made by toStringList.
    completion.mHostInstanceIds = hostInstances.get<std::set<std::string>>();
    // conductTransaction takes the pointer on the calling thread without testing it, so a null one
    // is met here and fails the job's future.
    if (!application) throw std::logic_error("The application is not running.");

    // Before the transaction: it is destroyed first and logs its rollback under the context.
    const log::ThreadContext context("Transaction for " + productId);
    transactional::Transaction transaction = application->startTransaction();
    ActionConductor conductor(*application, phaseCount);
    // The set is taken once for the whole transaction; before each step only the running state of
    // its members is asked again. Any running member stops the work, even one that hostInstances
    // does not name.
    const auto detected = application->detectHostAppInstances();
    const ActionProgressCallback progress = pageProgressReporter();
    try {
        for (const auto& step : steps) {
            // Asked anew before every step: a host started meanwhile stops the transaction here.
            if (const auto running = findRunningHostAppInstance(detected)) {
                LOG(warning) << "[WebUI] Running host application instance '" << running->instanceId()
                             << "', interrupting transaction.";
                throw utils::UiFriendlyException("Application " + running->familyName() +
                                                 " is running, please quit it and try again.");
            }
            // If the third step throws, the commit below is skipped, so the first two steps are
            // not committed either.
            step(conductor, progress, transaction);  // std::bad_function_call when it holds nothing
        }
        // One commit covers all steps. With an empty list the loop does nothing and an empty
        // transaction is committed as a success.
        transaction.commit();
    } catch (const std::exception& e) {
        // The change is settled before the page hears of the crash, so the page can say which way.
        deployment2::settleServiceCrash(transaction, e);
        // Rethrows the same exception object with its type kept, so a UiFriendlyException thrown
        // above still reaches the future as one.
        throw;
    }
    completion.mSuccess = true;
    return completion;
}

boost::future<entities::TransactionCompletion> WebInterfaceImpl2::conductTransaction(
    std::vector<ActionConductor::Step> steps, const std::string& productId, const nlohmann::json& hostInstances,
    std::uint32_t phaseCount) {
    BmCoreApp* const application = BmCoreApp::instance();
    // The job may run after this call has returned, so the lambda owns the steps and copies of the
    // ID and the host list. References to the caller's arguments could dangle by then.
    return web_jobs::scheduledJob(
        "conductTransaction", [steps = std::move(steps), productId, hostInstances, application, phaseCount] {
            return conductTransactionTask(steps, productId, hostInstances, application, phaseCount);
        });
}

// The product ID and host list are the same for every step of a transaction; only
// productInstanceId comes from the step itself.
entities::ProductInstanceComponents WebInterfaceImpl2::makeComponents(const std::string& productId,
                                                                      const nlohmann::json& hostInstances,
                                                                      const nlohmann::json& step) {
    entities::ProductInstanceComponents components;
    components.mProductId = productId;
    components.mProductInstanceId = transactionStepField(step, "productInstanceId").get<std::string>();
    components.mHostInstanceIds = toStringList(hostInstances);
    return components;
}

// The returned step owns its components, because it is called later from the job, when the plan it
// was made from is gone.
ActionConductor::Step makeInstallStep(entities::ProductInstanceComponents components) {
    return [components = std::move(components)](ActionConductor& conductor, const ActionProgressCallback& progress,
                                                transactional::Transaction& transaction) {
        conductor.installProductInstance(components, progress, transaction);
    };
}

// For a plain Remove without a mode the extra map is empty; for Forget it holds at least the verb.
ActionConductor::Step makeRemoveStep(entities::ProductInstanceComponents components,
                                     std::map<std::string, std::string> extra) {
    return [components = std::move(components), extra = std::move(extra)](ActionConductor& conductor,
                                                                          const ActionProgressCallback& progress,
                                                                          transactional::Transaction& transaction) {
        conductor.removeProductInstance(components, extra, progress, transaction);
    };
}

// Gives the first running instance, or null when none runs. A missing set and null entries count
// as not running.
std::shared_ptr<entities::HostAppInstance> findRunningHostAppInstance(
    const std::shared_ptr<entities::HostAppInstanceSet>& set) {
    if (!set) return nullptr;
    for (const auto& instance : set->instances())
        if (instance && instance->isRunning()) return instance;
    return nullptr;
}

// Order and duplicates are kept: ["a","b","a"] gives three entries, while ["a",1] throws. A JSON
// null has nothing to iterate and gives an empty list.
std::vector<std::string> toStringList(const nlohmann::json& value) {
    std::vector<std::string> list;
    for (const auto& element : value) {
        if (!element.is_string()) throw std::invalid_argument("An element in the Json was not a String");
        list.push_back(element.get<std::string>());
    }
    return list;
}

}  // namespace bw::bm::tray_agent
