// Alarms: the model's cost per value under the load of the demo stream (30
// keys at 10 Hz) with 1 000 limit crossings a second on top, the alarm bar's
// paint, and a rebuild of the alarm list of 1 000 rows.
//
//   alarm_eval_us            per value, median of rounds of ten simulated seconds
//   alarm_bar_paint_p95_ms   one paint of the bar with an alarm, 1920 px wide
//   alarm_bar_paint_p95_ms_dpr2  the same at device pixel ratio 2
//   alarm_list_rebuild_ms    the list's rows replaced by 1 000 others, laid out

#include "model/alarm_model.h"
#include "model/plant.h"
#include "ui/widgets/alarm_bar.h"
#include "ui/widgets/alarm_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace talvero;

namespace {

struct Value {
    int key;
    double value;
    qint64 ms;
};

// One simulated second: 300 in-range values of the 30 tags, then 1 000 values
// that cross a bearing's or the stator's alarm limit one way or the other.
std::vector<Value> workload(int seconds) {
    std::vector<Value> values;
    values.reserve(std::size_t(seconds) * 1300);
    const std::array<const char*, 9> hot{"t1", "t2", "t3", "t4",         "t5",
                                         "t6", "t7", "t8", "stator_temp"};
    int crossing = 0;
    for (int second = 0; second < seconds; ++second) {
        for (int tick = 0; tick < 10; ++tick) {
            const qint64 ms = qint64(second) * 1000 + tick * 100;
            for (int key = 0; key < int(demoTags.size()); ++key)
                values.push_back({key, 40.0 + 0.1 * tick, ms});
            for (int i = 0; i < 100; ++i, ++crossing) {
                const int key = alarmKeyId(hot[std::size_t(crossing) % hot.size()]);
                // Alternately well over the alarm limit and back under the warning.
                const bool over = (crossing / int(hot.size())) % 2 == 0;
                values.push_back({key, over ? 120.0 : 40.0, ms + i});
            }
        }
    }
    return values;
}

double evalMicros() {
    AlarmLimitTable limits = defaultAlarmLimits();
    for (AlarmLimits& entry : limits)
        entry.delaySeconds = 0; // every crossing changes a state
    AlarmModel model(limits);
    const std::vector<Value> values = workload(10);
    std::vector<double> rounds;
    quint64 changes = 0;
    for (int round = 0; round < 41; ++round) {
        const qint64 offset = qint64(round) * 10'000;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Value& v = values[i];
            model.update(v.key, v.value, v.ms + offset);
            // The page host drains the changes once per rebuild (10 Hz).
            if ((i & 127) == 127)
                changes += model.takeEvents().size();
        }
        changes += model.takeEvents().size();
        const auto end = std::chrono::steady_clock::now();
        rounds.push_back(std::chrono::duration<double, std::micro>(end - start).count() /
                         double(values.size()));
    }
    std::nth_element(rounds.begin(), rounds.begin() + 20, rounds.end());
    std::printf("alarm_eval_state_changes %llu changes\n",
                static_cast<unsigned long long>(changes));
    return rounds[20];
}

double p95(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[std::size_t(double(samples.size() - 1) * 0.95)];
}

double barPaintP95(AlarmModel& model, qreal ratio) {
    AlarmBar bar;
    bar.resize(1920, bar.sizeHint().height());
    bar.present(model);
    QImage image(QSize(1920, bar.height()) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    std::vector<double> samples;
    for (int i = 0; i < 400; ++i) {
        QElapsedTimer timer;
        timer.start();
        bar.render(&image);
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return p95(samples);
}

double listRebuildMillis() {
    AlarmList list;
    list.resize(1400, 600);
    list.show();
    std::vector<double> samples;
    for (int round = 0; round < 21; ++round) {
        std::vector<AlarmRow> rows;
        rows.reserve(1000);
        for (int i = 0; i < 1000; ++i) {
            const int key = i % int(demoTags.size());
            rows.push_back(AlarmRow{qint64(round) * 1'000'000 + i * 1000, key,
                                    AlarmState(1 + i % 3), AlarmCondition::HighAlarm,
                                    80.0 + i * 0.01 + round, 80.0, 0});
        }
        QElapsedTimer timer;
        timer.start();
        list.setRows(std::move(rows));
        list.grab(); // the rows on screen laid out and painted
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::nth_element(samples.begin(), samples.begin() + 10, samples.end());
    return samples[10];
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::printf("alarm_eval_us %.3f us\n", evalMicros());

    AlarmModel model;
    const int t3 = alarmKeyId("t3");
    model.update(t3, 92.4, 0);
    model.update(t3, 92.4, 6000);
    model.update(alarmKeyId("stator_temp"), 95.0, 0);
    model.update(alarmKeyId("stator_temp"), 95.0, 6000);
    std::printf("alarm_bar_paint_p95_ms %.3f ms\n", barPaintP95(model, 1.0));
    std::printf("alarm_bar_paint_p95_ms_dpr2 %.3f ms\n", barPaintP95(model, 2.0));
    std::printf("alarm_list_rebuild_ms %.2f ms\n", listRebuildMillis());
    return 0;
}
