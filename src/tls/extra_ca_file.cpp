#include "tls/extra_ca_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstddef>
#include <string_view>

#include "common/bounded_text.h"

namespace tarnovex {
namespace {

int refuse(char* reason, int reason_capacity, std::string_view why) {
    if (reason != nullptr && reason_capacity > 0) {
        copy_bounded(reason, static_cast<std::size_t>(reason_capacity), why);
    }
    ERR_clear_error();
    return -1;
}

}  // namespace

int check_extra_ca_file(const char* path, char* reason, int reason_capacity) {
    // A pipe or a device would block the reader or never end; the sessions need a file.
    struct stat status {};
    if (::stat(path, &status) != 0) {
        return refuse(reason, reason_capacity, "the file is not there or cannot be reached");
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(reason, reason_capacity, "it is not a regular file");
    }
    BIO* file = BIO_new_file(path, "r");
    if (file == nullptr) {
        return refuse(reason, reason_capacity, "the file cannot be read");
    }
    ERR_clear_error();
    // The reader the verify locations use, so that what passes here loads there.
    STACK_OF(X509_INFO)* blocks = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    if (blocks == nullptr) {
        return refuse(reason, reason_capacity, "a block of it does not parse as PEM");
    }
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(blocks); ++i) {
        if (sk_X509_INFO_value(blocks, i)->x509 != nullptr) {
            ++certificates;
        }
    }
    sk_X509_INFO_pop_free(blocks, X509_INFO_free);
    if (certificates == 0) {
        return refuse(reason, reason_capacity, "it holds no PEM certificate");
    }
    ERR_clear_error();
    return certificates;
}

}  // namespace tarnovex
