// Parsing one demo frame: median microseconds per frame, and the ratio to a
// bare JSON parse of the same text in the same run.

#include "common/json.h"
#include "model/linux_demo.h"
#include "../tests/model/demo_frame_fixture.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace talvero;

namespace {

// Each sample times perRound calls between two clock reads and divides by perRound, spreading the
// cost of the clock over the batch. rounds must be at least 1, as the median is read without a
// check.
template <typename F> double medianMicros(int rounds, int perRound, F&& body) {
    std::vector<double> samples;
    samples.reserve(rounds);
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i)
            body();
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count() /
                          perRound);
    }
    // Only the middle element has to land in its sorted place: for 201 rounds that is index 100,
    // with 100 samples on either side.
    std::nth_element(samples.begin(), samples.begin() + rounds / 2, samples.end());
    return samples[rounds / 2];
}

} // namespace

int main() {
    // One fixed time serves every parse, so the 200 ms offset used to build the frame does not
    // grow during the run.
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray text = dumpJson(testing::validDemoFrame(now.addMSecs(-200)));
    const QString topic = QStringLiteral("demo/ges-01/snapshot");
    // Writes to a volatile must be carried out, so the compiler can't drop the parses whose
    // results feed it.
    volatile double sink = 0;

    for (int i = 0; i < 2000; ++i) // warm-up
        sink = sink + LinuxDemoFrame::parse(text, topic, now).tags[0];

    const double parse = medianMicros(201, 200, [&] {
        sink = sink + LinuxDemoFrame::parse(text, topic, now).tags[0];
    });
    const double bare = medianMicros(201, 200, [&] {
        sink = sink + Json::parse(text.begin(), text.end()).size();
    });
    std::printf("demo_frame_bytes %lld bytes\n", static_cast<long long>(text.size()));
    std::printf("demo_frame_parse_us %.2f us\n", parse);
    std::printf("demo_frame_bare_json_parse_us %.2f us\n", bare);
    std::printf("demo_frame_parse_ratio_vs_json %.2f ratio\n", parse / bare);
    return 0;
}
