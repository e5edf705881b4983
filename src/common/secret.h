#pragma once
// Secrets in memory: passwords and the plaintext of the access file live only
// as long as the action that needs them, and their bytes are overwritten
// before the memory goes back to the allocator.
//
// Qt's strings share their buffers. A buffer is overwritten only by its last
// holder: wiping a string that still shares its buffer only lets go of it, so
// that another holder (the link's in-memory MQTT password, say) keeps a valid
// text. Every holder of a secret therefore wipes its own reference; the last
// one overwrites the bytes. Static texts (literals) are never written to.
//
// Any thread; a buffer must not be used by another thread while it is wiped.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace talvero {

using Json = nlohmann::ordered_json;

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void cleanseBytes(void* data, std::size_t size);

// Lets go of the text; its whole allocation is overwritten first when this was
// the last reference to it. The value is empty afterwards.
void wipe(QString& text);
void wipe(QByteArray& bytes);
void wipe(std::string& text);
// Every text value of `value`, at any depth; `value` is null afterwards.
void wipe(Json& value);

// An allocator whose memory is overwritten before it is freed, so that a
// container of secrets leaves nothing behind when it grows or goes.
template <typename T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        cleanseBytes(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes of a secret: overwritten when they go, also when the vector grows.
using SecretBuffer = std::vector<char, WipingAllocator<char>>;

// The UTF-8 bytes of `text`, as QString::toUtf8 writes them, in memory that is
// wiped; the conversion's own buffer is overwritten before it is freed.
SecretBuffer secretUtf8(QStringView text);
// The same as a std::string (for a JSON member); wipe it with wipe(std::string&).
std::string secretUtf8String(QStringView text);
// The compact JSON text of `value` (as dumpJson writes it), written straight
// into memory that is wiped.
SecretBuffer secretCompactJson(const Json& value);

// Wipes the texts handed to it when it goes out of scope, however the scope
// ends. The texts must outlive it: declare it after them.
class SecretWipe {
public:
    SecretWipe() = default;
    template <typename... Texts> explicit SecretWipe(Texts&... texts) { (add(texts), ...); }
    SecretWipe(const SecretWipe&) = delete;
    SecretWipe& operator=(const SecretWipe&) = delete;
    ~SecretWipe() { wipeNow(); }

    void add(QString& text) { strings_.push_back(&text); }
    void add(QByteArray& bytes) { byteArrays_.push_back(&bytes); }
    void add(std::string& text) { stdStrings_.push_back(&text); }
    void add(Json& value) { documents_.push_back(&value); }
    // The values (not the labels) of the entries named in `labels`: the secret
    // fields of a form's result.
    void add(QList<QPair<QString, QString>>& entries, const QStringList& labels);

    // Wipes everything handed over so far, now.
    void wipeNow();

private:
    std::vector<QString*> strings_;
    std::vector<QByteArray*> byteArrays_;
    std::vector<std::string*> stdStrings_;
    std::vector<Json*> documents_;
};

} // namespace talvero
