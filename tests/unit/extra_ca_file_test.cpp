// The check the window makes of an extra CA file before it takes the path.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "tls/extra_ca_file.h"

namespace tarnovex {
namespace {

// A self-signed CA, made once with the openssl command for these cases alone.
const std::string certificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUGgjx/dKq0rSSDxcxcSOZVg8XIuwwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNRXh0cmEgdGVzdCBDQTAeFw0yNzAxMDIxMzMyMTdaFw0zNjEy\n"
    "MzAxMzMyMTdaMBgxFjAUBgNVBAMMDUV4dHJhIHRlc3QgQ0EwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAAScRUaXX2QSVdndlanOrebHck7+ciInKbDwbJmasOboyV0U\n"
    "1i9akTmtD3//wTLn0VZYaCamvTBn9oaidG5foH1Zo1MwUTAdBgNVHQ4EFgQUnK1j\n"
    "9DJjwUVAEQ3jraBxEDveH+QwHwYDVR0jBBgwFoAUnK1j9DJjwUVAEQ3jraBxEDve\n"
    "H+QwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAi9K/2xBECi21\n"
    "6MT7b30UaDHXkJrKU3ZFzay4XEylsB8CIGt6owbByz4DpjLSSy+z3EaqxA7WQxVL\n"
    "vTYHqnrqtdEG\n"
    "-----END CERTIFICATE-----\n";

// A revocation list of another such CA: PEM the sessions would read, but no certificate.
const std::string revocation_list =
    "-----BEGIN X509 CRL-----\n"
    "MIGcMEQwCgYIKoZIzj0EAwIwGDEWMBQGA1UEAwwNRXh0cmEgdGVzdCBDQRcNMjcw\n"
    "MTAyMTMzMjU1WhcNMzYxMjMwMTMzMjU1WjAKBggqhkjOPQQDAgNIADBFAiEAjnYl\n"
    "Qy64tKMGTsuGSirTQ9dzQqe5NNMM1mBnpsYbaR8CIEBBOZebJ6k0iWjP5WTFMvBQ\n"
    "0FqliEOG4DyYuidshjWf\n"
    "-----END X509 CRL-----\n";

void write_file(const char* name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
}

TEST(ExtraCaFile, CountsTheCertificatesAndRefusesWhatTheSessionsCouldNotLoad) {
    testing::TempDir dir;
    std::string damaged = certificate;
    damaged[100] = '!';  // not base64: the block does not decode
    std::string cut = certificate.substr(0, certificate.size() - 30);
    struct Case {
        const char* name;
        std::string content;
        int expected;  // certificates, or -1
    };
    const Case cases[] = {
        {"one certificate", certificate, 1},
        {"two, with text between them", certificate + "company CA 2\n" + certificate, 2},
        {"CR LF line ends",
         [] {
             std::string crlf;
             for (char c : certificate) {
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             }
             return crlf;
         }(),
         1},
        {"a certificate beside a revocation list", revocation_list + certificate, 1},
        {"a revocation list alone", revocation_list, -1},
        {"empty", "", -1},
        {"text without a block", "not a certificate\n", -1},
        {"a damaged block", damaged, -1},
        {"a block without its end", cut, -1},
        {"a good one, then a damaged one", certificate + damaged, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("ca.pem", c.content);
        char reason[64] = "untouched";
        EXPECT_EQ(check_extra_ca_file("ca.pem", reason, sizeof reason), c.expected);
        if (c.expected < 0) {
            EXPECT_STRNE(reason, "untouched");
            EXPECT_GT(std::strlen(reason), 0u);
        }
    }
}

TEST(ExtraCaFile, RefusesWhatIsNoReadableRegularFileWithoutBlocking) {
    testing::TempDir dir;
    std::filesystem::create_directory("folder");
    write_file("unreadable.pem", certificate);
    std::filesystem::permissions("unreadable.pem", std::filesystem::perms::none);
    const bool root_reads_anything = std::ifstream("unreadable.pem").good();
    struct Case {
        const char* path;
        bool skip;
    };
    // A device or a pipe would hold the window's thread; they are refused before any read.
    const Case cases[] = {
        {"missing.pem", false},
        {"folder", false},
        {"/dev/zero", false},
        {"/dev/null", false},
        {"unreadable.pem", root_reads_anything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.skip) {
            continue;
        }
        char reason[128] = "";
        EXPECT_EQ(check_extra_ca_file(c.path, reason, sizeof reason), -1);
        EXPECT_GT(std::strlen(reason), 0u);
    }
    // A reason longer than its buffer is cut there and terminated.
    char tiny[5];
    std::memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(check_extra_ca_file("missing.pem", tiny, sizeof tiny), -1);
    EXPECT_EQ(std::strlen(tiny), sizeof tiny - 1);
}

}  // namespace
}  // namespace tarnovex
