#pragma once
#include <string>

namespace bw::bm {

// The logged-in account; handed out as a copy in an optional, empty when nobody is logged in.
struct Account {
    std::string token;  // presented as bearer authorisation
    std::string login;
    std::string email;
};

}  // namespace bw::bm
