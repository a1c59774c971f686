// The two kinds of TLS session: a browser-side session with a leaf of the local authority
// against an origin-side session that verifies it, over a socket pair, and the leaf cache.
#include "tls/sessions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tls/authority.h"
#include "tls/origin_resumption.h"

namespace tarnovex {
namespace {

namespace fs = std::filesystem;

constexpr int reason_size = 200;

struct SocketPair {
    int browser = -1;  // the browser's end: an origin-role session stands in for it
    int proxy = -1;    // the program's end, where the client session answers
    SocketPair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        browser = ends[0];
        proxy = ends[1];
        // A handshake that hangs fails the test instead of the run.
        timeval limit{5, 0};
        for (int end : ends) {
            ::setsockopt(end, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(end, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    ~SocketPair() {
        ::close(browser);
        ::close(proxy);
    }
};

// The outcome of one handshake between the two ends.
struct Handshake {
    bool browser_done = false;
    bool proxy_done = false;
    std::string verify_text;  // X509_verify_cert_error_string of the browser end's result
    std::string alpn;
    std::string server_name;  // what the proxy end heard as SNI
    int version = 0;
    bool resumed = false;
    int group = 0;
    X509* leaf = nullptr;  // the browser end's view of the proxy's certificate, owned
    ~Handshake() { X509_free(leaf); }
};

// Runs the handshake of two sessions already bound to the pair: the proxy end in a thread,
// blocking, the browser end here. With `exchange` a byte follows from the proxy end, so the
// browser end also reads what the handshake sent behind it (TLS 1.3's session tickets).
void shake(SSL* browser, SSL* proxy, Handshake* out, bool exchange = false) {
    std::thread answering([&] {
        out->proxy_done = SSL_do_handshake(proxy) == 1;
        if (out->proxy_done) {
            out->server_name = client_server_name(proxy);
            if (exchange) {
                SSL_write(proxy, "x", 1);
            }
        } else {
            // The browser end waits for our last flight when it failed; it must see EOF.
            ::shutdown(SSL_get_fd(proxy), SHUT_RDWR);
        }
        ERR_clear_error();
    });
    out->browser_done = SSL_do_handshake(browser) == 1;
    if (!out->browser_done) {
        ::shutdown(SSL_get_fd(browser), SHUT_RDWR);
    } else if (exchange) {
        char byte = 0;
        out->browser_done = SSL_read(browser, &byte, 1) == 1 && byte == 'x';
    }
    answering.join();
    out->resumed = SSL_session_reused(browser) == 1;
    out->group = SSL_get_negotiated_group(browser);
    out->verify_text = X509_verify_cert_error_string(SSL_get_verify_result(browser));
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(browser, &alpn, &alpn_length);
    out->alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
    out->version = SSL_version(browser);
    out->leaf = SSL_get1_peer_certificate(browser);
    ERR_clear_error();
}

std::string general_name_text(const GENERAL_NAME* name) {
    if (name->type == GEN_DNS) {
        return "DNS:" +
               std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                           ASN1_STRING_length(name->d.dNSName));
    }
    if (name->type == GEN_IPADD) {
        char text[INET6_ADDRSTRLEN] = {};
        const int length = ASN1_STRING_length(name->d.iPAddress);
        inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                  sizeof text);
        return std::string("IP:") + text;
    }
    return "other";
}

std::vector<std::string> alternative_names(X509* certificate) {
    std::vector<std::string> names;
    auto* list = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; list != nullptr && i < sk_GENERAL_NAME_num(list); ++i) {
        names.push_back(general_name_text(sk_GENERAL_NAME_value(list, i)));
    }
    GENERAL_NAMES_free(list);
    return names;
}

std::string serial_of(X509* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(number);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

class TlsSessionsTest : public ::testing::Test {
  protected:
    testing::TempDir directory;
    std::string authority_file = (directory.path() / ca_certificate_file_name).string();

    void SetUp() override {
        set_leaf_cache_limit_for_test(0);
        const AuthorityStatus status = make_authority(directory.path().string());
        ASSERT_EQ(status.state, AuthorityState::ready) << status.reason;
    }
    void TearDown() override { set_leaf_cache_limit_for_test(0); }

    // The leaf the program would show a browser for host.
    X509* leaf_shown_for(const char* host) {
        SocketPair pair;
        char reason[reason_size] = {};
        SSL* session = new_client_session(pair.proxy, host, reason, reason_size);
        EXPECT_NE(session, nullptr) << reason;
        if (session == nullptr) {
            return nullptr;
        }
        X509* leaf = SSL_get_certificate(session);
        X509_up_ref(leaf);
        SSL_free(session);
        return leaf;
    }

    X509* authority_certificate() {
        FILE* in = std::fopen(authority_file.c_str(), "r");
        X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        return certificate;
    }
};

TEST_F(TlsSessionsTest, TheOriginSessionTakesOnlyALeafForItsOwnHost) {
    struct Case {
        const char* leaf_host;    // the CONNECT host the program answers as
        const char* origin_host;  // the host the verifying end expects
        const char* extra_ca;     // the authority's certificate, or nothing
        bool verifies;
        const char* verify_text;
    };
    const std::string ca = authority_file;
    const Case cases[] = {
        {"www.example.test", "www.example.test", ca.c_str(), true, "ok"},
        {"127.0.0.1", "127.0.0.1", ca.c_str(), true, "ok"},
        {"::1", "::1", ca.c_str(), true, "ok"},
        {"www.example.test", "mail.example.test", ca.c_str(), false, "hostname mismatch"},
        {"example.test", "www.example.test", ca.c_str(), false, "hostname mismatch"},
        {"127.0.0.1", "127.0.0.2", ca.c_str(), false, "IP address mismatch"},
        {"127.0.0.1", "localhost", ca.c_str(), false, "hostname mismatch"},
        // Without the extra file only the system's store counts, and it knows nothing of a
        // test's authority.
        {"www.example.test", "www.example.test", nullptr, false, "local issuer"},
        {"www.example.test", "www.example.test", "", false, "local issuer"},
        {"www.example.test", "www.example.test", "0", false, "local issuer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf_host) + " as " + c.origin_host + " with " +
                     (c.extra_ca == nullptr ? "(null)" : c.extra_ca));
        SocketPair pair;
        char reason[reason_size] = {};
        SSL* proxy = new_client_session(pair.proxy, c.leaf_host, reason, reason_size);
        ASSERT_NE(proxy, nullptr) << reason;
        SSL* browser =
            new_origin_session(pair.browser, c.origin_host, c.extra_ca, reason, reason_size);
        ASSERT_NE(browser, nullptr) << reason;
        Handshake result;
        shake(browser, proxy, &result);
        EXPECT_EQ(result.browser_done, c.verifies);
        EXPECT_EQ(result.proxy_done, c.verifies);
        std::string text = result.verify_text;
        for (char& ch : text) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        std::string wanted = c.verify_text;
        for (char& ch : wanted) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_NE(text.find(wanted), std::string::npos) << result.verify_text;
        if (c.verifies) {
            EXPECT_EQ(result.alpn, "http/1.1");
            // Whatever the system puts first, both ends prefer the fast exchange.
            EXPECT_EQ(result.group, NID_X25519);
            // A name travels as SNI; an address never does.
            const bool literal =
                std::strchr(c.origin_host, ':') != nullptr ||
                std::strspn(c.origin_host, "0123456789.") == std::strlen(c.origin_host);
            EXPECT_EQ(result.server_name, literal ? "" : c.origin_host);
        }
        SSL_free(browser);
        SSL_free(proxy);
    }
}

TEST_F(TlsSessionsTest, AnOriginSessionIsResumedOnlyForItsHostAfterItVerified) {
    struct Step {
        const char* leaf_host;
        const char* origin_host;
        bool verifies;
        bool resumed;
        bool closes = true;            // with a close_notify, as a stream ends
        bool trusts_authority = true;  // the authority in the extra CA file, or no such file
    };
    // Over one kind of socket pair every connection has the same (unnamed) peer, so only the
    // host and the extra CA file tell the kept sessions apart here. Comments: why the step
    // is (not) resumed.
    const Step steps[] = {
        {"www.example.test", "www.example.test", true, false},
        {"www.example.test", "www.example.test", true, true},     // kept behind the first
        {"www.example.test", "www.example.test", true, true},     // kept behind a resumed one
        {"mail.example.test", "mail.example.test", true, false},  // another host's
        {"evil.example.test", "mail2.example.test", false, false},
        {"mail2.example.test", "mail2.example.test", true, false},  // a failed one kept none
        {"mail2.example.test", "mail2.example.test", true, true, false},
        {"mail2.example.test", "mail2.example.test", true, false},  // cut short before
        {"mail2.example.test", "mail2.example.test", true, true},
        // Under other trust the kept session is not offered: the origin is checked anew.
        {"mail2.example.test", "mail2.example.test", false, false, true, false},
    };
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        // Another extra CA file name for each version, so that no session of the first round
        // is offered in the second: a name OpenSSL reads as the same file.
        const std::string extra_ca =
            version == TLS1_3_VERSION
                ? authority_file
                : (directory.path() / "." / ca_certificate_file_name).string();
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(version == TLS1_3_VERSION ? "TLS 1.3 " : "TLS 1.2 ") +
                         step.leaf_host + " as " + step.origin_host);
            SocketPair pair;
            char reason[reason_size] = {};
            SSL* proxy = new_client_session(pair.proxy, step.leaf_host, reason, reason_size);
            ASSERT_NE(proxy, nullptr) << reason;
            SSL* browser = new_origin_session(pair.browser, step.origin_host,
                                              step.trusts_authority ? extra_ca.c_str() : "", reason,
                                              reason_size);
            ASSERT_NE(browser, nullptr) << reason;
            SSL_set_max_proto_version(browser, version);
            Handshake result;
            shake(browser, proxy, &result, true);
            EXPECT_EQ(result.browser_done, step.verifies) << result.verify_text;
            EXPECT_EQ(result.resumed, step.resumed) << kept_origin_session_count();
            EXPECT_EQ(result.version, version);
            if (step.verifies) {
                EXPECT_EQ(result.verify_text, "ok");
                EXPECT_EQ(alternative_names(result.leaf),
                          std::vector<std::string>{std::string("DNS:") + step.origin_host});
            }
            if (step.closes) {
                SSL_shutdown(browser);
            }
            SSL_free(browser);
            SSL_free(proxy);
        }
    }
}

// A browser opens several connections to a site at once. Each verified connection leaves
// one session (its newest ticket), so as many of the next ones can resume as there were such
// connections before them, up to the bound for one origin.
TEST_F(TlsSessionsTest, ConnectionsOpenedAtOnceEachResumeASessionOfTheirOwn) {
    constexpr int at_once = origin_sessions_per_origin + 2;
    const char* host = "parallel.example.test";
    auto round_of_connections = [&] {
        std::vector<std::unique_ptr<SocketPair>> pairs;
        std::vector<SSL*> browsers;
        std::vector<SSL*> proxies;
        char reason[reason_size] = {};
        // All are made, and offered what is kept, before any of them shakes hands.
        for (int i = 0; i < at_once; ++i) {
            pairs.push_back(std::make_unique<SocketPair>());
            proxies.push_back(new_client_session(pairs.back()->proxy, host, reason, reason_size));
            browsers.push_back(new_origin_session(pairs.back()->browser, host,
                                                  authority_file.c_str(), reason, reason_size));
            EXPECT_TRUE(proxies.back() != nullptr && browsers.back() != nullptr) << reason;
        }
        int resumed = 0;
        for (int i = 0; i < at_once; ++i) {
            Handshake result;
            shake(browsers[i], proxies[i], &result, true);
            EXPECT_TRUE(result.browser_done) << result.verify_text;
            resumed += result.resumed ? 1 : 0;
        }
        for (int i = 0; i < at_once; ++i) {
            SSL_shutdown(browsers[i]);
            SSL_free(browsers[i]);
            SSL_free(proxies[i]);
        }
        return resumed;
    };
    const int before = kept_origin_session_count();
    EXPECT_EQ(round_of_connections(), 0);
    EXPECT_EQ(kept_origin_session_count() - before, origin_sessions_per_origin)
        << "one session for each connection, two tickets each, up to the bound";
    EXPECT_EQ(round_of_connections(), origin_sessions_per_origin);
    EXPECT_EQ(kept_origin_session_count() - before, origin_sessions_per_origin);
}

TEST_F(TlsSessionsTest, TheLeafNamesTheHostAndIsSignedByTheAuthority) {
    X509* authority = authority_certificate();
    ASSERT_NE(authority, nullptr);
    EVP_PKEY* authority_key = X509_get0_pubkey(authority);
    const std::string long_name = std::string(60, 'a') + ".example.test";  // past CN's 64
    struct Case {
        const char* host;
        const char* alternative_name;
        const char* common_name;
    };
    const Case cases[] = {
        {"www.example.test", "DNS:www.example.test", "www.example.test"},
        {"10.1.2.3", "IP:10.1.2.3", "10.1.2.3"},
        {"2001:db8::1", "IP:2001:db8::1", "2001:db8::1"},
        {long_name.c_str(), nullptr, ""},
    };
    std::set<std::string> serials;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        X509* leaf = leaf_shown_for(c.host);
        ASSERT_NE(leaf, nullptr);
        const std::string wanted_name =
            c.alternative_name != nullptr ? c.alternative_name : "DNS:" + long_name;
        EXPECT_EQ(alternative_names(leaf), std::vector<std::string>{wanted_name});
        char common_name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, common_name,
                                  sizeof common_name);
        EXPECT_STREQ(common_name, c.common_name);

        EXPECT_EQ(X509_get_version(leaf), X509_VERSION_3);
        EXPECT_EQ(X509_verify(leaf, authority_key), 1);
        EXPECT_EQ(X509_check_issued(authority, leaf), X509_V_OK);
        EXPECT_EQ(X509_get_extension_flags(leaf) & EXFLAG_CA, 0u);
        EXPECT_EQ(X509_get_extended_key_usage(leaf), unsigned{XKU_SSL_SERVER});
        EXPECT_EQ(X509_get_key_usage(leaf), unsigned{KU_DIGITAL_SIGNATURE});
        const ASN1_OCTET_STRING* authority_id = X509_get0_authority_key_id(leaf);
        ASSERT_NE(authority_id, nullptr);
        EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority_id, X509_get0_subject_key_id(authority)), 0);
        char group[64] = {};
        EVP_PKEY_get_group_name(X509_get0_pubkey(leaf), group, sizeof group, nullptr);
        EXPECT_STREQ(group, "prime256v1");

        const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
        EXPECT_EQ(serial->type, V_ASN1_INTEGER);
        EXPECT_LE(serial->length, 16);
        EXPECT_GE(serial->length, 8);
        serials.insert(serial_of(leaf));

        // From a day back, for 397 days in all: inside the browsers' 398.
        int days = 0;
        int seconds = 0;
        ASSERT_EQ(
            ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)),
            1);
        EXPECT_EQ(days, 397);
        EXPECT_EQ(seconds, 0);
        ASN1_TIME* a_day_back = X509_gmtime_adj(nullptr, -24L * 60 * 60);
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, a_day_back, X509_get0_notBefore(leaf)), 1);
        EXPECT_EQ(days, 0);
        EXPECT_LE(std::abs(seconds), 60);
        ASN1_TIME_free(a_day_back);
        X509_free(leaf);
    }
    EXPECT_EQ(serials.size(), std::size(cases));
    X509_free(authority);
}

TEST_F(TlsSessionsTest, ALPNAnswersHttp11OrNothing) {
    SSL_CTX* browsers = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(browsers, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(browsers, authority_file.c_str(), nullptr), 1);
    SSL_CTX_set_verify(browsers, SSL_VERIFY_PEER, nullptr);
    struct Case {
        std::string offered;  // ALPN wire form
        const char* chosen;
        int version;  // the highest the browser end speaks
    };
    const Case cases[] = {
        {std::string("\x02h2", 3), "", TLS1_3_VERSION},
        {std::string("\x02h2\x08http/1.1", 12), "http/1.1", TLS1_3_VERSION},
        {std::string("\x08http/1.1\x02h2", 12), "http/1.1", TLS1_2_VERSION},
        {std::string("\x08http/1.0\x06spdy/3", 16), "", TLS1_3_VERSION},
        {std::string(), "", TLS1_2_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        SocketPair pair;
        char reason[reason_size] = {};
        SSL* proxy = new_client_session(pair.proxy, "alpn.example.test", reason, reason_size);
        ASSERT_NE(proxy, nullptr) << reason;
        SSL* browser = SSL_new(browsers);
        SSL_set_fd(browser, pair.browser);
        SSL_set_connect_state(browser);
        SSL_set_max_proto_version(browser, c.version);
        if (!c.offered.empty()) {
            SSL_set_alpn_protos(browser, reinterpret_cast<const unsigned char*>(c.offered.data()),
                                static_cast<unsigned int>(c.offered.size()));
        }
        Handshake result;
        shake(browser, proxy, &result);
        EXPECT_TRUE(result.browser_done && result.proxy_done) << result.verify_text;
        EXPECT_EQ(result.alpn, c.chosen);
        EXPECT_EQ(result.version, c.version);
        SSL_free(browser);
        SSL_free(proxy);
    }
    SSL_CTX_free(browsers);
}

TEST_F(TlsSessionsTest, SessionsThatCannotBeMadeSayWhy) {
    SocketPair pair;
    char reason[reason_size] = {};
    const std::string long_name = std::string(254, 'a');
    for (const char* host :
         {"", "a b.test", "a,DNS:evil.test", "[::1]", "\xC3\xA9.test", long_name.c_str()}) {
        SCOPED_TRACE(host);
        reason[0] = '\0';
        EXPECT_EQ(new_client_session(pair.proxy, host, reason, reason_size), nullptr);
        EXPECT_NE(std::strstr(reason, "neither a name nor"), nullptr) << reason;
        reason[0] = '\0';
        EXPECT_EQ(new_origin_session(pair.browser, host, nullptr, reason, reason_size), nullptr);
        EXPECT_NE(std::strstr(reason, "neither a name nor"), nullptr) << reason;
    }
    const std::string longest_name = std::string(253, 'a');
    SSL* longest = new_client_session(pair.proxy, longest_name.c_str(), reason, reason_size);
    EXPECT_NE(longest, nullptr) << reason;
    SSL_free(longest);

    // An extra CA file that holds no certificate is an error, never "no extra CA".
    const fs::path bad = directory.path() / "not-a-ca.pem";
    FILE* out = std::fopen(bad.c_str(), "w");
    std::fputs("no certificates here\n", out);
    std::fclose(out);
    for (const std::string& path : {bad.string(), (directory.path() / "absent.pem").string()}) {
        SCOPED_TRACE(path);
        reason[0] = '\0';
        EXPECT_EQ(
            new_origin_session(pair.browser, "www.example.test", path.c_str(), reason, reason_size),
            nullptr);
        EXPECT_NE(std::strstr(reason, path.c_str()), nullptr) << reason;
    }
    // A reason is cut to its buffer.
    char tiny[8];
    std::memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(new_origin_session(pair.browser, "www.example.test", bad.c_str(), tiny, 5), nullptr);
    EXPECT_EQ(std::strlen(tiny), 4u);
    EXPECT_EQ(tiny[5], 'x');

    // With no authority loaded the browser side cannot be answered.
    testing::TempDir empty;
    ASSERT_EQ(load_authority(empty.path().string()).state, AuthorityState::missing);
    EXPECT_EQ(new_client_session(pair.proxy, "www.example.test", reason, reason_size), nullptr);
    EXPECT_NE(std::strstr(reason, "no certificate authority"), nullptr) << reason;
}

TEST_F(TlsSessionsTest, TheLeafCacheDropsTheLeastRecentlyUsedHost) {
    set_leaf_cache_limit_for_test(3);
    auto serial_for = [this](const char* host) {
        X509* leaf = leaf_shown_for(host);
        std::string serial = leaf != nullptr ? serial_of(leaf) : "";
        X509_free(leaf);
        return serial;
    };
    const std::string a = serial_for("a.test");
    const std::string b = serial_for("b.test");
    const std::string c = serial_for("c.test");
    EXPECT_EQ(leaf_cache_count(), 3);
    EXPECT_EQ(serial_for("a.test"), a) << "a cached leaf was made again";
    serial_for("d.test");  // b is now the least recently used
    EXPECT_EQ(leaf_cache_count(), 3);
    EXPECT_EQ(serial_for("a.test"), a);
    EXPECT_EQ(serial_for("c.test"), c);
    EXPECT_NE(serial_for("b.test"), b) << "the least recently used leaf was kept";
    EXPECT_EQ(leaf_cache_count(), 3);

    set_leaf_cache_limit_for_test(2);
    EXPECT_EQ(leaf_cache_count(), 2);
    set_leaf_cache_limit_for_test(0);
    for (int i = 0; i < leaf_cache_capacity + 5; ++i) {
        serial_for(("h" + std::to_string(i) + ".test").c_str());
    }
    EXPECT_EQ(leaf_cache_count(), leaf_cache_capacity);
}

TEST_F(TlsSessionsTest, ANewAuthorityEmptiesTheCacheAndSignsTheNextLeaves) {
    X509* before = leaf_shown_for("www.example.test");
    ASSERT_NE(before, nullptr);
    EXPECT_GE(leaf_cache_count(), 1);
    ASSERT_EQ(make_authority(directory.path().string()).state, AuthorityState::ready);
    EXPECT_EQ(leaf_cache_count(), 0);
    X509* after = leaf_shown_for("www.example.test");
    ASSERT_NE(after, nullptr);
    X509* authority = authority_certificate();
    EXPECT_EQ(X509_verify(after, X509_get0_pubkey(authority)), 1);
    EXPECT_NE(X509_verify(before, X509_get0_pubkey(authority)), 1);
    ERR_clear_error();
    // Loading the same authority again keeps what was signed with it.
    ASSERT_EQ(load_authority(directory.path().string()).state, AuthorityState::ready);
    EXPECT_EQ(leaf_cache_count(), 1);
    X509_free(authority);
    X509_free(before);
    X509_free(after);
}

TEST_F(TlsSessionsTest, ManyThreadsMakeSessionsWhileTheAuthorityIsReplaced) {
    set_leaf_cache_limit_for_test(5);
    std::atomic<int> failures{0};
    std::atomic<int> handshakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string host = "h" + std::to_string((t * 7 + i) % 12) + ".test";
                SocketPair pair;
                char reason[reason_size] = {};
                SSL* proxy = new_client_session(pair.proxy, host.c_str(), reason, reason_size);
                if (proxy == nullptr) {
                    ++failures;
                    continue;
                }
                if (i % 10 == 0) {
                    // Now and then a whole handshake, verified against the files on disk,
                    // which a replacement may have changed meanwhile: only that it ends
                    // counts here.
                    SSL* browser = new_origin_session(pair.browser, host.c_str(),
                                                      authority_file.c_str(), reason, reason_size);
                    if (browser != nullptr) {
                        Handshake result;
                        shake(browser, proxy, &result);
                        ++handshakes;
                        SSL_free(browser);
                    }
                }
                X509* leaf = SSL_get_certificate(proxy);
                if (alternative_names(leaf) != std::vector<std::string>{"DNS:" + host}) {
                    ++failures;
                }
                SSL_free(proxy);
            }
        });
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(make_authority(directory.path().string()).state, AuthorityState::ready);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(handshakes.load(), 0);
    EXPECT_LE(leaf_cache_count(), 5);
    // After the last replacement every leaf handed out is the last authority's.
    X509* authority = authority_certificate();
    X509* leaf = leaf_shown_for("h1.test");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(authority)), 1);
    X509_free(leaf);
    X509_free(authority);
}

TEST_F(TlsSessionsTest, MoreExtraCaFilesThanContextsKeptStillVerify) {
    // More extra CA file names than contexts are kept, asked for from several threads at
    // once: contexts are dropped from the list and made again while other threads make
    // and use sessions of them.
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i) {
        const fs::path copy = directory.path() / ("extra" + std::to_string(i) + ".pem");
        fs::copy_file(authority_file, copy);
        files.push_back(copy.string());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                SocketPair pair;
                char reason[reason_size] = {};
                const std::string& file = files[(t * 3 + i) % files.size()];
                SSL* browser = new_origin_session(pair.browser, "www.example.test", file.c_str(),
                                                  reason, reason_size);
                SSL* proxy =
                    new_client_session(pair.proxy, "www.example.test", reason, reason_size);
                if (browser == nullptr || proxy == nullptr) {
                    ++failures;
                } else if (i % 5 == 0) {
                    Handshake result;
                    shake(browser, proxy, &result);
                    if (!result.browser_done) {
                        ++failures;
                    }
                }
                SSL_free(browser);
                SSL_free(proxy);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tarnovex
