// Acceptance of the station's demo stream: ordering, the binding check, the
// motion clock feed, freshness and the one-line summary.

#include "services/dashboard_link.h"

#include "common/failures.h"
#include "common/json.h"

#include <algorithm>
#include <cmath>

namespace talvero {

namespace {

// The frame delay handed to the motion clock is capped: older frames are resynchronised, not chased.
constexpr double kMaxFrameDelaySeconds = 2.0;

} // namespace

// The elapsed timer does not follow changes of the system clock, and acceptDemo() and
// animationPhase() both read it, so frames and drawing share one time base. Integer division drops
// the part below a microsecond: 1,234,567,890 ns gives 1.234567 s.
double DashboardLink::monotonicSeconds() const {
    return double(monotonic_.nsecsElapsed() / 1000) / 1'000'000.0;
}

// Parsing and the binding check come before any member is changed, so a frame they reject leaves
// the last frame and the values as they were. The failure is kept in demoError_ instead of
// reaching the message handling.
void DashboardLink::acceptDemo(const QString& topic, const QByteArray& payload) {
    const QDateTime now = QDateTime::currentDateTime();
    try {
        LinuxDemoFrame frame = LinuxDemoFrame::parse(payload, topic, now);
        // Within one stream the sequence must rise: after 7, another 7 or a 5 is dropped, while a
        // new streamId may start at any number. The return comes before lastDemoAt_ is set, so a
        // repeated frame cannot make the stream fresh.
        if (lastFrame_ && lastFrame_->streamId == frame.streamId &&
            frame.sequence <= lastFrame_->sequence)
            return;

        const auto bindings = settings_->find("bindings");
        const bool haveBindings = bindings != settings_->end() && bindings->is_object();
        auto boundToFrame = [&](const char* key) {
            return haveBindings &&
                   stringMember(*bindings, key) == topic + QLatin1Char('#') + QLatin1String(key);
        };
        // Every demo tag must be bound to topic#tag, as in "a/b#phase" for topic "a/b". One
        // binding that differs refuses the whole frame.
        bool complete = topic == demoTopic();
        for (const char* key : demoTags)
            complete = complete && boundToFrame(key);
        if (!complete)
            throw FormatFailure(QStringLiteral("Неполные или чужие привязки Linux-кадра"));

        // A frame sent 3.5 s ago gives 2.0; one whose sentAt lies ahead of the local clock gives
        // 0.0, not a negative delay.
        const double delay =
            std::clamp(double(frame.sentAt.msecsTo(now)) / 1000.0, 0.0, kMaxFrameDelaySeconds);
        motionClock_.accept(frame.tag("running") == 1.0, frame.streamId, monotonicSeconds(),
                            frame.tag("phase"), frame.tag("turbine_rpm"), delay);

        lastFrame_ = std::move(frame);
        lastDemoAt_ = now;
        demoError_.clear();
        clearValues();
        for (const char* key : demoTags) {
            if (!boundToFrame(key))
                continue;
            const QString name = QLatin1String(key);
            values_.insert(name, lastFrame_->tag(key));
            stamps_.insert(name, now);
        }
    } catch (const std::exception& error) {
        demoError_ = textForm(error);
    }
}

qint64 DashboardLink::demoStaleMs() const {
    // The same limit the parser applies to a frame's age; 5 s before the first frame.
    return demoMaxAgeMs(lastFrame_ ? lastFrame_->intervalSeconds : 1.0);
}

bool DashboardLink::demoFresh(const QDateTime& now) const {
    if (!connected_ || !lastFrame_ || !lastDemoAt_.isValid())
        return false;
    const qint64 limit = demoStaleMs();
    // Both ages count: a frame that arrived just now but was sent too long ago is stale. Losing
    // the session invalidates lastDemoAt_ but keeps lastFrame_.
    return lastDemoAt_.msecsTo(now) <= limit && lastFrame_->sentAt.msecsTo(now) <= limit;
}

QString DashboardLink::demoSummary() const {
    QString text = QStringLiteral("ИМИТАЦИЯ • источник Linux: ");
    text += lastFrame_ ? lastFrame_->hostname : QStringLiteral("ожидание");
    text += QStringLiteral(" • ") + demoTopic();
    text += QStringLiteral(" • seq ") +
            (lastFrame_ ? QString::number(lastFrame_->sequence) : QStringLiteral("—"));
    text += QStringLiteral(" • последнее ") +
            (lastFrame_ ? lastFrame_->sentAt.toLocalTime().toString(QStringLiteral("HH:mm:ss"))
                        : QStringLiteral("нет сообщений"));
    text += QStringLiteral(" • ") + statusText_;
    text += QStringLiteral(" • ") +
            (demoFresh() ? QStringLiteral("данные актуальны")
                         : QStringLiteral("НЕТ СВЕЖИХ ДАННЫХ (>%1 с)").arg(demoStaleMs() / 1000));
    if (!demoError_.isEmpty())
        text += QStringLiteral(" • ") + demoError_;
    return text;
}

double DashboardLink::animationPhase() {
    return motionClock_.sample(demoFresh(), monotonicSeconds());
}

} // namespace talvero
