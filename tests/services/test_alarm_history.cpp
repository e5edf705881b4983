// Alarm history in the history file: what is written comes back after a
// restart, a search keeps to its time range and key, and the CSV says the
// same in the samples' format.

#include "model/alarm_model.h"
#include "services/alarm_history.h"
#include "services/history_store.h"
#include "support/finish_task.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <qcoro/qcorotask.h>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// Blocks until the store has left Opening, whichever state follows, so the tests never work on a
// store that is still starting.
std::unique_ptr<HistoryStore> openStore(const QString& directory) {
    HistoryStore::Options options;
    options.directory = directory;
    auto store = std::make_unique<HistoryStore>(std::move(options));
    // QVERIFY returns without a value, so it can't be used in a function that returns the store. A
    // timeout ends the whole test process instead.
    if (!waitUntil([&] { return store->state() != HistoryStore::State::Opening; }))
        qFatal("the history did not open");
    return store;
}

// An hour ago and on: recent enough that no retention removes it.
qint64 at(int seconds) {
    // Static, so the start is taken once, at the first call, and written and expected times agree
    // to the millisecond. at(3630) is the start plus an hour and 30 seconds, which puts the end of
    // the shelving about 30 seconds after that first call.
    static const qint64 start = QDateTime::currentMSecsSinceEpoch() - 3'600'000;
    return start + seconds * 1000LL;
}

// Oldest first, and the positions matter: the search rows name these events by index and the CSV
// test spells them out, so an event added in the middle shifts both. The stale event has neither
// value nor limit, and the shelved one alone has an end time.
std::vector<AlarmEvent> events() {
    const int t3 = alarmKeyId("t3");
    const int stator = alarmKeyId("stator_temp");
    const int stream = kDemoStreamAlarmKey;
    return {
        {at(0), t3, AlarmState::ActiveUnacknowledged, AlarmCondition::HighAlarm, 92.4, 80.0, 0},
        {at(5), stator, AlarmState::ActiveUnacknowledged, AlarmCondition::HighWarning, 91.25, 90.0,
         0},
        {at(10), t3, AlarmState::ActiveAcknowledged, AlarmCondition::HighAlarm, 92.5, 80.0, 0},
        {at(20), stream, AlarmState::ActiveUnacknowledged, AlarmCondition::Stale,
         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 0},
        {at(30), stator, AlarmState::Shelved, AlarmCondition::HighWarning, 0.1, 90.0, at(3630)},
        {at(40), t3, AlarmState::Normal, AlarmCondition::HighAlarm, 77.9, 80.0, 0},
    };
}

// The event holds a numeric key id, the stored record the key's name. The other fields carry over
// unchanged.
AlarmRecord recordOf(const AlarmEvent& event) {
    return {event.ms,          QString::fromLatin1(alarmKeyName(event.key)),
            event.state,       event.condition,
            event.value,       event.limit,
            event.shelvedUntil};
}

// NaN is unequal to itself, so a plain == would reject the stale event even when it came back
// right. There is no tolerance: 0.1 must return as the very same double.
bool same(const AlarmRecord& a, const AlarmRecord& b) {
    auto equal = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return a.ms == b.ms && a.key == b.key && a.state == b.state && a.condition == b.condition &&
           equal(a.value, b.value) && equal(a.limit, b.limit) && a.shelvedUntil == b.shelvedUntil;
}

// Order counts as well as content. The size check comes first because the loop indexes both
// vectors with one counter. A failed check returns from this helper, not from the test, so callers
// make it their last step.
void compareRecords(const std::vector<AlarmRecord>& found, const std::vector<AlarmEvent>& wanted) {
    QCOMPARE(found.size(), wanted.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        QVERIFY2(same(found[i], recordOf(wanted[i])), qPrintable(found[i].key));
}

} // namespace

// Each test has its own temporary folder and a real store in it, so no events pass from one test
// to another.
class TestAlarmHistory : public QObject {
    Q_OBJECT
private slots:
    void roundTripAcrossRestart();
    void searchByRangeAndKey_data();
    void searchByRangeAndKey();
    void csv();
};

void TestAlarmHistory::roundTripAcrossRestart() {
    QTemporaryDir dir;
    const std::vector<AlarmEvent> written = events();
    {
        // The history is given a reference to the store, so it is declared second and destroyed
        // first. Nothing waits after record(): the events must have reached the file by the time
        // this scope has closed the store.
        auto store = openStore(dir.path());
        AlarmHistory history(*store, 90);
        history.record(written);
    }
    auto store = openStore(dir.path());
    AlarmHistory history(*store, 90);
    // find() answers newest first, the reverse of the order written. The empty query sets neither
    // range nor key and must return all six.
    std::vector<AlarmEvent> newestFirst(written.rbegin(), written.rend());
    compareRecords(finish(history.find({})), newestFirst);
}

// from and to are seconds for at(). The events lie between 0 and 40, so -100 to 100 takes in all
// of them.
void TestAlarmHistory::searchByRangeAndKey_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QList<int>>("indexes"); // into events(), newest first

    QTest::newRow("everything") << -100 << 100 << QString() << QList<int>{5, 4, 3, 2, 1, 0};
    // Events sit exactly on both bounds, at 5 and at 20, and both must be found along with the one
    // at 10.
    QTest::newRow("bounds are inclusive") << 5 << 20 << QString() << QList<int>{3, 2, 1};
    QTest::newRow("one key") << -100 << 100 << QStringLiteral("t3") << QList<int>{5, 2, 0};
    // t3 has events at 0, 10 and 40. The range cuts off the first and last by one second each,
    // leaving index 2.
    QTest::newRow("key and range") << 1 << 39 << QStringLiteral("t3") << QList<int>{2};
    QTest::newRow("the stream") << -100 << 100 << QStringLiteral("demo_stream") << QList<int>{3};
    QTest::newRow("nothing there") << 41 << 100 << QString() << QList<int>{};
}

void TestAlarmHistory::searchByRangeAndKey() {
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, key);
    QFETCH(QList<int>, indexes);
    QTemporaryDir dir;
    auto store = openStore(dir.path());
    AlarmHistory history(*store, 90);
    const std::vector<AlarmEvent> written = events();
    history.record(written);
    std::vector<AlarmEvent> wanted;
    for (int index : indexes)
        wanted.push_back(written[std::size_t(index)]);
    // Searched straight after record(), with no wait between: events just handed over must already
    // be found.
    compareRecords(finish(history.find({at(from), at(to), key})), wanted);
}

void TestAlarmHistory::csv() {
    QTemporaryDir dir;
    auto store = openStore(dir.path());
    AlarmHistory history(*store, 90);
    history.record(events());
    const QString path = dir.filePath(QStringLiteral("alarms.csv"));
    // The range ends exactly on the event at 30, which counts, and leaves out the one at 40. The
    // result is the number of events, without the header line.
    QCOMPARE(finish(history.exportCsv({at(0), at(30), QString()}, path)), qint64(5));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Builds the expected local time with its UTC offset, so the test holds in any time zone. The
    // sign is written apart and the digits come from the absolute value: -12600 seconds is -210
    // minutes, which gives "-03:30".
    auto local = [](qint64 ms) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms);
        const int offset = time.offsetFromUtc() / 60;
        return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
               (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
               QStringLiteral("%1:%2")
                   .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                   .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
    };
    // Rows run oldest first, unlike find(). NaN and a zero shelving time become empty fields,
    // hence the three commas after "stale". The last empty string is what split() leaves after the
    // final line break.
    QCOMPARE(
        lines,
        (QStringList{QString::fromLatin1(AlarmHistory::kCsvHeader),
                     local(at(0)) + ",t3,active_unacknowledged,high_alarm,92.4,80,",
                     local(at(5)) + ",stator_temp,active_unacknowledged,high_warning,91.25,90,",
                     local(at(10)) + ",t3,active_acknowledged,high_alarm,92.5,80,",
                     local(at(20)) + ",demo_stream,active_unacknowledged,stale,,,",
                     local(at(30)) + ",stator_temp,shelved,high_warning,0.1,90," + local(at(3630)),
                     QString()}));
}

QTEST_GUILESS_MAIN(TestAlarmHistory)
#include "test_alarm_history.moc"
