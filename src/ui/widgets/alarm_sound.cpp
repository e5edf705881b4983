#include "ui/widgets/alarm_sound.h"

#include "services/preferences.h"
#include "ui/widgets/alarm_tone.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QStandardPaths>
#include <QtEndian>
#include <cmath>
#include <dlfcn.h>

namespace talvero {

namespace {

constexpr int kToneRate = 22050;
constexpr double kToneFrequency = 880;
constexpr double kToneSeconds = 0.44;
constexpr double kToneFade = 0.02;

void putWav32(QByteArray& out, quint32 value) {
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&value), 4);
}

void putWav16(QByteArray& out, quint16 value) {
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&value), 2);
}

// The tone module lies beside the library that holds this code: the build
// tree's src/ or the package's private folder, wherever that was unpacked.
QString toneModulePath() {
#ifdef TALVERO_TONE_MODULE
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&toneModulePath), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname))
        .dir()
        .filePath(QLatin1String(TALVERO_TONE_MODULE));
#else
    return {};
#endif
}

// A player from the tone module for the tone written to the cache; nullptr when
// the module, its entry point or the file is missing.
std::unique_ptr<AlarmTonePlayer> loadTonePlayer() {
    const QString module = toneModulePath();
    if (module.isEmpty())
        return nullptr;
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    QDir().mkpath(directory);
    const QString path = QDir(directory).filePath(QStringLiteral("alarm-tone.wav"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(AlarmSound::toneWav()) < 0)
        return nullptr;
    file.close();
    // Never unloaded: the player's code lives in it.
    QLibrary library(module);
    const auto make = reinterpret_cast<MakeAlarmTonePlayer>(library.resolve(kMakeAlarmTonePlayer));
    if (!make)
        return nullptr;
    return std::unique_ptr<AlarmTonePlayer>(make(path));
}

} // namespace

// 22050 * 0.44 gives 9702 samples of 2 bytes: 19404 bytes of sound after a 44-byte header.
QByteArray AlarmSound::toneWav() {
    const int samples = int(kToneRate * kToneSeconds);
    QByteArray wav;
    wav.reserve(44 + samples * 2);
    wav.append("RIFF");
    // The size of what follows this field: 36 header bytes and the sound, here 19440.
    putWav32(wav, quint32(36 + samples * 2));
    wav.append("WAVEfmt ");
    putWav32(wav, 16);
    putWav16(wav, 1); // PCM
    putWav16(wav, 1); // mono
    putWav32(wav, kToneRate);
    // Bytes per second: the rate times the 2 bytes of a mono 16-bit sample.
    putWav32(wav, kToneRate * 2);
    putWav16(wav, 2);
    putWav16(wav, 16);
    wav.append("data");
    putWav32(wav, quint32(samples * 2));
    const double pi = std::acos(-1.0);
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / kToneRate;
        // Soft edges: a hard start or stop clicks.
        const double edge = std::min({1.0, t / kToneFade, (kToneSeconds - t) / kToneFade});
        // `edge` rises from 0 to 1 in the first 0.02 s and falls the same way at the end; at 0.01
        // s it is 0.5. The peak is 0.35 * 32767, about 11468, well inside 16 bits.
        const double value = 0.35 * edge * std::sin(2 * pi * kToneFrequency * t);
        putWav16(wav, quint16(qint16(std::lround(value * 32767))));
    }
    return wav;
}

AlarmSound::AlarmSound(QObject* parent) : QObject(parent) {}

AlarmSound::~AlarmSound() = default;

void AlarmSound::alarmRaised() {
    if (!Preferences().alarmSound())
        return;
    ++played_;
    // Loaded on first use: a client that never sounds never loads the audio libraries.
    if (!player_)
        player_ = loadTonePlayer();
    if (player_)
        player_->play();
}

} // namespace talvero
