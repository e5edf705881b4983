// Fuzz target: a demo frame as it comes off the demo topic.
#include "common/failures.h"
#include "model/linux_demo.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString topic = QStringLiteral("demo/ST1/snapshot");
    static const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
    try {
        talvero::LinuxDemoFrame::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)),
                                       topic, now);
    } catch (const talvero::Failure&) {
    }
    return 0;
}
