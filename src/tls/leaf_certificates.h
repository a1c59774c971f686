#pragma once
// Leaves of the loaded authority, one per host, kept in a bounded cache (used inside tls/
// only).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "tls/loaded_authority.h"

namespace tarnovex {

enum class HostKind { name, ip_literal, invalid };

// A name as a CONNECT target takes one (1 to 253 letters, digits, '-', '.', '_'), an IPv4 or
// IPv6 literal without brackets, or neither.
HostKind host_kind(const char* host);

// The one key of every leaf of this process, made at first use; null when none could be
// made. Never freed.
EVP_PKEY* leaf_key();

// A leaf for host (of kind name or ip_literal) signed by `authority`, from the cache or new;
// the caller owns one reference (X509_free). nullptr with *reason when it cannot be made.
X509* leaf_for(const char* host, HostKind kind,
               const std::shared_ptr<const LoadedAuthority>& authority, std::string* reason);

}  // namespace tarnovex
