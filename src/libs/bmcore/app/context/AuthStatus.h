#pragma once

namespace bw::bm {

// The login status the account service gives and the application keeps (the account access and
// the application context both speak it).
enum class AuthStatus : int {
    Indeterminate = 0,  // no answer, or an unexpected one
    LoggedIn = 1,
    LoggedOut = 2,  // no token, or the service refuses it
};

}  // namespace bw::bm
