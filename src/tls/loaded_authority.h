#pragma once
// The loaded authority as the leaf signer sees it (used inside tls/ only). A snapshot stays
// valid for as long as it is held, also after make_authority has loaded another one, so a
// leaf being signed while the user makes a new authority is signed whole by the old one.
#include <cstdint>
#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tarnovex {

struct LoadedAuthority {
    X509* certificate = nullptr;  // owned; its extensions are cached at load, so it is only read
    EVP_PKEY* key = nullptr;      // owned
    std::string fingerprint;
    // Counts the authorities loaded in this process; a leaf signed under one generation is
    // never handed out under another.
    std::uint64_t generation = 0;

    LoadedAuthority() = default;
    LoadedAuthority(const LoadedAuthority&) = delete;
    LoadedAuthority& operator=(const LoadedAuthority&) = delete;
    ~LoadedAuthority();
};

// The authority loaded now, or null.
std::shared_ptr<const LoadedAuthority> loaded_authority();

}  // namespace tarnovex
