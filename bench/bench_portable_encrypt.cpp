// The portable client access file's encryption and decryption as the user
// meets them: while `encrypt` (the export) or `open` (the import) derives the
// key and runs the cipher, how long does the event loop stall (the largest gap
// between 1 ms timer ticks), and what does the worker hand-off, with the
// document's checks, cost against the same PBKDF2 and AES-256-GCM called
// directly from OpenSSL in the same run.

#include "common/json.h"
#include "services/portable_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace talvero;

namespace {

constexpr int kRounds = 5;

// A realistic document: a CA text, the thirty demo bindings and a grant.
Json sampleDocument() {
    Json settings = Json::object();
    settings["source"] = "vps";
    settings["vpn_enabled"] = true;
    settings["ca_pem"] =
        "-----BEGIN CERTIFICATE-----\n" + std::string(1600, 'M') + "\n-----END CERTIFICATE-----\n";
    settings["demo_topic"] = "demo/ST1/snapshot";
    settings["host"] = "10.77.0.2";
    settings["port"] = 8883;
    settings["tls"] = true;
    settings["username"] = "demo-reader";
    settings["enabled"] = true;
    settings["filters"] = Json::array({"demo/ST1/snapshot", "demo/ST1/status"});
    Json bindings = Json::object();
    for (int i = 0; i < 30; ++i)
        bindings["tag_" + std::to_string(i)] = "demo/ST1/snapshot#tag_" + std::to_string(i);
    settings["bindings"] = bindings;
    const Json grant = Json{{"kind", "wireguard-enrollment"}, {"grant_id", std::string(32, 'a')}};
    return PortableClientFile::accessDocument(
        settings, QString::fromStdString(std::string(1600, 'C')),
        QStringLiteral("https://10.77.0.2:8788"), QStringLiteral("mqtt-password"), grant);
}

// The same work without the worker: salt and nonce, PBKDF2, AES-256-GCM with the tag.
double directMs(const QByteArray& plaintext, const QByteArray& password) {
    QElapsedTimer clock;
    clock.start();
    std::array<unsigned char, 32> salt{};
    std::array<unsigned char, 12> nonce{};
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> tag{};
    std::vector<unsigned char> out(std::size_t(plaintext.size()));
    RAND_bytes(salt.data(), int(salt.size()));
    RAND_bytes(nonce.data(), int(nonce.size()));
    PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), salt.data(), int(salt.size()),
                      PortableClientFile::kIterations, EVP_sha256(), int(key.size()), key.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int tail = 0;
    const auto aad = PortableClientFile::kAssociatedText;
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()),
                      int(aad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &written,
                      reinterpret_cast<const unsigned char*>(plaintext.constData()),
                      int(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + written, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(tag.size()), tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return clock.nsecsElapsed() / 1e6;
}

// A 1 ms ticker on the current event loop that keeps the largest gap between ticks.
class StallMeter {
public:
    StallMeter() {
        ticker_.setTimerType(Qt::PreciseTimer);
        ticker_.setInterval(1);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
        clock_.start();
        ticker_.start();
        lastTick_ = clock_.nsecsElapsed();
    }
    // The largest gap so far, the one still open included.
    double maxStallMs() {
        tick();
        return maxGap_ / 1e6;
    }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        maxGap_ = std::max(maxGap_, now - lastTick_);
        lastTick_ = now;
    }
    QTimer ticker_;
    QElapsedTimer clock_;
    qint64 lastTick_ = 0;
    qint64 maxGap_ = 0;
};

// A document the import accepts: the sample without its placeholder CA texts,
// which are no certificates.
Json importableDocument() {
    Json document = sampleDocument();
    document["client"]["tls"] = false;
    document["client"]["ca_pem"] = "";
    document["management_ca"] = "";
    return document;
}

// The same work as `open` without the worker: PBKDF2 and AES-256-GCM with the
// tag checked, from the decoded parts of an encrypted file.
double directDecryptMs(const Json& file, const QByteArray& password) {
    auto part = [&file](const char* key) {
        return QByteArray::fromBase64(QByteArray::fromStdString(file[key].get<std::string>()));
    };
    const QByteArray salt = part("salt");
    const QByteArray nonce = part("nonce");
    const QByteArray ciphertext = part("ciphertext");
    QByteArray tag = part("tag");
    QElapsedTimer clock;
    clock.start();
    std::array<unsigned char, 32> key{};
    std::vector<unsigned char> out(std::size_t(ciphertext.size()));
    PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                      PortableClientFile::kIterations, EVP_sha256(), int(key.size()), key.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int tail = 0;
    const auto aad = PortableClientFile::kAssociatedText;
    EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(),
                        reinterpret_cast<const unsigned char*>(nonce.constData()), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()),
                      int(aad.size()));
    EVP_DecryptUpdate(ctx, out.data(), &written,
                      reinterpret_cast<const unsigned char*>(ciphertext.constData()),
                      int(ciphertext.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data());
    const bool authentic = EVP_DecryptFinal_ex(ctx, out.data() + written, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!authentic)
        std::fprintf(stderr, "direct decryption failed\n");
    return clock.nsecsElapsed() / 1e6;
}

struct EncryptRun {
    double ms = 0;
    double maxStallMs = 0;
};

// One `encrypt` on a running event loop with the ticker beside it.
EncryptRun timedEncrypt(const Json& document, const QString& password) {
    EncryptRun result;
    QEventLoop loop;
    auto run = [](const Json& doc, QString pass, EncryptRun& out, QEventLoop& l) -> QCoro::Task<> {
        QElapsedTimer wall;
        wall.start();
        try {
            co_await PortableClientFile::encrypt(doc, pass);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "encrypt failed: %s\n", error.what());
        }
        out.ms = wall.nsecsElapsed() / 1e6;
        l.quit();
    };
    StallMeter meter;
    // The coroutine's UI-thread part runs here, inside the measured span.
    run(document, password, result, loop);
    loop.exec();
    result.maxStallMs = meter.maxStallMs();
    return result;
}

// One `open` (decryption on the worker, then the document's checks) on a
// running event loop with the ticker beside it.
EncryptRun timedOpen(const Json& file, const QString& password) {
    EncryptRun result;
    QEventLoop loop;
    auto run = [](const Json& sealed, QString pass, EncryptRun& out,
                  QEventLoop& l) -> QCoro::Task<> {
        QElapsedTimer wall;
        wall.start();
        try {
            co_await PortableClientFile::open(sealed, pass);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "open failed: %s\n", error.what());
        }
        out.ms = wall.nsecsElapsed() / 1e6;
        l.quit();
    };
    StallMeter meter;
    run(file, password, result, loop);
    loop.exec();
    result.maxStallMs = meter.maxStallMs();
    return result;
}

// The same ticker on an idle event loop for `ms`: what the machine's scheduler
// alone costs, to read the stall figure against.
double idleMaxStallMs(double ms) {
    QEventLoop loop;
    QTimer::singleShot(int(ms), &loop, &QEventLoop::quit);
    StallMeter meter;
    loop.exec();
    return meter.maxStallMs();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Json document = sampleDocument();
    const QString password = QStringLiteral("bench-password-10");
    const QByteArray plaintext = dumpJson(document);

    double worstStall = 0;
    double worstIdleStall = 0;
    std::vector<double> ratios;
    double encryptTotal = 0;
    double directTotal = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating keeps a change of machine load from favouring one side.
        const double direct = directMs(plaintext, password.toUtf8());
        const EncryptRun run = timedEncrypt(document, password);
        worstStall = std::max(worstStall, run.maxStallMs);
        worstIdleStall = std::max(worstIdleStall, idleMaxStallMs(run.ms));
        ratios.push_back(run.ms / direct);
        encryptTotal += run.ms;
        directTotal += direct;
    }
    // The import: a file of the importable document, opened as the page opens it.
    Json file;
    {
        QEventLoop loop;
        auto seal = [](Json doc, QString pass, Json& out, QEventLoop& l) -> QCoro::Task<> {
            out = co_await PortableClientFile::encrypt(std::move(doc), pass);
            l.quit();
        };
        seal(importableDocument(), password, file, loop);
        loop.exec();
    }
    double worstOpenStall = 0;
    std::vector<double> openRatios;
    double openTotal = 0;
    double directOpenTotal = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double direct = directDecryptMs(file, password.toUtf8());
        const EncryptRun run = timedOpen(file, password);
        worstOpenStall = std::max(worstOpenStall, run.maxStallMs);
        worstIdleStall = std::max(worstIdleStall, idleMaxStallMs(run.ms));
        openRatios.push_back(run.ms / direct);
        openTotal += run.ms;
        directOpenTotal += direct;
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(openRatios.begin(), openRatios.end());
    std::printf("encrypt_ms %.1f ms\n", encryptTotal / kRounds);
    std::printf("openssl_direct_ms %.1f ms\n", directTotal / kRounds);
    std::printf("encrypt_ui_max_stall_ms %.2f ms\n", worstStall);
    std::printf("idle_ui_max_stall_ms %.2f ms\n", worstIdleStall);
    std::printf("encrypt_vs_openssl_ratio %.3f ratio\n", ratios[ratios.size() / 2]);
    std::printf("decrypt_ms %.1f ms\n", openTotal / kRounds);
    std::printf("openssl_direct_decrypt_ms %.1f ms\n", directOpenTotal / kRounds);
    std::printf("decrypt_ui_max_stall_ms %.2f ms\n", worstOpenStall);
    std::printf("decrypt_vs_openssl_ratio %.3f ratio\n", openRatios[openRatios.size() / 2]);
    return 0;
}
