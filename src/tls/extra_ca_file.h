#pragma once
// The extra CA file that the origin sessions trust beside the system's store, checked before
// the window takes its path: a setting that names a file the sessions cannot load would
// only show itself later, as every inspected site failing to verify.

namespace tarnovex {

// Reads `path` as the origin sessions load it (PEM: certificates, and CRLs, which are
// ignored here). The number of certificates, at least 1; or -1 with `reason` (plain words,
// reason_capacity bytes, always terminated) when the path is no regular file, cannot be
// read, holds a block that does not parse, or holds no certificate. The reason never quotes
// the file: a key put there by mistake must not reach a box.
int check_extra_ca_file(const char* path, char* reason, int reason_capacity);

}  // namespace tarnovex
