#include "bmcore/transactional/FailureReporter.h"

#include "bmcore/logging/Log.h"
#include "common/FormatException.h"
#include "common/UiFriendlyException.h"

namespace bw::bm::transactional {

std::string failureReportText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const utils::UiFriendlyException& e) {
        return utils::formatUiFriendlyException(e);
    } catch (const std::exception& e) {
        return utils::formatException(e);
    } catch (...) {
        return "An error occurred in Brindle Manager (tray agent): unknown error";
    }
}

FailureReporter defaultFailureReporter()
{
    return [](const std::string& text) {
        LOG(error) << "[transactional] A transaction could not be finished: " << text;
    };
}

}  // namespace bw::bm::transactional
