#pragma once
// Checking a trusted CA file before the client relies on it: the bytes are
// loaded, as PEM, into a fresh and empty TLS trust store, so a file that the
// TLS library would not trust fails here, with a clear sentence, and not
// later at connection time.

#include <QByteArray>

namespace talvero {

// Loads every PEM certificate of `pem` into a new, empty trust store and
// returns how many there were. Fails with a FormatFailure when the bytes hold
// no certificate, a block that does not decode to one, or a private key (a CA
// file never needs one, and the text is kept in the preferences). Text
// outside the PEM blocks (the comments openssl writes) is allowed.
int loadTrustedCertificates(const QByteArray& pem);

} // namespace talvero
