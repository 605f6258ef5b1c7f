/*
 * Checks signature texts of the form "key id:Base64" against files, open descriptors, memory
 * buffers and streams. The tests sign their own content with a test key and pass a key provider
 * that knows its public half; without a provider, the built-in key table is used. Three results
 * are told apart throughout: 0 for a match, 1 for a well-formed signature that does not match, and
 * 2 when the check could not be made. The remaining tests cover the steps underneath, key lookup,
 * key loading and Base64 decoding, and compare the results with the openssl command.
 */
#include "install/sigverifier/SigVerifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "support/LogCapture.h"
#include "support/TestKey.h"
#include "support/TestSupport.h"

namespace sv = bw::bm::sigverifier;
using bw::bm::verifySignature;
using bw::bm::verifySignatureFd;

namespace {

using bw::test::testKey;

std::string base64(const std::vector<unsigned char>& bytes) { return bw::test::base64Encode(bytes); }

// The lambda owns a copy of the PEM text, so the provider can be passed around freely. Ids are
// compared exactly; any other id gets an empty string, which is answered as an unknown signature.
sv::KeyProvider testTable() {
    return [pem = testKey().publicPem(true)](const std::string& id) { return id == "BW201902" ? pem : std::string(); };
}

// Repeatable bytes, zeros included, so reading that treats the content as text would show. The i /
// 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256 is 36.
std::string binaryContent(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

}  // namespace

TEST(VerifySignature, ResultsAndLogs) {
    bw::test::LogCapture log;
    const auto dir = bw::test::makeTempDir("sig");
    const std::string content = binaryContent(300'000);
    const auto file = dir / "installer.bin";
    bw::test::writeFile(file, content);
    const auto other = dir / "other.bin";
    bw::test::writeFile(other, "another file");
    const auto empty = dir / "empty.bin";
    bw::test::writeFile(empty, "");

    const std::string b64 = base64(testKey().sign(content));
    const std::string good = "BW201902:" + b64;
    std::string wrapped = "BW201902:";
    // Each piece of up to 64 characters is followed by CR, LF and a space, as a signature folded
    // over several lines would be; substr shortens the last piece by itself.
    for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n ";
    // A 512-byte signature is 170 groups of three bytes with two left over, so its Base64 ends in
    // one '='. Decoding has to manage without it.
    std::string unpadded = good;
    while (unpadded.back() == '=') unpadded.pop_back();
    const auto sig511 = std::vector<unsigned char>(511, 1), sig513 = std::vector<unsigned char>(513, 1);
    auto flipped = testKey().sign(content);
    // One flipped bit leaves the length as it was, so the signature passes the format check and
    // fails only in the comparison, giving 1 instead of 2.
    flipped[100] ^= 0x01;

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string text;
        int result;
        std::string logged;  // expected in the log; empty: nothing logged
    };
    // The order of the checks shows in the case with both an unknown key and a wrong length: it
    // logs the format error, so the length is judged before the key id is looked up. An empty file
    // is ordinary input and can carry a valid signature, whereas a missing file or a folder gives
    // 2, not 1.
    const Case cases[] = {
        {"good", file, good, 0, ""},
        {"line breaks and spaces in Base64", file, wrapped, 0, ""},
        {"without padding", file, unpadded, 0, ""},
        {"empty file", empty, "BW201902:" + base64(testKey().sign("")), 0, ""},
        {"signature of another file", other, good, 1,
         "<warning >  [sigverifier] Package verification failed: " + other.string() + " "},
        {"changed signature", file, "BW201902:" + base64(flipped), 1, "Package verification failed: " + file.string()},
        {"no colon", file, "BW201902" + b64, 2, "<error   >  [sigverifier] Invalid signature format "},
        {"ends with the colon", file, "BW201902:", 2, "Invalid signature format"},
        {"511 bytes", file, "BW201902:" + base64(sig511), 2, "Invalid signature format"},
        {"513 bytes", file, "BW201902:" + base64(sig513), 2, "Invalid signature format"},
        {"unknown key and wrong length", file, "XX:" + base64(sig511), 2, "Invalid signature format"},
        {"key id in other case", file, "bw201902:" + b64, 2, "Unknown signature"},
        {"key id with a space", file, " BW201902:" + b64, 2, "Unknown signature"},
        {"empty key id", file, ":" + b64, 2, "Unknown signature"},
        {"missing file", dir / "missing.bin", good, 2, "Can't read the file being verified"},
        {"a folder", dir, good, 2, "Can't read the file being verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifySignature(c.path, c.text, testTable()), c.result);
        const std::string text = log.take();
        // The empty case needs its own comparison: find("") succeeds in any text, so it would let
        // unwanted log lines pass.
        if (c.logged.empty())
            EXPECT_EQ(text, "");
        else
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

TEST(VerifySignature, OpenFileAndBufferForms) {
    bw::test::LogCapture log;
    const auto dir = bw::test::makeTempDir("forms");
    // An odd size is no multiple of an even block size, so reading in such blocks ends with a
    // partly filled one.
    const std::string content = binaryContent(200'001);
    const auto file = dir / "package.zip";
    bw::test::writeFile(file, content);
    const std::string good = "BW201902:" + base64(testKey().sign(content));

    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The signature covers the whole file, so a result of 0 from this position proves that the
    // check reads from the start and not from where the descriptor stands.
    ASSERT_EQ(::lseek(fd, 1234, SEEK_SET), 1234);
    EXPECT_EQ(verifySignatureFd(fd, good, "package.zip", testTable()), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1234);  // the caller's position is kept
    EXPECT_EQ(verifySignatureFd(fd, "BW201902:" + base64(testKey().sign("x")), "package.zip", testTable()), 1);
    EXPECT_NE(log.take().find("Package verification failed: package.zip"), std::string::npos);
    ::close(fd);
    // The number no longer names an open file. The failed read must count as a check that could
    // not be made, 2, and not as a mismatch.
    EXPECT_EQ(verifySignatureFd(fd, good, "closed", testTable()), 2);
    EXPECT_NE(log.take().find("Can't read the file being verified"), std::string::npos);

    EXPECT_EQ(verifySignature(content.data(), content.size(), good, "buffer", testTable()), 0);
    std::string changed = content;
    // The change is in the very last byte, so a check that stopped short of the buffer's end would
    // wrongly accept it.
    changed[changed.size() - 1] ^= 0x40;
    EXPECT_EQ(verifySignature(changed.data(), changed.size(), good, "buffer", testTable()), 1);
    EXPECT_EQ(verifySignature(content.data(), content.size(), "nonsense", "buffer", testTable()), 2);

    // The stream form reads from the stream's position to its end.
    std::istringstream stream(content);
    EXPECT_TRUE(sv::parseSignature(stream, good, testTable()));
    std::istringstream truncated(content.substr(0, content.size() - 1));
    EXPECT_FALSE(sv::parseSignature(truncated, good, testTable()));
}

// Signing and verifying with the same helpers could hide an error common to both, so each
// direction is compared with an independent program. The openssl command must be on the path for
// this test.
TEST(VerifySignature, AgreesWithOpensslCommandLine) {
    const auto dir = bw::test::makeTempDir("cli");
    const std::string content = binaryContent(70'000);
    bw::test::writeFile(dir / "data.bin", content);
    bw::test::writeFile(dir / "key.pem", testKey().privatePem());
    bw::test::writeFile(dir / "pub.pem", testKey().publicPem(false));
    const std::string cmd = "openssl dgst -sha512 -sign '" + (dir / "key.pem").string() + "' -out '" +
                            (dir / "data.sig").string() + "' '" + (dir / "data.bin").string() + "'";
    // The command writes the raw signature bytes, which then have to be put into Base64 behind the
    // key id to make a signature text.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string sig = bw::test::readFile(dir / "data.sig");
    const std::string text = "BW201902:" + base64(std::vector<unsigned char>(sig.begin(), sig.end()));
    EXPECT_EQ(verifySignature(dir / "data.bin", text, testTable()), 0);

    // And openssl accepts what this process signed.
    const auto ours = testKey().sign(content);
    bw::test::writeFile(dir / "ours.sig", std::string(ours.begin(), ours.end()));
    // Only the exit status matters, so the command's normal output is discarded; it is not zero
    // when the signature does not match.
    const std::string verify = "openssl dgst -sha512 -verify '" + (dir / "pub.pem").string() + "' -signature '" +
                               (dir / "ours.sig").string() + "' '" + (dir / "data.bin").string() + "' >/dev/null";
    EXPECT_EQ(std::system(verify.c_str()), 0);
}

TEST(SigVerifier, BuiltInTableHoldsOnePublicKey) {
    const std::string pem = sv::publicKeyFor("BW201902");
    // The size follows from the PEM form of a 4096-bit key: a 31-character header line, 11 lines
    // of 64 characters plus newline, and a 29-character footer line make 31 + 715 + 29 = 775, with
    // 13 newlines.
    EXPECT_EQ(pem.size(), 775u);
    EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 13);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(pem.find("PRIVATE"), std::string::npos);
    auto key = sv::loadPublicKey(pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);

    EXPECT_EQ(sv::publicKeyFor("bw201902"), "");
    EXPECT_EQ(sv::publicKeyFor("BW201902 "), "");
    EXPECT_EQ(sv::publicKeyFor(""), "");

    // A well-formed signature for the built-in key that does not match: 1, not 2.
    const auto file = bw::test::makeTempDir("builtin") / "f.bin";
    bw::test::writeFile(file, "data");
    // 4096 bits are 512 bytes, so this filler has the right length for the built-in key and
    // reaches the comparison. The same bytes under an id the table lacks give 2.
    EXPECT_EQ(verifySignature(file, "BW201902:" + base64(std::vector<unsigned char>(512, 7))), 1);
    EXPECT_EQ(verifySignature(file, "BW201903:" + base64(std::vector<unsigned char>(512, 7))), 2);
}

TEST(SigVerifier, LoadPublicKey) {
    EXPECT_TRUE(sv::loadPublicKey(testKey().publicPem(true)));
    EXPECT_TRUE(sv::loadPublicKey(testKey().publicPem(false)));
    // Empty text, plain text, a proper frame around a useless body, and a key cut off after 200
    // characters all have to fail with the same message.
    const std::string cases[] = {"", "not a key",
                                 "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
                                 testKey().publicPem(true).substr(0, 200)};
    for (const auto& pem : cases) {
        SCOPED_TRACE(pem);
        try {
            sv::loadPublicKey(pem);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Malformed public key data");
        }
    }
    // A bad key in the table makes the check impossible.
    const auto file = bw::test::makeTempDir("badkey") / "f.bin";
    bw::test::writeFile(file, "data");
    // The signature has an acceptable length, so the check gets as far as loading the key. The
    // exception from that step must not reach the caller; it becomes result 2.
    EXPECT_EQ(verifySignature(file, "K:" + base64(std::vector<unsigned char>(512, 1)),
                              [](const std::string&) { return std::string("garbage"); }),
              2);
}

// Decoding never rejects its input here: characters outside the alphabet are passed over, and '='
// is skipped wherever it stands instead of ending the data. Leftover bits that fill no byte are
// dropped, so "TWE", 18 bits, gives two bytes. "+/+/" uses the values 62 and 63, whose bits
// regroup into fb ff bf.
TEST(SigVerifier, Base64Decode) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TWE", "Ma"},
        {"TQ==", "M"},
        {"TQ", "M"},
        {"T", ""},  // six bits: no whole byte
        {"T W\r\nF\tu", "Man"},
        {"=T=W=F=u=", "Man"},
        {"TW-Fu!", "Man"},  // characters outside the alphabet are skipped
        {"+/+/", "\xfb\xff\xbf"},
        {"AAEC", std::string("\x00\x01\x02", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto out = sv::base64Decode(c.text);
        // Built from iterators, the string keeps zero bytes, which the case starting with \x00
        // depends on.
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
    }
}
