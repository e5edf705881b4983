// The alarm tone module: the only code of the client that uses Qt Multimedia.
// Built as a module beside the application library and loaded by AlarmSound
// on the first tone; see alarm_tone.h.

#include "ui/widgets/alarm_tone.h"

#include <QSoundEffect>
#include <QUrl>
#include <memory>

namespace {

class SoundEffectPlayer final : public talvero::AlarmTonePlayer {
public:
    explicit SoundEffectPlayer(const QString& wavPath) {
        effect_->setSource(QUrl::fromLocalFile(wavPath));
        effect_->setVolume(0.8);
    }

    void play() override {
        // Without an audio device the effect reports an error status and stays silent.
        if (effect_->status() != QSoundEffect::Error)
            effect_->play();
    }

private:
    std::unique_ptr<QSoundEffect> effect_ = std::make_unique<QSoundEffect>();
};

} // namespace

extern "C" Q_DECL_EXPORT talvero::AlarmTonePlayer*
talveroMakeAlarmTonePlayer(const QString& wavPath) {
    return new SoundEffectPlayer(wavPath);
}
