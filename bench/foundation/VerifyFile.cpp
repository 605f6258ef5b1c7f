// verifySignature on one file, for timing beside `openssl dgst -sha512 -verify`:
//   bm_verify_file <file> <signature text file> <public key PEM file>
// Exit code: the verification result (0 valid, 1 mismatch, 2 unusable), 3 for bad usage.
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/ToolUsage.h"
#include "install/sigverifier/SigVerifier.h"

namespace {
std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

// Printed for --help or -h, which starts nothing.
constexpr const char* kVerifyFileUsage =
    "Usage: bm_verify_file FILE SIGNATURE_TEXT_FILE PUBLIC_KEY_PEM_FILE\n"
    "Verifies the signature of FILE, for timing beside `openssl dgst -sha512 -verify`. Exit code: 0\n"
    "valid, 1 mismatch, 2 unusable, 3 bad usage.\n";

int main(int argc, char** argv) {
    if (bw::tools::toolHelpAsked(argc, argv)) return bw::tools::toolPrintHelp(kVerifyFileUsage);
    if (argc != 4) {
        std::cerr << "usage: bm_verify_file <file> <signature text file> <public key PEM file>\n";
        return 3;
    }
    const std::string text = slurp(argv[2]);
    const std::string pem = slurp(argv[3]);
    const auto colon = text.find(':');
    const std::string keyId = text.substr(0, colon == std::string::npos ? 0 : colon);
    return bw::bm::verifySignature(argv[1], text,
                                   [&](const std::string& id) { return id == keyId ? pem : std::string(); });
}
