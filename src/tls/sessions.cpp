#include "tls/sessions.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_text.h"
#include "tls/authority.h"
#include "tls/leaf_certificates.h"
#include "tls/origin_resumption.h"
#include "tls/x509_parts.h"

namespace tarnovex {

namespace {

// The one protocol both sessions speak, in ALPN's wire form.
constexpr unsigned char http11_alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Origin contexts kept, one per extra CA file; each holds the system store, so a settings
// field edited many times does not pile them up. A context dropped here lives on in the
// sessions still using it.
constexpr std::size_t origin_context_limit = 8;
constexpr const char* key_exchange_groups = "X25519:P-256:P-384:P-521";

void write_reason(char* reason, int reason_capacity, const std::string& text) {
    if (reason != nullptr && reason_capacity > 0) {
        copy_bounded(reason, static_cast<std::size_t>(reason_capacity), text);
    }
}

// Picks http/1.1 from what the browser offers, or answers nothing: an h2-only client must
// not be told we speak h2.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length,
                  const unsigned char* offered, unsigned int offered_length, void*) {
    unsigned int at = 0;
    while (at < offered_length) {
        const unsigned int length = offered[at];
        if (length == 0 || length > offered_length - at - 1) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        if (length == sizeof http11_alpn - 1 &&
            std::memcmp(offered + at + 1, http11_alpn + 1, length) == 0) {
            *out = offered + at + 1;
            *out_length = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

std::mutex context_lock;
SSL_CTX* the_client_context = nullptr;  // towards browsers; never freed
// Never destroyed, for the reason the loaded authority is not (tls/authority.cpp).
std::vector<std::pair<std::string, SSL_CTX*>>& origin_contexts =
    *new std::vector<std::pair<std::string, SSL_CTX*>>();

bool common_settings(SSL_CTX* context) {
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The groups browsers and servers offer first, X25519 and P-256, before the slower
    // ones: a system configuration that puts P-384 first would otherwise make every key
    // exchange of ours several times dearer. A system without these groups keeps its own.
    if (SSL_CTX_set1_groups_list(context, key_exchange_groups) != 1) {
        ERR_clear_error();
    }
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
}

SSL_CTX* client_context(std::string* reason) {
    std::lock_guard<std::mutex> hold(context_lock);
    if (the_client_context != nullptr) {
        return the_client_context;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || !common_settings(context) ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        *reason = "no TLS server context: " + take_openssl_error("unknown error");
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
    the_client_context = context;
    return context;
}

bool no_extra_ca(const char* extra_ca) {
    return extra_ca == nullptr || extra_ca[0] == '\0' || std::strcmp(extra_ca, "0") == 0;
}

// The context comes with a reference of the caller's own (SSL_CTX_free it once the session
// is made): one dropped from the list by another thread meanwhile stays whole until then.
SSL_CTX* origin_context(const char* extra_ca, std::string* reason) {
    const std::string path = no_extra_ca(extra_ca) ? std::string() : std::string(extra_ca);
    std::lock_guard<std::mutex> hold(context_lock);
    for (const auto& [kept_path, context] : origin_contexts) {
        if (kept_path == path) {
            SSL_CTX_up_ref(context);
            return context;
        }
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || !common_settings(context) ||
        SSL_CTX_set_alpn_protos(context, http11_alpn, sizeof http11_alpn) != 0) {
        *reason = "no TLS client context: " + take_openssl_error("unknown error");
        SSL_CTX_free(context);
        return nullptr;
    }
    // The extra file first: a bad one is not kept (it may be put right while the program
    // runs), so it is read again for every session, and then fails before the system's
    // store is read for nothing.
    if (!path.empty() && SSL_CTX_load_verify_locations(context, path.c_str(), nullptr) != 1) {
        *reason = "the extra CA file " + path +
                  " holds no readable certificates: " + take_openssl_error("unknown error");
        SSL_CTX_free(context);
        return nullptr;
    }
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        *reason =
            "the system's certificate store cannot be read: " + take_openssl_error("unknown error");
        SSL_CTX_free(context);
        return nullptr;
    }
    // Caches the extensions of every trusted certificate loaded so far, while this thread
    // alone holds the context: the verifications of many threads at once then only read them.
    STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i));
        if (certificate != nullptr) {
            X509_check_purpose(certificate, -1, 0);
        }
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    keep_origin_sessions(context);
    if (origin_contexts.size() >= origin_context_limit) {
        SSL_CTX_free(origin_contexts.front().second);
        origin_contexts.erase(origin_contexts.begin());
    }
    origin_contexts.emplace_back(path, context);
    SSL_CTX_up_ref(context);
    return context;
}

SSL* new_session(SSL_CTX* context, socket_t socket, std::string* reason) {
    SSL* session = SSL_new(context);
    if (session == nullptr || SSL_set_fd(session, socket) != 1) {
        *reason = "no TLS session: " + take_openssl_error("unknown error");
        SSL_free(session);
        return nullptr;
    }
    // A record's header and its body in one read of the socket, not two; what is read ahead
    // shows in stream_has_pending.
    SSL_set_read_ahead(session, 1);
    return session;
}

}  // namespace

SSL* new_client_session(socket_t socket, const char* host, char* reason, int reason_capacity) {
    const HostKind kind = host_kind(host);
    if (kind == HostKind::invalid) {
        write_reason(reason, reason_capacity, "the host is neither a name nor an IP address");
        return nullptr;
    }
    const std::shared_ptr<const LoadedAuthority> authority = loaded_authority();
    if (authority == nullptr) {
        write_reason(reason, reason_capacity, "no certificate authority is ready");
        return nullptr;
    }
    std::string why;
    SSL_CTX* context = client_context(&why);
    X509* leaf = context == nullptr ? nullptr : leaf_for(host, kind, authority, &why);
    if (leaf == nullptr) {
        write_reason(reason, reason_capacity, why);
        return nullptr;
    }
    SSL* session = new_session(context, socket, &why);
    const bool dressed = session != nullptr && SSL_use_certificate(session, leaf) == 1 &&
                         SSL_use_PrivateKey(session, leaf_key()) == 1;
    X509_free(leaf);
    if (!dressed) {
        if (session != nullptr) {
            why = "the leaf certificate cannot be used: " + take_openssl_error("unknown error");
            SSL_free(session);
        }
        write_reason(reason, reason_capacity, why);
        return nullptr;
    }
    SSL_set_accept_state(session);
    return session;
}

SSL* new_origin_session(socket_t socket, const char* host, const char* extra_ca, char* reason,
                        int reason_capacity) {
    const HostKind kind = host_kind(host);
    if (kind == HostKind::invalid) {
        write_reason(reason, reason_capacity, "the host is neither a name nor an IP address");
        return nullptr;
    }
    std::string why;
    SSL_CTX* context = origin_context(extra_ca, &why);
    SSL* session = context == nullptr ? nullptr : new_session(context, socket, &why);
    SSL_CTX_free(context);
    if (session == nullptr) {
        write_reason(reason, reason_capacity, why);
        return nullptr;
    }
    bool checked = false;
    if (kind == HostKind::name) {
        // A partial wildcard ("w*.example.com") is taken by no browser either.
        SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        checked = SSL_set_tlsext_host_name(session, host) == 1 && SSL_set1_host(session, host) == 1;
    } else {
        checked = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host) == 1;
    }
    if (!checked) {
        write_reason(reason, reason_capacity,
                     "the host cannot be checked: " + take_openssl_error("unknown error"));
        SSL_free(session);
        return nullptr;
    }
    offer_kept_session(session,
                       origin_session_key(socket, host, no_extra_ca(extra_ca) ? "" : extra_ca));
    SSL_set_connect_state(session);
    return session;
}

const char* client_server_name(SSL* session) {
    const char* name =
        session == nullptr ? nullptr : SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
    return name == nullptr ? "" : name;
}

}  // namespace tarnovex
