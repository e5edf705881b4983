#pragma once
// A request body that can be read once and never rewound. Qt 6.4 sends a
// request again on its own, on a new connection, when the peer closed the old
// one without an answer — even a POST — unless it cannot rewind the body; with
// this body that becomes ContentReSendError, so every request goes out once.

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace talvero {

class OnceOnlyBody : public QIODevice {
public:
    explicit OnceOnlyBody(QByteArray data, QObject* parent = nullptr)
        : QIODevice(parent), data_(std::move(data)) {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override { return data_.size() - offset_ + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* out, qint64 most) override {
        const qint64 count = std::min<qint64>(most, data_.size() - offset_);
        std::memcpy(out, data_.constData() + offset_, std::size_t(count));
        offset_ += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 offset_ = 0;
};

} // namespace talvero
