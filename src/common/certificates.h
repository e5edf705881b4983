#pragma once
// Reading trusted CA certificates from PEM text, in one way for every user:
// the check of a chosen CA file and the TLS context of the MQTT connection
// read the same blocks, so a file that the check accepts is one the
// connection trusts, certificate for certificate, and a file it refuses is
// refused at connection time with the same sentence.

#include <QByteArray>
#include <openssl/types.h>

namespace talvero {

// Adds every certificate of `pem` to `store` and returns how many there were.
// Blocks named "CERTIFICATE", "X509 CERTIFICATE" and "TRUSTED CERTIFICATE"
// (the form `openssl x509 -trustout` writes, with its trust settings) are
// read alike. Fails with a FormatFailure when the bytes hold no certificate,
// a block that does not decode to one, a private key (a CA file never needs
// one, and the text is kept in the preferences) or any other PEM block. Text
// outside the PEM blocks (the comments openssl writes) is allowed. A
// certificate already in the store counts and is not an error. On failure
// the certificates before the bad block may already be in the store.
int addPemCertificates(X509_STORE* store, const QByteArray& pem);

// The check of a CA file: its certificates loaded, as above, into a fresh and
// empty trust store, so a file that the TLS library would not trust fails
// here, with a clear sentence, and not later at connection time.
int loadTrustedCertificates(const QByteArray& pem);

} // namespace talvero
