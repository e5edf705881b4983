#pragma once
// Looking for a secret in this process's memory after the code under test is
// done with it. The test holds the secret only bit-inverted, so that its own
// copy never matches: what a scan finds, the code under test left behind.
//
// The scan reads every private writable mapping (heaps, anonymous memory,
// thread stacks) through /proc/self/mem, except the main thread's stack, whose
// frames below the current one are overwritten by every later call anyway,
// and mappings of more than 4 GiB (a sanitizer's shadow memory). Linux only.

#include "common/secret.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace talvero::testing {

// Whether writable memory holds `inverted` with every bit flipped back.
//
// It allocates nothing: an allocation could take the very memory that a
// secret was freed in, and overwrite what the scan is meant to find.
inline bool writableMemoryHolds(const QByteArray& inverted) {
    const qsizetype length = inverted.size();
    constexpr std::size_t kMapsBytes = 1 << 20;
    constexpr std::size_t kChunk = 1 << 20;
    constexpr qsizetype kLongest = 4096;
    constexpr quint64 kLargestMapping = quint64(1) << 32;
    static char maps[kMapsBytes];
    static unsigned char chunk[kChunk + kLongest];
    if (length == 0 || length > kLongest)
        return false;

    const int mapsFile = ::open("/proc/self/maps", O_RDONLY);
    if (mapsFile < 0)
        return false;
    std::size_t mapsSize = 0;
    while (mapsSize < kMapsBytes - 1) {
        const ssize_t got = ::read(mapsFile, maps + mapsSize, kMapsBytes - 1 - mapsSize);
        if (got <= 0)
            break;
        mapsSize += std::size_t(got);
    }
    ::close(mapsFile);
    maps[mapsSize] = '\0';

    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (mem < 0)
        return false;
    const unsigned char first = static_cast<unsigned char>(~inverted[0]);
    bool found = false;
    // Lines: "begin-end perms offset dev inode [path]".
    for (char* line = maps; *line && !found;) {
        char* next = std::strchr(line, '\n');
        if (next)
            *next = '\0';
        char* cursor = nullptr;
        const quint64 begin = std::strtoull(line, &cursor, 16);
        const quint64 end = std::strtoull(cursor + 1, &cursor, 16);
        const bool writable = cursor[0] == ' ' && cursor[1] == 'r' && cursor[2] == 'w';
        const bool mainStack = std::strstr(line, "[stack]") != nullptr;
        // A sanitizer's shadow memory is terabytes of reserved space, holding no data.
        const bool reservedSpace = end - begin > kLargestMapping;
        for (quint64 at = begin; writable && !mainStack && !reservedSpace && at < end && !found;
             at += kChunk) {
            const std::size_t wanted =
                std::size_t(std::min<quint64>(end - at, kChunk + quint64(length)));
            const ssize_t got = ::pread(mem, chunk, wanted, off_t(at));
            // Overlapping chunks, so that a match across a chunk's end is seen.
            for (ssize_t i = 0; i + length <= got && !found;) {
                const void* hit = std::memchr(chunk + i, first, std::size_t(got - length - i + 1));
                if (!hit)
                    break;
                i = static_cast<const unsigned char*>(hit) - chunk;
                bool same = true;
                for (qsizetype k = 1; k < length && same; ++k)
                    same = static_cast<unsigned char>(~chunk[i + k]) ==
                           static_cast<unsigned char>(inverted[k]);
                found = same;
                ++i;
            }
        }
        if (!next)
            break;
        line = next + 1;
    }
    ::close(mem);
    // What was read must not be found by the next scan.
    cleanseBytes(chunk, sizeof chunk);
    return found;
}

// A random text of lowercase letters that exists only where the code under
// test puts it.
class HiddenText {
public:
    explicit HiddenText(int length = 40) {
        inverted_.resize(length);
        for (int i = 0; i < length; ++i)
            inverted_[i] = char(~char('a' + QRandomGenerator::global()->bounded(26)));
        hide();
    }

    // The text itself, built in place: its only plain copy is this string's.
    QString text() const {
        QString plain(inverted_.size(), Qt::Uninitialized);
        for (qsizetype i = 0; i < inverted_.size(); ++i)
            plain[i] = QChar(char16_t(static_cast<unsigned char>(~inverted_[i])));
        return plain;
    }
    // The same as a standard string, built in place as well.
    std::string stdString() const {
        std::string plain(std::size_t(inverted_.size()), '\0');
        for (qsizetype i = 0; i < inverted_.size(); ++i)
            plain[std::size_t(i)] = at(i);
        return plain;
    }
    // The same as bytes (ASCII), built in place as well.
    QByteArray bytes() const {
        QByteArray plain(inverted_.size(), Qt::Uninitialized);
        for (qsizetype i = 0; i < inverted_.size(); ++i)
            plain[i] = at(i);
        return plain;
    }
    // The text from its `from`-th character on, hidden the same way.
    HiddenText tail(qsizetype from) const {
        HiddenText part(0);
        part.inverted_ = inverted_.mid(from);
        part.hide();
        return part;
    }
    // Whether `text` is this text, compared without making a copy of it.
    bool matches(QStringView text) const {
        if (text.size() != inverted_.size())
            return false;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text[i] != QLatin1Char(at(i)))
                return false;
        return true;
    }
    // The i-th character, for typing it key by key.
    char at(qsizetype i) const { return char(~inverted_[i]); }
    qsizetype size() const { return inverted_.size(); }

    // Whether writable memory holds the text as UTF-8 (ASCII) or as UTF-16.
    bool inMemory() const {
        return writableMemoryHolds(inverted_) || writableMemoryHolds(invertedUtf16_);
    }

private:
    // Both forms are made up front: the scans allocate nothing.
    void hide() {
        invertedUtf16_ = QByteArray(inverted_.size() * 2, char(0xFF));
        for (qsizetype i = 0; i < inverted_.size(); ++i)
            invertedUtf16_[2 * i] = inverted_[i];
    }

    QByteArray inverted_;
    QByteArray invertedUtf16_;
};

} // namespace talvero::testing
