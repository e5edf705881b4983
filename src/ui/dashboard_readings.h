#pragma once
// What the page host reads from the telemetry link, as an interface, so that
// the snapshot assembly, the source modes and the audit records can be built
// and checked before the link itself is plugged in.
//
// SEAM(DashboardLink): the telemetry link will implement these readings (or be
// adapted to them) and notify the page host through its changed() signal; until
// then the page host runs on OfflineReadings.

#include "ui/dashboard_sources.h"

#include <QString>

namespace talvero {

class LinuxDemoFrame;

class LinkReadings : public TagValues {
public:
    virtual bool localDemo() const = 0;   // preference "local_demo"
    virtual bool networkDemo() const = 0; // a demo topic is configured
    virtual bool demoFresh() const = 0;
    virtual QString demoSummary() const = 0;
    virtual QString statusText() const = 0;
    virtual double animationPhase() const = 0;
    virtual QString clientId() const = 0;
    virtual QString demoTopic() const = 0; // the "demo_topic" setting
    // The last accepted demo frame; null while none was accepted.
    virtual const LinuxDemoFrame* lastFrame() const = 0;
};

// The readings of a client with no telemetry link: the local-demo preference
// as stored, no demo topic, no MQTT connection and therefore no tag values.
// Reads the preferences store once, at construction.
class OfflineReadings : public LinkReadings {
public:
    OfflineReadings();

    double value(std::string_view) const override;
    bool localDemo() const override { return localDemo_; }
    bool networkDemo() const override { return false; }
    bool demoFresh() const override { return false; }
    QString demoSummary() const override { return {}; }
    QString statusText() const override;
    double animationPhase() const override { return 0; }
    QString clientId() const override { return {}; }
    QString demoTopic() const override { return {}; }
    const LinuxDemoFrame* lastFrame() const override { return nullptr; }

private:
    bool localDemo_;
};

} // namespace talvero
