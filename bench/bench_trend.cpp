// The trend buffer and chart: the cost of recording one sample (30 keys over
// 30 minutes, wrapping around), one repaint of a 900 x 420 chart over 1 800
// samples (a 30 minute window; at device pixel ratio 1 and 2), and the memory
// of a full buffer of 30 keys.

#include "model/trend_buffer.h"
#include "ui/widgets/trend_chart.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace talvero;

namespace {

constexpr int kKeys = 30;
constexpr qint64 kStart = 1'700'000'000'000;
constexpr int kWarmUp = 20;
constexpr int kFrames = 300;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index =
        std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// A bearing warming up and cooling with noise, and now and then a dash.
std::vector<double> series(int count, quint32 seed) {
    QRandomGenerator random(seed);
    std::vector<double> values(count);
    double value = 45;
    for (int i = 0; i < count; ++i) {
        value += (random.generateDouble() - 0.5) * 0.4 + 0.3 * std::sin(i / 120.0) * 0.05;
        values[i] = random.bounded(200) == 0 ? std::nan("") : value;
    }
    return values;
}

std::vector<double> paintTimes(const TrendBuffer& buffer, int key, qint64 end, double ratio) {
    TrendChart chart(&buffer);
    chart.setClock([end] { return end; });
    chart.setSpan(TrendBuffer::kSpanMs);
    chart.setSeries({{key, QColor(0x47, 0xDE, 0xBD)}}, 1, QStringLiteral("°C"));
    const QSizeF size(900, 420);
    QImage image((size * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    std::vector<double> times;
    for (int frame = 0; frame < kWarmUp + kFrames; ++frame) {
        QElapsedTimer clock;
        clock.start();
        {
            QPainter painter(&image);
            chart.paintChart(painter, size);
        }
        if (frame >= kWarmUp)
            times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return times;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TrendBuffer buffer;
    std::vector<int> keys;
    for (int k = 0; k < kKeys; ++k)
        keys.push_back(buffer.addKey("key" + std::to_string(k)));
    // Two rounds of 30 minutes: the second wraps every ring around.
    const int samples = 2 * TrendBuffer::kCapacity;
    std::vector<std::vector<double>> values;
    for (int k = 0; k < kKeys; ++k)
        values.push_back(series(samples, quint32(k + 1)));

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < samples; ++i) {
        const qint64 ms = kStart + qint64(i) * 1000 + (i * 37) % 400;
        for (int k = 0; k < kKeys; ++k)
            buffer.append(keys[k], ms, values[k][i]);
        buffer.publish();
    }
    const double appendUs = double(clock.nsecsElapsed()) / 1e3 / double(samples * kKeys);
    std::printf("trend_append_us %.4f us\n", appendUs);
    std::printf("trend_buffer_bytes %zu bytes\n", buffer.bytes());

    const qint64 end = kStart + qint64(samples) * 1000;
    std::printf("trend_window_samples %d samples\n", buffer.size(keys[0]));
    const auto times = paintTimes(buffer, keys[0], end, 1);
    std::printf("trend_paint_median_ms %.3f ms\n", percentile(times, 0.5));
    std::printf("trend_paint_p95_ms %.3f ms\n", percentile(times, 0.95));
    const auto sharp = paintTimes(buffer, keys[0], end, 2);
    std::printf("trend_paint_dpr2_p95_ms %.3f ms\n", percentile(sharp, 0.95));
    return 0;
}
