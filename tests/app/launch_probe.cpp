// Reads the launch options exactly as the client does, prints them as one line,
// then prints whatever standard input still holds, to show what was left unread.

#include "launch.h"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto options = talvero::parseLaunchOptions(app.arguments().mid(1), [] {
        return talvero::readSessionLine(STDIN_FILENO, talvero::kSessionReadLimit);
    });
    const QString session = options.adminSession ? "[" + *options.adminSession + "]" : "none";
    std::printf("page=%d join=%d session=%s\n", options.initialPage, options.joinDemo ? 1 : 0,
                session.toUtf8().constData());
    std::fflush(stdout);
    QByteArray rest;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
        rest.append(buffer, got);
    std::printf("rest=%s\n", rest.toHex().constData());
    return 0;
}
