#include "common/certificates.h"

#include "common/failures.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

namespace talvero {

namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* pointer) const { Free(pointer); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
struct OpenSslFree {
    void operator()(void* pointer) const { OPENSSL_free(pointer); }
};

// Block names that carry one X.509 certificate.
bool certificateBlock(const char* name) {
    return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
           std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

[[noreturn]] void refuse(const char* message) {
    ERR_clear_error();
    throw FormatFailure(QString::fromUtf8(message));
}

} // namespace

int addPemCertificates(X509_STORE* store, const QByteArray& pem) {
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio || !store)
        refuse("Хранилище доверенных сертификатов недоступно");
    int count = 0;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            // The end of the text reads as "no start line"; anything else is a
            // block that began and did not decode.
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
                break;
            refuse("Файл CA повреждён: блок PEM не читается");
        }
        const std::unique_ptr<char, OpenSslFree> ownedName(name);
        const std::unique_ptr<char, OpenSslFree> ownedHeader(header);
        const std::unique_ptr<unsigned char, OpenSslFree> ownedData(data);
        if (std::strstr(name, "PRIVATE KEY"))
            refuse("Файл CA содержит закрытый ключ; выберите файл только с сертификатом");
        if (!certificateBlock(name))
            refuse("Файл CA содержит не сертификат, а другой блок PEM");
        // What PEM_read_bio_X509_AUX does with a block: a plain certificate,
        // optionally followed by trust settings, which only a "TRUSTED
        // CERTIFICATE" block carries. Trailing bytes of any other kind are damage.
        const unsigned char* cursor = data;
        X509Ptr certificate(d2i_X509_AUX(nullptr, &cursor, length));
        if (!certificate || cursor != data + length)
            refuse("Файл CA повреждён: сертификат не читается");
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            // The same certificate twice (or one the system roots already
            // hold) is harmless; anything else is not.
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_REASON(error) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
                refuse("Сертификат не принят хранилищем доверенных сертификатов");
        }
        ERR_clear_error();
        ++count;
    }
    ERR_clear_error();
    if (count == 0)
        refuse("Файл не содержит сертификатов PEM");
    return count;
}

int loadTrustedCertificates(const QByteArray& pem) {
    StorePtr store(X509_STORE_new());
    if (!store)
        refuse("Хранилище доверенных сертификатов недоступно");
    return addPemCertificates(store.get(), pem);
}

} // namespace talvero
