#pragma once
// The client's alarms: the alarm model fed with what the plant pages show,
// the limits kept per station in the preferences, and every change of state
// written to the alarm history. Owned by the page host for the life of the
// window; UI thread only. changed() follows every change of an alarm's state
// (not every value); raised() every alarm that newly wants an acknowledgement.

#include "model/alarm_model.h"
#include "model/plant.h"
#include "model/source_mode.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QTimer;

namespace talvero {

class AlarmHistory;
class DashboardLink;
class HistoryStore;

class AlarmMonitor : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<qint64()>; // UTC ms

    // `history` may be null (nothing is recorded); it must outlive the monitor.
    // `clock` empty: the wall clock. Reads the limits of the preferences'
    // current station; a stored document that no longer parses reads as the defaults.
    explicit AlarmMonitor(HistoryStore* history, Clock clock = {}, QObject* parent = nullptr);
    ~AlarmMonitor() override;

    // The values of one rebuild. `link` decides staleness in the two remote
    // modes: a bound reading without a value while the client runs, and the
    // demo stream when it is not fresh.
    void observe(const PlantSnapshot& snapshot, SourceMode mode, const DashboardLink& link);
    // Shelving that ran out and on-delays that passed without a new value.
    void tick();

    const AlarmModel& model() const { return model_; }
    AlarmHistory* history() const { return history_.get(); }
    qint64 now() const { return clock_(); }

    bool acknowledge(int key);
    int acknowledgeAll();
    bool shelve(int key, qint64 until);

    // The station whose limits are in use (its server address).
    const QString& station() const { return station_; }
    // Applies and stores `limits` for the station; throws Failure when the
    // preferences cannot be written (the limits are applied all the same).
    void setLimits(const AlarmLimitTable& limits);

    // How a snapshot reads for each key (NaN: none); the order of alarmKeyId.
    static std::array<double, kAlarmKeyCount> readings(const PlantSnapshot& snapshot);

signals:
    void changed();
    void raised(int key);

private:
    void publish();

    AlarmModel model_;
    Clock clock_;
    std::unique_ptr<AlarmHistory> history_;
    QString station_;
    QTimer* timer_ = nullptr;
    quint64 published_ = 0;
};

} // namespace talvero
