#include "tls/authority.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "tls/loaded_authority.h"
#include "tls/x509_parts.h"

namespace tarnovex {

LoadedAuthority::~LoadedAuthority() {
    X509_free(certificate);
    EVP_PKEY_free(key);
}

namespace {

// Our files are about a kilobyte; anything this large is not an authority file, and is
// refused before it is read whole into memory.
constexpr std::size_t authority_file_limit = 64 * 1024;
constexpr int authority_validity_days = 3652;  // ten years, leap days included
constexpr int longest_name_entry = 64;         // an X.520 name attribute's upper bound
constexpr mode_t certificate_mode = 0644;
constexpr mode_t key_mode = 0600;

// One make, load or ensure at a time, across the whole read or write of the pair, so that a
// load never reads one file of an old pair and one of a new one. Held across disk I/O; see
// common/lock_order.h.
std::mutex making_lock;
// The loaded authority and the generation count: held for a copy of the pointer only.
std::mutex authority_lock;
// Never destroyed: OpenSSL tears its providers down at exit before static objects go, and a
// key freed after that would call into an unloaded provider.
std::shared_ptr<const LoadedAuthority>& current_authority =
    *new std::shared_ptr<const LoadedAuthority>();
std::uint64_t generations = 0;

std::string path_in(const std::string& folder, const char* name) {
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Wipes what a string held before it is freed: the key's PEM passes through one.
struct SecretText {
    std::string bytes;
    ~SecretText() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

enum class FileRead { read, missing, failed };

FileRead read_small_file(const std::string& path, const char* name, std::string* bytes,
                         std::string* reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return FileRead::missing;
        }
        *reason = std::string(name) + " cannot be read: " + errno_text(errno);
        return FileRead::failed;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *reason = std::string(name) + " is not a regular file";
        return FileRead::failed;
    }
    if (static_cast<std::size_t>(status.st_size) > authority_file_limit) {
        ::close(fd);
        *reason = std::string(name) + " is far larger than a certificate authority file";
        return FileRead::failed;
    }
    bytes->assign(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t have = 0;
    while (have < bytes->size()) {
        const ssize_t got = ::read(fd, bytes->data() + have, bytes->size() - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *reason = std::string(name) + " cannot be read: " + errno_text(errno);
            ::close(fd);
            return FileRead::failed;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    bytes->resize(have);
    ::close(fd);
    return FileRead::read;
}

// An encrypted key is refused as unreadable; OpenSSL would otherwise ask for its pass phrase
// on the terminal the program was started from.
int refuse_pass_phrase(char*, int, int, void*) {
    return -1;
}

std::string fingerprint_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return {};
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

AuthorityStatus damaged(std::string reason) {
    return {AuthorityState::damaged, std::move(reason)};
}

// Takes the pair over: checks that the certificate is an authority's and the key its own.
AuthorityStatus check_pair(X509* certificate, EVP_PKEY* key,
                           std::unique_ptr<LoadedAuthority>* out) {
    auto loaded = std::make_unique<LoadedAuthority>();
    loaded->certificate = certificate;
    loaded->key = key;
    // Caches the extensions now, while one thread owns the certificate: signing leaves later
    // only reads it, from many threads at once.
    X509_check_purpose(certificate, -1, 0);
    const std::uint32_t flags = X509_get_extension_flags(certificate);
    if ((flags & EXFLAG_INVALID) != 0) {
        return damaged(std::string(ca_certificate_file_name) + " has malformed extensions");
    }
    if ((flags & EXFLAG_CA) == 0) {
        return damaged(std::string(ca_certificate_file_name) +
                       " is not a certificate authority's certificate");
    }
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(certificate) & KU_KEY_CERT_SIGN) == 0) {
        return damaged(std::string(ca_certificate_file_name) +
                       " is a certificate authority's that may not sign certificates");
    }
    if (X509_check_private_key(certificate, key) != 1) {
        ERR_clear_error();
        return damaged(std::string("the key in ") + ca_key_file_name +
                       " does not belong to the certificate in " + ca_certificate_file_name);
    }
    loaded->fingerprint = fingerprint_of(certificate);
    if (loaded->fingerprint.empty()) {
        return damaged(take_openssl_error("the certificate's fingerprint cannot be made"));
    }
    *out = std::move(loaded);
    return {AuthorityState::ready, {}};
}

void install(std::unique_ptr<LoadedAuthority> loaded) {
    std::lock_guard<std::mutex> hold(authority_lock);
    // The same certificate read again keeps its leaves; another one starts a new generation,
    // which empties the leaf cache.
    if (loaded != nullptr) {
        if (current_authority != nullptr && current_authority->fingerprint == loaded->fingerprint) {
            loaded->generation = current_authority->generation;
        } else {
            loaded->generation = ++generations;
        }
    }
    current_authority = std::move(loaded);
}

AuthorityStatus load_locked(const std::string& folder) {
    std::string certificate_bytes;
    SecretText key_bytes;
    std::string reason;
    const FileRead certificate_read =
        read_small_file(path_in(folder, ca_certificate_file_name), ca_certificate_file_name,
                        &certificate_bytes, &reason);
    if (certificate_read == FileRead::failed) {
        install(nullptr);
        return damaged(reason);
    }
    const FileRead key_read = read_small_file(path_in(folder, ca_key_file_name), ca_key_file_name,
                                              &key_bytes.bytes, &reason);
    if (key_read == FileRead::failed) {
        install(nullptr);
        return damaged(reason);
    }
    if (certificate_read == FileRead::missing || key_read == FileRead::missing) {
        install(nullptr);
        if (certificate_read == FileRead::missing && key_read == FileRead::missing) {
            return {AuthorityState::missing, "there is no certificate authority yet"};
        }
        return damaged(
            std::string("the file ") +
            (certificate_read == FileRead::missing ? ca_certificate_file_name : ca_key_file_name) +
            " is missing");
    }

    BIO* certificate_bio =
        BIO_new_mem_buf(certificate_bytes.data(), static_cast<int>(certificate_bytes.size()));
    X509* certificate = certificate_bio == nullptr ? nullptr
                                                   : PEM_read_bio_X509(certificate_bio, nullptr,
                                                                       refuse_pass_phrase, nullptr);
    BIO_free(certificate_bio);
    if (certificate == nullptr) {
        ERR_clear_error();
        install(nullptr);
        return damaged(std::string(ca_certificate_file_name) + " holds no PEM certificate");
    }
    BIO* key_bio =
        BIO_new_mem_buf(key_bytes.bytes.data(), static_cast<int>(key_bytes.bytes.size()));
    EVP_PKEY* key = key_bio == nullptr
                        ? nullptr
                        : PEM_read_bio_PrivateKey(key_bio, nullptr, refuse_pass_phrase, nullptr);
    BIO_free(key_bio);
    if (key == nullptr) {
        // OpenSSL's reason is not passed on: it is general ("bad decrypt", "no start line")
        // and the user needs only to know which file is unusable.
        ERR_clear_error();
        X509_free(certificate);
        install(nullptr);
        return damaged(std::string(ca_key_file_name) + " holds no readable, unencrypted PEM key");
    }
    std::unique_ptr<LoadedAuthority> loaded;
    AuthorityStatus status = check_pair(certificate, key, &loaded);
    install(std::move(loaded));
    return status;
}

// Writes `size` bytes to a new temporary file beside final_path, synced and closed; its name
// goes to *temporary. The file is created with `mode` and O_EXCL, so a key is never readable
// by others for a moment, and a name already taken is never written through.
bool write_temporary(const std::string& final_path, const char* shown_name, const char* data,
                     std::size_t size, mode_t mode, std::string* temporary, std::string* reason) {
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        unsigned char random[6];
        if (RAND_bytes(random, sizeof random) != 1) {
            *reason = "no random bytes for a temporary file name";
            return false;
        }
        static const char hex[] = "0123456789abcdef";
        std::string name = final_path + ".tmp-";
        for (unsigned char byte : random) {
            name += hex[byte >> 4];
            name += hex[byte & 0x0F];
        }
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) {
            *reason = std::string("cannot write ") + shown_name + ": " + errno_text(errno);
            return false;
        }
        if (fd >= 0) {
            *temporary = name;
        }
    }
    if (fd < 0) {
        *reason = std::string("cannot write ") + shown_name + ": no free temporary file name";
        return false;
    }
    int error = 0;
    // The umask may have narrowed the certificate, which others (the browser's import) read.
    // The key keeps the mode of its creation and is never widened or touched afterwards.
    if (mode != key_mode && ::fchmod(fd, mode) != 0) {
        error = errno;
    }
    std::size_t done = 0;
    while (error == 0 && done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary->c_str());
        temporary->clear();
        *reason = std::string("cannot write ") + shown_name + ": " + errno_text(error);
        return false;
    }
    return true;
}

bool sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::string pem_of(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// This machine's name as a name attribute takes it: printable ASCII, cut at the bound.
std::string host_name_entry() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
    }
    std::string entry;
    for (const char* c = name; *c != '\0' && entry.size() < longest_name_entry; ++c) {
        if (*c >= 0x20 && *c < 0x7F) {
            entry += *c;
        }
    }
    return entry.empty() ? std::string("unnamed host") : entry;
}

bool add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                      0) == 1;
}

X509* new_authority_certificate(EVP_PKEY* key) {
    X509* certificate = X509_new();
    if (certificate == nullptr) {
        return nullptr;
    }
    char date[16] = {};
    std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);

    X509_NAME* subject = X509_get_subject_name(certificate);
    // A clock a little behind must not reject the authority on the day it is made.
    bool built =
        X509_set_version(certificate, X509_VERSION_3) == 1 && set_random_serial(certificate) &&
        X509_time_adj_ex(X509_getm_notBefore(certificate), -1, 0, &now) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(certificate), authority_validity_days, 0, &now) !=
            nullptr &&
        add_name_entry(subject, "O", "TARNOVEX") &&
        add_name_entry(subject, "OU", host_name_entry()) &&
        add_name_entry(subject, "CN", std::string("TARNOVEX CA ") + date) &&
        X509_set_issuer_name(certificate, subject) == 1 && X509_set_pubkey(certificate, key) == 1;
    built =
        built &&
        add_extension(certificate, certificate, NID_basic_constraints,
                      "critical,CA:TRUE,pathlen:0") &&
        add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign") &&
        add_extension(certificate, certificate, NID_subject_key_identifier, "hash") &&
        add_extension(certificate, certificate, NID_authority_key_identifier, "keyid:always") &&
        X509_sign(certificate, key, EVP_sha256()) > 0;
    if (!built) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

AuthorityStatus make_locked(const std::string& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        return damaged("no key could be made: " + take_openssl_error("unknown error"));
    }
    X509* certificate = new_authority_certificate(key);
    if (certificate == nullptr) {
        EVP_PKEY_free(key);
        return damaged("no certificate could be made: " + take_openssl_error("unknown error"));
    }
    std::string certificate_pem;
    SecretText key_pem;
    BIO* certificate_bio = BIO_new(BIO_s_mem());
    if (certificate_bio != nullptr && PEM_write_bio_X509(certificate_bio, certificate) == 1) {
        certificate_pem = pem_of(certificate_bio);
    }
    BIO_free(certificate_bio);
    // The secure-memory BIO wipes its buffer when freed.
    BIO* key_bio = BIO_new(BIO_s_secmem());
    if (key_bio != nullptr &&
        PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        key_pem.bytes = pem_of(key_bio);
    }
    BIO_free(key_bio);
    if (certificate_pem.empty() || key_pem.bytes.empty()) {
        X509_free(certificate);
        EVP_PKEY_free(key);
        return damaged("the new certificate authority could not be written out: " +
                       take_openssl_error("unknown error"));
    }

    // Both files are complete on disk before either name changes; a failure up to here
    // leaves the old pair untouched.
    const std::string key_path = path_in(folder, ca_key_file_name);
    const std::string certificate_path = path_in(folder, ca_certificate_file_name);
    std::string key_temporary;
    std::string certificate_temporary;
    std::string reason;
    bool written =
        write_temporary(key_path, ca_key_file_name, key_pem.bytes.data(), key_pem.bytes.size(),
                        key_mode, &key_temporary, &reason) &&
        write_temporary(certificate_path, ca_certificate_file_name, certificate_pem.data(),
                        certificate_pem.size(), certificate_mode, &certificate_temporary, &reason);
    if (written && ::rename(key_temporary.c_str(), key_path.c_str()) != 0) {
        reason = std::string("cannot replace ") + ca_key_file_name + ": " + errno_text(errno);
        written = false;
    } else if (written && ::rename(certificate_temporary.c_str(), certificate_path.c_str()) != 0) {
        reason =
            std::string("cannot replace ") + ca_certificate_file_name + ": " + errno_text(errno);
        written = false;
    }
    if (!written) {
        if (!key_temporary.empty()) {
            ::unlink(key_temporary.c_str());
        }
        if (!certificate_temporary.empty()) {
            ::unlink(certificate_temporary.c_str());
        }
        X509_free(certificate);
        EVP_PKEY_free(key);
        return damaged(reason);
    }
    if (!sync_folder(folder.empty() ? std::string(".") : folder)) {
        // The files are whole and in place; only their names may not yet be on the disk.
        // Loading what is there tells whether the pair is usable.
        X509_free(certificate);
        EVP_PKEY_free(key);
        return load_locked(folder);
    }
    std::unique_ptr<LoadedAuthority> loaded;
    AuthorityStatus status = check_pair(certificate, key, &loaded);
    if (status.state == AuthorityState::ready) {
        install(std::move(loaded));
    }
    return status;
}

}  // namespace

std::shared_ptr<const LoadedAuthority> loaded_authority() {
    std::lock_guard<std::mutex> hold(authority_lock);
    return current_authority;
}

AuthorityStatus load_authority(const std::string& folder) {
    std::lock_guard<std::mutex> hold(making_lock);
    return load_locked(folder);
}

AuthorityStatus ensure_authority(const std::string& folder) {
    std::lock_guard<std::mutex> hold(making_lock);
    AuthorityStatus status = load_locked(folder);
    if (status.state != AuthorityState::missing) {
        return status;
    }
    return make_locked(folder);
}

AuthorityStatus make_authority(const std::string& folder) {
    std::lock_guard<std::mutex> hold(making_lock);
    return make_locked(folder);
}

bool authority_ready() {
    return loaded_authority() != nullptr;
}

std::string authority_fingerprint() {
    const std::shared_ptr<const LoadedAuthority> loaded = loaded_authority();
    return loaded == nullptr ? std::string() : loaded->fingerprint;
}

bool export_authority_certificate(const std::string& path, std::string* reason) {
    std::string ignored;
    std::string& why = reason != nullptr ? *reason : ignored;
    const std::shared_ptr<const LoadedAuthority> loaded = loaded_authority();
    if (loaded == nullptr) {
        why = "no certificate authority is loaded";
        return false;
    }
    std::string pem;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, loaded->certificate) == 1) {
        pem = pem_of(bio);
    }
    BIO_free(bio);
    if (pem.empty()) {
        why = "the certificate could not be written out: " + take_openssl_error("unknown error");
        return false;
    }
    std::string temporary;
    if (!write_temporary(path, path.c_str(), pem.data(), pem.size(), certificate_mode, &temporary,
                         &why)) {
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot replace " + path + ": " + errno_text(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    sync_folder(folder_of(path));
    return true;
}

}  // namespace tarnovex
