#pragma once
// The local certificate authority that signs the leaves the browser is shown. It lives in two
// files of the program's folder, beside "data": the certificate, which the user exports and
// trusts, and its key, which never leaves that file (no log, pane, output or error text ever
// holds a byte of it). One authority is loaded per process; every function is thread-safe,
// and sessions made under an authority that is then replaced keep working with it.
#include <string>

namespace tarnovex {

constexpr const char* ca_certificate_file_name = "tarnovex_ca.pem";  // mode 0644
constexpr const char* ca_key_file_name = "tarnovex_ca.key";          // mode 0600

enum class AuthorityState {
    ready,    // loaded: leaves can be signed
    missing,  // neither file is in the folder
    damaged,  // one file missing, unreadable, not PEM, not a CA, or the key is another's
};

struct AuthorityStatus {
    AuthorityState state;
    std::string reason;  // plain words for the user; empty when ready
};

// Loads the authority of `folder` ("." in the program). ready replaces the loaded one (a
// certificate other than the loaded one empties the leaf cache); missing or damaged leaves
// none loaded. Never writes anything.
AuthorityStatus load_authority(const std::string& folder);

// load_authority, and when the authority is missing (never when damaged: the user decides
// about those files) makes a new one.
AuthorityStatus ensure_authority(const std::string& folder);

// Makes a new authority in `folder`, replacing what is there, and loads it. Both files are
// written in full to temporary files of the folder and synced before either is renamed over
// its name, so a failure while writing leaves the old pair as it was, and still loaded.
// ready, or damaged with the reason (and the old authority, if any, still loaded).
AuthorityStatus make_authority(const std::string& folder);

bool authority_ready();

// The SHA-256 of the loaded certificate's DER as 32 upper-case hex pairs joined by ':';
// empty when none is loaded.
std::string authority_fingerprint();

// Writes the loaded certificate, PEM, and never the key, to `path` (by a temporary file of
// the same folder and a rename, so an existing file is replaced whole or not at all).
// true, or false with `reason`.
bool export_authority_certificate(const std::string& path, std::string* reason);

}  // namespace tarnovex
