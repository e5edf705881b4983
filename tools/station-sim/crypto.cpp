/*
 * Wraps OpenSSL for random ids, hashes and password-sealed JSON, and also matches MQTT topics.
 * Binary data crosses the interface as lower-case hex, and the private helpers convert it both
 * ways. Password hashing and sealing share one key derivation, so a change to its settings affects
 * both. sealJson and openJson mirror each other: the field names, sizes, associated data and order
 * of cipher calls have to agree. The functions keep no state between calls.
 */
#include "crypto.h"

#include "common/json_depth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace stationsim {

namespace {

// Enough for a development peer; the hashes only guard the stand-in's own files.
constexpr int kIterations = 20000;
// Authenticated with each sealed value but not stored in it. Sealing and opening must use the same
// bytes, so changing this text makes existing sealed data fail to open. The uses subtract 1 from
// sizeof to leave out the terminating zero.
constexpr char kAad[] = "talvero-sim-profile-v1";

// Writes the high half of each byte first, so 0x3f becomes "3f" and the result is twice as long as
// the data.
std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Accepts only what hex writes: an odd length, an upper-case digit or another character gives
// nullopt. Empty text is valid and gives an empty vector. "3f" becomes 3 * 16 + 15 = 63.
std::optional<std::vector<unsigned char>> unhex(const std::string& text) {
    if (text.size() % 2)
        return std::nullopt;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

std::vector<unsigned char> randomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    // RAND_bytes returns 1 only on success. Throwing keeps the zero-filled buffer from being used
    // as if it were random.
    if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

// Gives the 32 bytes that AES-256 needs. The same password, salt and iteration count give the same
// key, which both opening and hash comparison depend on.
std::vector<unsigned char> deriveKey(const std::string& password, const std::vector<unsigned char>& salt) {
    std::vector<unsigned char> key(32);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), kIterations, EVP_sha256(), 32, key.data());
    return key;
}

} // namespace

// The argument counts bytes, not characters: 16 gives a string of 32.
std::string randomHex(std::size_t bytes) {
    const auto data = randomBytes(bytes);
    return hex(data.data(), data.size());
}

// The salt is decoded first, so its raw bytes are hashed and not its hex text. The result has 64
// characters, and a password is checked by computing it again with the stored salt.
std::string pbkdf2Hex(const std::string& password, const std::string& saltHex) {
    const auto salt = unhex(saltHex).value_or(std::vector<unsigned char>{});
    const auto key = deriveKey(password, salt);
    return hex(key.data(), key.size());
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

// Lengths are compared first because CRYPTO_memcmp reads the same count from both buffers. Its
// running time does not depend on where the contents differ. The text itself is compared, so "AB"
// and "ab" are unequal.
bool equalHex(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A fresh salt and nonce are drawn on each call, so sealing the same value twice gives different
// output. GCM must not reuse a nonce under one key. Both are stored with the result because
// openJson needs them.
nlohmann::ordered_json sealJson(const nlohmann::ordered_json& value, const std::string& password) {
    const auto salt = randomBytes(16);
    const auto nonce = randomBytes(12);
    const auto key = deriveKey(password, salt);
    const std::string plain = value.dump();
    std::vector<unsigned char> cipher(plain.size() + 16);
    unsigned char tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int total = 0;
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr);
    // A null output buffer marks this input as associated data, which has to come before the
    // plaintext. The length it reports is not ciphertext, so total is taken only after the next
    // call.
    EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(kAad), sizeof kAad - 1);
    EVP_EncryptUpdate(ctx, cipher.data(), &length, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    total = length;
    EVP_EncryptFinal_ex(ctx, cipher.data() + total, &length);
    total += length;
    // The tag exists only once the final call has finished, so it cannot be fetched earlier.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    return nlohmann::ordered_json{{"salt", hex(salt.data(), salt.size())},
                                  {"nonce", hex(nonce.data(), nonce.size())},
                                  {"ciphertext", hex(cipher.data(), static_cast<std::size_t>(total))},
                                  {"tag", hex(tag, 16)}};
}

std::optional<nlohmann::ordered_json> openJson(const nlohmann::ordered_json& sealed,
                                               const std::string& password) {
    // A value that is not an object, an absent key, a non-string field and bad hex all come back
    // as nullopt, so the caller needs one test.
    auto field = [&](const char* key) -> std::optional<std::vector<unsigned char>> {
        if (!sealed.is_object() || !sealed.contains(key) || !sealed[key].is_string())
            return std::nullopt;
        return unhex(sealed[key].get<std::string>());
    };
    const auto salt = field("salt");
    const auto nonce = field("nonce");
    const auto cipher = field("ciphertext");
    auto tag = field("tag");
    // OpenSSL reads 12 nonce bytes and 16 tag bytes through bare pointers, so shorter vectors
    // would be read past their end.
    if (!salt || !nonce || !cipher || !tag || nonce->size() != 12 || tag->size() != 16)
        return std::nullopt;
    const auto key = deriveKey(password, *salt);
    std::vector<unsigned char> plain(cipher->size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int total = 0;
    EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce->data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(kAad), sizeof kAad - 1);
    // The decrypted bytes are not yet verified at this point. They must not be used until the
    // final call has accepted the tag.
    EVP_DecryptUpdate(ctx, plain.data(), &length, cipher->data(), static_cast<int>(cipher->size()));
    total = length;
    // The expected tag has to be set before the final call, which compares it and fails for a
    // wrong password or changed data.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data());
    const bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + total, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    total += length;
    // Depth is checked on the raw text, before the parser builds a tree from it.
    if (!talvero::jsonDepthWithin(std::string_view(reinterpret_cast<const char*>(plain.data()),
                                                   static_cast<std::size_t>(total))))
        return std::nullopt;
    // With exceptions turned off, malformed JSON gives a discarded value, which the next test
    // turns into nullopt.
    auto value = nlohmann::ordered_json::parse(plain.begin(), plain.begin() + total, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// Compares one level at a time, with f and t at the start of the current level in each string.
// "demo/+/snapshot" matches "demo/a/snapshot", and "demo/#" matches "demo/a/b" because '#' accepts
// whatever is left.
bool topicMatches(const std::string& filter, const std::string& topic) {
    std::size_t f = 0;
    std::size_t t = 0;
    while (true) {
        const std::size_t fe = filter.find('/', f);
        const std::string level = filter.substr(f, fe == std::string::npos ? std::string::npos : fe - f);
        if (level == "#")
            return true;
        if (t > topic.size())
            return false;
        const std::size_t te = topic.find('/', t);
        const std::string part = topic.substr(t, te == std::string::npos ? std::string::npos : te - t);
        if (level != "+" && level != part)
            return false;
        // Both strings must end at the same level. "demo/+/snapshot" fails on "demo/a" because the
        // topic runs out first.
        if (fe == std::string::npos || te == std::string::npos)
            return fe == std::string::npos && te == std::string::npos;
        f = fe + 1;
        t = te + 1;
    }
}

} // namespace stationsim
