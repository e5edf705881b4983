#pragma once
// The optional tone on a new alarm: a short beep, off unless the operator
// chose it ("alarm_sound" in the preferences). Played through Qt Multimedia
// in the tone module (alarm_tone.h), which is loaded on the first tone; where
// the module or an audio device is missing the tone fails quietly and nothing
// else happens. UI thread only.

#include <QObject>
#include <QString>
#include <memory>

namespace talvero {

class AlarmTonePlayer;

class AlarmSound : public QObject {
    Q_OBJECT
public:
    explicit AlarmSound(QObject* parent = nullptr);
    ~AlarmSound() override;

    // Plays the tone when the preference is on.
    void alarmRaised();
    // How many times the tone was asked for (with the preference on).
    int played() const { return played_; }

    // The tone as a WAV file: 16-bit mono PCM, 440 ms of 880 Hz with soft edges.
    static QByteArray toneWav();

private:
    std::unique_ptr<AlarmTonePlayer> player_;
    int played_ = 0;
};

} // namespace talvero
