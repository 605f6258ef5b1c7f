/*
 * Holds the built-in table of public keys in PEM form and finds one by its id; the signature
 * checks use it when the caller passes no key provider of its own.
 */
#include "install/sigverifier/SigVerifier.h"

namespace bw::bm::sigverifier {

namespace {

// Both pointers refer to string literals, so the rows own nothing.
struct KeyRow {
    const char* id;
    const char* pem;
};

// Public keys only: the matching private keys never leave the signing machine.
constexpr KeyRow kKeys[] = {
    {"BW201902",
     "-----BEGIN RSA PUBLIC KEY-----\n"
     "MIICCgKCAgEAqShqm+85toyObaIQ5+LQ9kqod2v4kXyENWuAy5XwhgPcFu6+N2Y0\n"
     "P0xn6SUTwczD6ftTgqz6+dMoF+wl7jGY++rZhWo1DQ8l9dX/oFkEF+V15V4m9fkt\n"
     "WDijw8BMJU8bTeYOZqY+hT0GREdGabsqr1EvMHb4Q/7Irt+TALnn2ESyQRkhPNA8\n"
     "bp5l240V3WF6SNIAdhDsv8Jvtn244MQKzTH5TY66o0g8AX936qD97fLao3LFCKaL\n"
     "ezxfjXiJJNnRC/A66UcF6PzQO2qLWftEWATR/Ve/MvE4JCxX7PjHUPpCxEXfUj1T\n"
     "Zz2LzATEuvuuHWODtxy3LEMh8oMkwjV4U9PEinwutFdpcDgPKdezxSmWp/XV2z/w\n"
     "k7qaSwXXngGaWMF5h8QtRAyzTV55dchPaZauCphPFBWHwmf4B3pK1c3zgPkRdPlp\n"
     "A2Q88los+/scaHVydjX7ASCkVYJCzYVMAA80KhbozUSpSI2SHOT4pO3OUZSDgw4N\n"
     "V1nrGePhgOWvfamdlEhjyficzWm8avZ0n6SAzGwBa0RrGcznlUH5c/JHpSwHv1Zz\n"
     "M0AVipCSTBTudhKBWhUrj+5wS95wd+4WeoDFzObEQZgmbxlTdh3qp7o5VQ8XasDq\n"
     "VAEx/4AVupm0+YuYY+2tVFeXB5yYnWuBTfpHNAyxleGmOw4qSkhsFKECAwEAAQ==\n"
     "-----END RSA PUBLIC KEY-----\n"},
};

}  // namespace

// The id must match exactly, case included, and the first matching row wins.
std::string publicKeyFor(const std::string& keyId) {
    for (const auto& row : kKeys) {
        if (keyId == row.id) return row.pem;
    }
    // An empty string means an unknown id; the signature parser turns it into the error "Unknown
    // signature".
    return {};
}

}  // namespace bw::bm::sigverifier
