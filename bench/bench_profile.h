#pragma once
// A throw-away profile for a benchmark's process and the programs it starts:
// preferences, history and caches in a temporary folder, set before anything
// reads them, so that a run never touches the user's own (a login would
// otherwise store the stand-in's address as the station's, and a page host
// would record its readings into the user's history).

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace talvero::bench {

class ThrowAwayProfile {
public:
    ThrowAwayProfile() {
        qputenv("XDG_CONFIG_HOME", configPath().toLocal8Bit());
        qputenv("XDG_DATA_HOME", (folder_.path() + QStringLiteral("/data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (folder_.path() + QStringLiteral("/cache")).toLocal8Bit());
    }
    ThrowAwayProfile(const ThrowAwayProfile&) = delete;
    ThrowAwayProfile& operator=(const ThrowAwayProfile&) = delete;

    bool valid() const { return folder_.isValid(); }
    // Where the preferences go ("TALVERO/TALVERO SCADA.conf" below it).
    QString configPath() const { return folder_.path() + QStringLiteral("/config"); }

private:
    QTemporaryDir folder_;
};

} // namespace talvero::bench
