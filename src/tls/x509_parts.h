#pragma once
// The pieces the authority and the leaves are both built from (used inside tls/ only).
#include <openssl/x509.h>

#include <string>

namespace tarnovex {

// A random positive serial of 128 bits at most, as the browsers want: unpredictable, so
// that no two certificates of one authority share one.
bool set_random_serial(X509* certificate);

// Adds the extension `nid` written as in an OpenSSL configuration file ("critical,CA:TRUE"),
// with `issuer` as the certificate whose key identifier an authorityKeyIdentifier names.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value);

// OpenSSL's text for the oldest error of this thread's queue, or `fallback` when the queue is
// empty; the queue is emptied, so a later failure is not blamed on this one. OpenSSL's texts
// name the library, function and reason, never the bytes being parsed.
std::string take_openssl_error(const char* fallback);

}  // namespace tarnovex
