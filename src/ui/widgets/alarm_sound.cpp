/*
 * Makes the alarm tone in memory and plays it when an alarm is raised and the preference allows
 * it. The first alarmRaised() that gets through writes toneWav() to a file in the cache directory
 * and creates the effect from it; later calls reuse that effect. Without TALVERO_HAVE_SOUND the
 * calls are just counted.
 */
#include "ui/widgets/alarm_sound.h"

#include "services/preferences.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <QtEndian>
#include <cmath>
#ifdef TALVERO_HAVE_SOUND
#include <QSoundEffect>
#endif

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

// The preference is read on each call, so a change of the switch counts from the next alarm.
void AlarmSound::alarmRaised() {
    if (!Preferences().alarmSound())
        return;
    ++played_;
#ifdef TALVERO_HAVE_SOUND
    // Made on first use: a client that never sounds never opens the audio system.
    if (!effect_) {
        const QString directory = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QDir().mkpath(directory);
        path_ = QDir(directory).filePath(QStringLiteral("alarm-tone.wav"));
        QFile file(path_);
        // effect_ is still null on this return, so the next alarm tries to write the file again.
        if (!file.open(QIODevice::WriteOnly) || file.write(toneWav()) < 0)
            return;
        // Closed before the effect gets the path, so that the buffered bytes are in the file when
        // it is read.
        file.close();
        effect_ = new QSoundEffect(this);
        effect_->setSource(QUrl::fromLocalFile(path_));
        effect_->setVolume(0.8);
    }
    // Without an audio device the effect reports an error status and stays silent.
    if (effect_->status() != QSoundEffect::Error)
        effect_->play();
#endif
}

} // namespace talvero
