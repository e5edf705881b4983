#pragma once
// The seam between the client and its alarm tone module. Qt Multimedia and
// the audio libraries under it (about 25 of them) are linked into a module of
// their own, loaded the first time a tone is wanted, so that a client that
// never sounds never loads them. This header is all the two share: the
// module's one entry point makes a player; the client owns what it returns.

#include <QString>

namespace talvero {

class AlarmTonePlayer {
public:
    virtual ~AlarmTonePlayer() = default;
    // Starts the tone once; a player without a working audio device stays silent.
    virtual void play() = 0;
};

// The module's entry point: a player for the WAV file at `wavPath`, or nullptr.
using MakeAlarmTonePlayer = AlarmTonePlayer* (*)(const QString& wavPath);
inline constexpr const char* kMakeAlarmTonePlayer = "talveroMakeAlarmTonePlayer";

} // namespace talvero
