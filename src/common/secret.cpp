#include "common/secret.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace talvero {

namespace {

// The whole allocation of a Qt array, the room before and after the text
// included: an edit may have left older bytes there.
template <typename Array> void wipeQtArray(Array& array) {
    // Only the last holder writes; a static text has no allocation to write to.
    if (array.isDetached()) {
        auto& d = array.data_ptr();
        using Unit = std::remove_reference_t<decltype(*d.data())>;
        Unit* start = d.data() - d.freeSpaceAtBegin();
        cleanseBytes(start, std::size_t(d.constAllocatedCapacity()) * sizeof(Unit));
    }
    array = Array();
}

} // namespace

void cleanseBytes(void* data, std::size_t size) {
    if (data && size)
        OPENSSL_cleanse(data, size);
}

void wipe(QString& text) {
    wipeQtArray(text);
}

void wipe(QByteArray& bytes) {
    wipeQtArray(bytes);
}

void wipe(std::string& text) {
    // The bytes past the text up to the capacity may hold an older, longer text.
    text.resize(text.capacity());
    cleanseBytes(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}

void wipe(Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        wipe(value.get_ref<std::string&>());
        break;
    case Json::value_t::array:
    case Json::value_t::object:
        for (Json& member : value)
            wipe(member);
        break;
    case Json::value_t::binary: {
        auto& bytes = value.get_binary();
        cleanseBytes(bytes.data(), bytes.size());
        break;
    }
    default:
        break;
    }
    value = nullptr;
}

// Qt's own conversion, so the bytes are those of QString::toUtf8 (a lone
// surrogate included); its buffer is overwritten once copied.
SecretBuffer secretUtf8(QStringView text) {
    QByteArray bytes = text.toUtf8();
    SecretBuffer copy(bytes.cbegin(), bytes.cend());
    wipe(bytes);
    return copy;
}

std::string secretUtf8String(QStringView text) {
    QByteArray bytes = text.toUtf8();
    std::string copy(bytes.constData(), std::size_t(bytes.size()));
    wipe(bytes);
    return copy;
}

SecretBuffer secretCompactJson(const Json& value) {
    SecretBuffer text;
    // What Json::dump does, with the output going into wiped memory; the
    // options are dumpJson's, so the text is the same byte for byte.
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return text;
}

void SecretWipe::add(QList<QPair<QString, QString>>& entries, const QStringList& labels) {
    for (auto& [label, text] : entries)
        if (labels.contains(label))
            add(text);
}

void SecretWipe::wipeNow() {
    for (QString* text : strings_)
        wipe(*text);
    for (QByteArray* bytes : byteArrays_)
        wipe(*bytes);
    for (std::string* text : stdStrings_)
        wipe(*text);
    for (Json* value : documents_)
        wipe(*value);
    strings_.clear();
    byteArrays_.clear();
    stdStrings_.clear();
    documents_.clear();
}

} // namespace talvero
