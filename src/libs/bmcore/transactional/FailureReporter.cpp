#include "bmcore/transactional/FailureReporter.h"

#include "bmcore/logging/Log.h"
#include "common/FormatException.h"
#include "common/UiFriendlyException.h"
#include "winsupport/WinRunLoop.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace bw::bm::transactional {

std::string failureReportText(const std::exception_ptr& error) {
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

FailureReporter defaultFailureReporter() {
    return [](const std::string& text) {
        const bool posted = BW::Winsupport::WinRunLoop::postToMain([text] {
            // The user is told, and the program ends: carrying on could build on a half-undone
            // transaction. The journal stays for the recovery at the next start.
            LOG(error) << "[transactional] A transaction could not be finished: " << text;
            std::cerr << "Brindle Manager: " << text << std::endl;
            std::fflush(nullptr);
            std::quick_exit(1);
        });
        if (!posted) {
            LOG(error) << "[transactional] A transaction could not be finished and no main loop can "
                          "report it: "
                       << text;
        }
    };
}

}  // namespace bw::bm::transactional
