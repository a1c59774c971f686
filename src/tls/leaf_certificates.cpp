#include "tls/leaf_certificates.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "tls/sessions.h"
#include "tls/x509_parts.h"

namespace tarnovex {

namespace {

constexpr int longest_host_name = 253;   // a domain name's limit, as a CONNECT target's
constexpr int longest_common_name = 64;  // X.520's bound; a longer host is in the SAN only
// From one day back, so a browser whose clock is a little behind takes a leaf made now, to
// 397 days in all: inside the browsers' 398-day limit for a server certificate.
constexpr int leaf_days_ahead = 396;

std::mutex leaf_key_lock;
EVP_PKEY* the_leaf_key = nullptr;

struct CachedLeaf {
    std::string host;
    X509* certificate;  // the cache's own reference
};

// The cache, under cache_lock: most recently used first. Never destroyed, for the reason
// the loaded authority is not (tls/authority.cpp).
std::mutex cache_lock;
std::list<CachedLeaf>& recency = *new std::list<CachedLeaf>();
std::unordered_map<std::string, std::list<CachedLeaf>::iterator>& by_host =
    *new std::unordered_map<std::string, std::list<CachedLeaf>::iterator>();
std::uint64_t cache_generation = 0;  // of the authority that signed what the cache holds
int cache_limit = leaf_cache_capacity;

void drop_least_recent_locked(std::size_t keep) {
    while (recency.size() > keep) {
        by_host.erase(recency.back().host);
        X509_free(recency.back().certificate);
        recency.pop_back();
    }
}

// A leaf of an older authority is never handed out: a newer one empties the cache.
void follow_generation_locked(std::uint64_t generation) {
    if (generation > cache_generation) {
        drop_least_recent_locked(0);
        cache_generation = generation;
    }
}

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

X509* make_leaf(const char* host, HostKind kind, const LoadedAuthority& authority, EVP_PKEY* key) {
    X509* leaf = X509_new();
    if (leaf == nullptr) {
        return nullptr;
    }
    X509_NAME* subject = X509_get_subject_name(leaf);
    const std::size_t host_length = std::strlen(host);
    // Both ends from one reading of the clock, so the period is exactly what it should be.
    std::time_t now = std::time(nullptr);
    bool built = X509_set_version(leaf, X509_VERSION_3) == 1 && set_random_serial(leaf) &&
                 X509_time_adj_ex(X509_getm_notBefore(leaf), -1, 0, &now) != nullptr &&
                 X509_time_adj_ex(X509_getm_notAfter(leaf), leaf_days_ahead, 0, &now) != nullptr &&
                 X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char*>("TARNOVEX"), -1,
                                            -1, 0) == 1 &&
                 (host_length > longest_common_name ||
                  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(host), -1, -1,
                                             0) == 1) &&
                 X509_set_issuer_name(leaf, X509_get_subject_name(authority.certificate)) == 1 &&
                 X509_set_pubkey(leaf, key) == 1;
    // A leaf outliving its authority would be refused anyway; it ends with it instead.
    const ASN1_TIME* authority_end = X509_get0_notAfter(authority.certificate);
    if (built && ASN1_TIME_compare(authority_end, X509_get0_notAfter(leaf)) < 0) {
        built = X509_set1_notAfter(leaf, authority_end) == 1;
    }
    // The host's characters were checked: none of them means anything to the
    // configuration syntax the value is written in.
    const std::string alternative_name =
        (kind == HostKind::ip_literal ? "IP:" : "DNS:") + std::string(host);
    built =
        built &&
        add_extension(leaf, authority.certificate, NID_subject_alt_name,
                      alternative_name.c_str()) &&
        add_extension(leaf, authority.certificate, NID_basic_constraints, "critical,CA:FALSE") &&
        add_extension(leaf, authority.certificate, NID_key_usage, "critical,digitalSignature") &&
        add_extension(leaf, authority.certificate, NID_ext_key_usage, "serverAuth") &&
        add_extension(leaf, authority.certificate, NID_subject_key_identifier, "hash") &&
        add_extension(leaf, authority.certificate, NID_authority_key_identifier, "keyid:always") &&
        X509_sign(leaf, authority.key, EVP_sha256()) > 0;
    if (!built) {
        X509_free(leaf);
        return nullptr;
    }
    // Caches the extensions now, while this thread alone holds the leaf: the sessions that
    // share it from the cache then only read them.
    X509_check_purpose(leaf, -1, 0);
    return leaf;
}

}  // namespace

HostKind host_kind(const char* host) {
    if (host == nullptr || host[0] == '\0') {
        return HostKind::invalid;
    }
    unsigned char address[16];
    if (inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1) {
        return HostKind::ip_literal;
    }
    int length = 0;
    for (const char* c = host; *c != '\0'; ++c) {
        if (!is_name_character(*c) || ++length > longest_host_name) {
            return HostKind::invalid;
        }
    }
    return HostKind::name;
}

EVP_PKEY* leaf_key() {
    std::lock_guard<std::mutex> hold(leaf_key_lock);
    if (the_leaf_key == nullptr) {
        the_leaf_key = EVP_EC_gen("P-256");
    }
    return the_leaf_key;
}

X509* leaf_for(const char* host, HostKind kind,
               const std::shared_ptr<const LoadedAuthority>& authority, std::string* reason) {
    {
        std::lock_guard<std::mutex> hold(cache_lock);
        follow_generation_locked(authority->generation);
        if (authority->generation == cache_generation) {
            const auto found = by_host.find(host);
            if (found != by_host.end()) {
                recency.splice(recency.begin(), recency, found->second);
                X509_up_ref(found->second->certificate);
                return found->second->certificate;
            }
        }
    }
    EVP_PKEY* key = leaf_key();
    if (key == nullptr) {
        *reason = "no key for the leaf certificates could be made: " +
                  take_openssl_error("unknown error");
        return nullptr;
    }
    // Signed outside the lock: other hosts' sessions need not wait for this one.
    X509* leaf = make_leaf(host, kind, *authority, key);
    if (leaf == nullptr) {
        *reason = std::string("no certificate for ") + host +
                  " could be made: " + take_openssl_error("unknown error");
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(cache_lock);
    follow_generation_locked(authority->generation);
    if (authority->generation != cache_generation) {
        // The authority was replaced while this leaf was signed: it serves this one session
        // and is not kept.
        return leaf;
    }
    const auto found = by_host.find(host);
    if (found != by_host.end()) {
        // Another session made the same host's leaf meanwhile; one leaf per host is kept.
        X509_free(leaf);
        recency.splice(recency.begin(), recency, found->second);
        X509_up_ref(found->second->certificate);
        return found->second->certificate;
    }
    X509_up_ref(leaf);
    recency.push_front(CachedLeaf{host, leaf});
    by_host[host] = recency.begin();
    drop_least_recent_locked(static_cast<std::size_t>(cache_limit));
    return leaf;
}

int leaf_cache_count() {
    // What a replaced authority signed no longer counts, though the cache lets it go only
    // when a leaf is next asked for.
    const std::shared_ptr<const LoadedAuthority> authority = loaded_authority();
    std::lock_guard<std::mutex> hold(cache_lock);
    if (authority != nullptr) {
        follow_generation_locked(authority->generation);
    }
    return static_cast<int>(recency.size());
}

void set_leaf_cache_limit_for_test(int limit) {
    std::lock_guard<std::mutex> hold(cache_lock);
    cache_limit = limit > 0 ? limit : leaf_cache_capacity;
    drop_least_recent_locked(static_cast<std::size_t>(cache_limit));
}

}  // namespace tarnovex
