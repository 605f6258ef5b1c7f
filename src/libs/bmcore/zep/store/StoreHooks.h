/*
 * Defines one set of read-only arguments for each of six points: before and after a create, an
 * install and a remove. The before sets pair the request with the requirements, the after sets
 * pair it with the instance that came of it or was removed.
 */
#pragma once
// The arguments the store hands to the hooks of each point. They refer to objects the running
// operation owns: a hook must not keep them.
#include <functional>
#include <variant>

#include "bmcore/zep/model/Hook.h"
#include "bmcore/zep/model/PackageTypes.h"
#include "bmcore/zep/store/Requests.h"

namespace bw::bm::zep {

// References do not need the full type; a hook that reads the instance must include its
// definition.
struct InstalledPackageInstance;

struct OnBeforeCreate {
    struct Args {
        // A variant cannot hold plain references, hence the wrappers: pick the alternative, then
        // call get().
        std::variant<std::reference_wrapper<const Make>, std::reference_wrapper<const Push>> request;
        const Requirements& requirements;
    };
};

struct OnAfterCreate {
    struct Args {
        std::variant<std::reference_wrapper<const Make>, std::reference_wrapper<const Push>> request;
        std::variant<std::reference_wrapper<const InstalledPackageInstance>,
                     std::reference_wrapper<const RemotePackageInstance>>
            result;
    };
};

struct OnBeforeInstall {
    struct Args {
        std::variant<std::reference_wrapper<const Install>, std::reference_wrapper<const Pull>> request;
        const Requirements& requirements;
    };
};

struct OnAfterInstall {
    struct Args {
        std::variant<std::reference_wrapper<const Install>, std::reference_wrapper<const Pull>> request;
        const InstalledPackageInstance& instance;
    };
};

struct OnBeforeRemove {
    struct Args {
        const Remove& request;
        const Requirements& requirements;
    };
};

struct OnAfterRemove {
    struct Args {
        const Remove& request;
        const InstalledPackageInstance& instance;
    };
};

}  // namespace bw::bm::zep
