// The local certificate authority: what a make writes, how a failed or interrupted write
// leaves the old pair, which files count as damaged, and what export gives away.
#include "tls/authority.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace tarnovex {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

unsigned file_mode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Certificate read_certificate(const fs::path& path) {
    const std::string pem = read_file(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return Certificate(certificate);
}

Key read_key(const fs::path& path) {
    const std::string pem = read_file(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return Key(key);
}

std::string name_entry(X509_NAME* name, int nid) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, nid, text, sizeof text);
    return text;
}

// What the command line tool says the certificate's SHA-256 fingerprint is.
std::string openssl_fingerprint(const fs::path& path) {
    const std::string command =
        "openssl x509 -noout -fingerprint -sha256 -in '" + path.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = got ? line : "";
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return {};
    }
    text = text.substr(equals + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A self-signed certificate with CA:FALSE and its key, written as PEM: a server's
// certificate put where the authority's belongs.
void write_non_authority(const fs::path& certificate_path, const fs::path& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("server.test"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_nconf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:FALSE");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen(certificate_path.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

class AuthorityTest : public ::testing::Test {
  public:
    testing::TempDir directory;
    fs::path folder = directory.path();
    fs::path certificate_path = folder / ca_certificate_file_name;
    fs::path key_path = folder / ca_key_file_name;

    // The files other than the pair: temporaries a write left behind.
    std::vector<std::string> other_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name != ca_certificate_file_name && name != ca_key_file_name) {
                names.push_back(name);
            }
        }
        return names;
    }
};

TEST_F(AuthorityTest, MakeWritesAP256AuthorityWithItsExtensionsAndModes) {
    // Whatever the umask, the certificate is readable by the browser's import and the key
    // by nobody else.
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        const mode_t saved = ::umask(mask);
        const AuthorityStatus status = make_authority(folder.string());
        ::umask(saved);
        ASSERT_EQ(status.state, AuthorityState::ready) << status.reason;
        EXPECT_TRUE(authority_ready());
        EXPECT_EQ(file_mode(certificate_path), 0644u);
        EXPECT_EQ(file_mode(key_path), 0600u);
        EXPECT_TRUE(other_files().empty());
    }

    EXPECT_EQ(read_file(certificate_path).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(read_file(key_path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const Certificate certificate = read_certificate(certificate_path);
    const Key key = read_key(key_path);
    ASSERT_TRUE(certificate && key);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
    char group[64] = {};
    EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");

    EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
    EXPECT_EQ(X509_check_issued(certificate.get(), certificate.get()), X509_V_OK);
    EXPECT_EQ(X509_verify(certificate.get(), key.get()), 1);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    char today[16] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    EXPECT_EQ(name_entry(subject, NID_organizationName), "TARNOVEX");
    EXPECT_EQ(name_entry(subject, NID_organizationalUnitName), std::string(host).substr(0, 64));
    EXPECT_EQ(name_entry(subject, NID_commonName), std::string("TARNOVEX CA ") + today);

    int critical = 0;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate.get(), NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(critical, 1);
    EXPECT_NE(constraints->ca, 0);
    ASSERT_NE(constraints->pathlen, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 0);
    BASIC_CONSTRAINTS_free(constraints);
    auto* usage = static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(certificate.get(), NID_key_usage, &critical, nullptr));
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(critical, 1);
    ASN1_BIT_STRING_free(usage);
    EXPECT_EQ(X509_get_key_usage(certificate.get()), unsigned{KU_KEY_CERT_SIGN | KU_CRL_SIGN});
    EXPECT_NE(X509_get0_subject_key_id(certificate.get()), nullptr);

    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                             X509_get0_notAfter(certificate.get())),
              1);
    EXPECT_GE(days, 3652);  // ten years at the least
    EXPECT_LE(days, 3654);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), 0);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
    EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // not V_ASN1_NEG_INTEGER
    EXPECT_LE(serial->length, 16);
    EXPECT_GE(serial->length, 8);  // random, not a counter

    const std::string fingerprint = authority_fingerprint();
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
        << fingerprint;
    EXPECT_EQ(fingerprint, openssl_fingerprint(certificate_path));
}

TEST_F(AuthorityTest, EachMakeIsANewAuthorityAndLoadReadsItBack) {
    ASSERT_EQ(make_authority(folder.string()).state, AuthorityState::ready);
    const std::string first = authority_fingerprint();
    const std::string first_key = read_file(key_path);
    ASSERT_EQ(make_authority(folder.string()).state, AuthorityState::ready);
    EXPECT_NE(authority_fingerprint(), first);
    EXPECT_NE(read_file(key_path), first_key);
    const std::string second = authority_fingerprint();

    // "." is the program's own folder: the current one.
    ASSERT_EQ(load_authority(".").state, AuthorityState::ready);
    EXPECT_EQ(authority_fingerprint(), second);
    EXPECT_EQ(ensure_authority(folder.string()).state, AuthorityState::ready);
    EXPECT_EQ(authority_fingerprint(), second);
    EXPECT_EQ(read_file(key_path).size(), first_key.size());
}

TEST_F(AuthorityTest, EnsureMakesOneOnlyWhenBothFilesAreMissing) {
    const AuthorityStatus missing = load_authority(folder.string());
    EXPECT_EQ(missing.state, AuthorityState::missing);
    EXPECT_FALSE(authority_ready());
    EXPECT_EQ(authority_fingerprint(), "");
    EXPECT_TRUE(fs::is_empty(folder)) << "a load wrote something";

    const AuthorityStatus made = ensure_authority(folder.string());
    ASSERT_EQ(made.state, AuthorityState::ready) << made.reason;
    EXPECT_TRUE(fs::exists(certificate_path));
    EXPECT_TRUE(fs::exists(key_path));
    EXPECT_EQ(authority_fingerprint(), openssl_fingerprint(certificate_path));
}

TEST_F(AuthorityTest, DamagedPairsAreReportedAndNeverReplacedByEnsure) {
    // A sentinel in the key file's place must never come back in a reason or an output.
    const std::string secret = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg-sentinel";
    struct Case {
        const char* name;
        std::function<void(AuthorityTest&)> set_up;
        const char* reason_names;  // the file the reason must point at
    };
    const Case cases[] = {
        {"key missing",
         [](AuthorityTest& t) {
             make_authority(t.folder.string());
             fs::remove(t.key_path);
         },
         ca_key_file_name},
        {"certificate missing",
         [](AuthorityTest& t) {
             make_authority(t.folder.string());
             fs::remove(t.certificate_path);
         },
         ca_certificate_file_name},
        {"certificate not PEM",
         [](AuthorityTest& t) {
             make_authority(t.folder.string());
             write_file(t.certificate_path, "this is no certificate\n");
         },
         ca_certificate_file_name},
        {"certificate cut in half",
         [](AuthorityTest& t) {
             make_authority(t.folder.string());
             const std::string pem = read_file(t.certificate_path);
             write_file(t.certificate_path, pem.substr(0, pem.size() / 2));
         },
         ca_certificate_file_name},
        {"key not PEM",
         [&secret](AuthorityTest& t) {
             make_authority(t.folder.string());
             write_file(t.key_path,
                        "-----BEGIN PRIVATE KEY-----\n" + secret + "\n-----END PRIVATE KEY-----\n");
         },
         ca_key_file_name},
        {"key encrypted",
         [](AuthorityTest& t) {
             make_authority(t.folder.string());
             Key key = read_key(t.key_path);
             FILE* out = std::fopen(t.key_path.c_str(), "w");
             PEM_write_PKCS8PrivateKey(out, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                       const_cast<char*>("pass phrase"));
             std::fclose(out);
         },
         ca_key_file_name},
        {"key of another authority",
         [](AuthorityTest& t) {
             fs::create_directory(t.folder / "other");
             make_authority((t.folder / "other").string());
             make_authority(t.folder.string());
             fs::copy_file(t.folder / "other" / ca_key_file_name, t.key_path,
                           fs::copy_options::overwrite_existing);
             fs::remove_all(t.folder / "other");
         },
         ca_key_file_name},
        {"certificate of no authority",
         [](AuthorityTest& t) { write_non_authority(t.certificate_path, t.key_path); },
         ca_certificate_file_name},
        {"certificate a folder",
         [](AuthorityTest& t) {
             make_authority(t.folder.string());
             fs::remove(t.certificate_path);
             fs::create_directory(t.certificate_path);
         },
         ca_certificate_file_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
        c.set_up(*this);
        const std::string certificate_before =
            fs::is_regular_file(certificate_path) ? read_file(certificate_path) : std::string();
        const std::string key_before =
            fs::is_regular_file(key_path) ? read_file(key_path) : std::string();

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const AuthorityStatus loaded = load_authority(folder.string());
        const AuthorityStatus ensured = ensure_authority(folder.string());
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(loaded.state, AuthorityState::damaged);
        EXPECT_EQ(ensured.state, AuthorityState::damaged);
        EXPECT_NE(loaded.reason.find(c.reason_names), std::string::npos) << loaded.reason;
        EXPECT_EQ(loaded.reason, ensured.reason);
        EXPECT_FALSE(authority_ready());
        EXPECT_EQ(authority_fingerprint(), "");
        EXPECT_EQ(out + err, "");
        for (const std::string& text : {loaded.reason, out, err}) {
            EXPECT_EQ(text.find("sentinel"), std::string::npos) << text;
            EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
        }
        // The user decides about damaged files: nothing was written over them.
        if (!certificate_before.empty()) {
            EXPECT_EQ(read_file(certificate_path), certificate_before);
        }
        if (!key_before.empty()) {
            EXPECT_EQ(read_file(key_path), key_before);
        }
    }
}

TEST_F(AuthorityTest, AFailedWriteLeavesTheOldPairOnDiskAndLoaded) {
    ASSERT_EQ(make_authority(folder.string()).state, AuthorityState::ready);
    const std::string certificate_before = read_file(certificate_path);
    const std::string key_before = read_file(key_path);
    const std::string fingerprint = authority_fingerprint();
    ASSERT_GT(key_before.size(), 150u);
    ASSERT_GT(certificate_before.size(), key_before.size() + 150);

    // The file size limit stands in for a full disk, also for root, which a read-only
    // folder would not stop. 100 bytes fail the key; a limit between the two sizes lets the
    // key's temporary be written whole and fails the certificate's, which must not leave a
    // new key beside the old certificate.
    const rlim_t limits[] = {100, key_before.size() + 50};
    for (const rlim_t limit : limits) {
        SCOPED_TRACE(limit);
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit lowered = saved;
        lowered.rlim_cur = limit;
        void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        const AuthorityStatus status = make_authority(folder.string());
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);

        EXPECT_EQ(status.state, AuthorityState::damaged);
        EXPECT_NE(status.reason.find("cannot write"), std::string::npos) << status.reason;
        EXPECT_EQ(read_file(certificate_path), certificate_before);
        EXPECT_EQ(read_file(key_path), key_before);
        EXPECT_TRUE(other_files().empty()) << other_files().front();
        EXPECT_TRUE(authority_ready());
        EXPECT_EQ(authority_fingerprint(), fingerprint);
        const AuthorityStatus reloaded = load_authority(folder.string());
        EXPECT_EQ(reloaded.state, AuthorityState::ready) << reloaded.reason;
        EXPECT_EQ(authority_fingerprint(), fingerprint);
    }

    const AuthorityStatus nowhere = make_authority((folder / "no such folder").string());
    EXPECT_EQ(nowhere.state, AuthorityState::damaged);
    EXPECT_NE(nowhere.reason.find(ca_key_file_name), std::string::npos) << nowhere.reason;
    EXPECT_EQ(authority_fingerprint(), fingerprint);
}

TEST_F(AuthorityTest, TemporariesLeftByACrashChangeNothing) {
    ASSERT_EQ(make_authority(folder.string()).state, AuthorityState::ready);
    const std::string fingerprint = authority_fingerprint();
    const std::string certificate_pem = read_file(certificate_path);
    // What a write cut off before its rename leaves: half a key, half a certificate.
    write_file(folder / (std::string(ca_key_file_name) + ".tmp-0123456789ab"),
               read_file(key_path).substr(0, 60));
    write_file(folder / (std::string(ca_certificate_file_name) + ".tmp-0123456789ab"),
               certificate_pem.substr(0, certificate_pem.size() / 2));

    const AuthorityStatus reloaded = load_authority(folder.string());
    ASSERT_EQ(reloaded.state, AuthorityState::ready) << reloaded.reason;
    EXPECT_EQ(authority_fingerprint(), fingerprint);
    EXPECT_EQ(make_authority(folder.string()).state, AuthorityState::ready);
    EXPECT_NE(authority_fingerprint(), fingerprint);
    EXPECT_EQ(load_authority(folder.string()).state, AuthorityState::ready);
}

TEST_F(AuthorityTest, ExportWritesTheCertificateAndNeverTheKey) {
    EXPECT_EQ(load_authority(folder.string()).state, AuthorityState::missing);
    std::string reason;
    EXPECT_FALSE(export_authority_certificate((folder / "none.pem").string(), &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(fs::exists(folder / "none.pem"));

    ASSERT_EQ(make_authority(folder.string()).state, AuthorityState::ready);
    const fs::path exported = folder / "exported.pem";
    write_file(exported, "an older export, replaced whole\n");
    reason.clear();
    ASSERT_TRUE(export_authority_certificate(exported.string(), &reason)) << reason;
    const std::string bytes = read_file(exported);
    EXPECT_EQ(bytes, read_file(certificate_path));
    EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(bytes.find("-----BEGIN", 1), std::string::npos) << "more than one PEM block";
    EXPECT_EQ(file_mode(exported), 0644u);
    EXPECT_EQ(openssl_fingerprint(exported), authority_fingerprint());

    reason.clear();
    EXPECT_FALSE(
        export_authority_certificate((folder / "no such folder" / "ca.pem").string(), &reason));
    EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace tarnovex
