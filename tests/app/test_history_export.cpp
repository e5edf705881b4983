// The real talvero-scada binary records the local preview into its history;
// killed with SIGKILL and started again, it goes on in the same file.
// --export-history, run beside the recording client and after it, writes the
// CSV of both runs with the gap between, and exits without a window; what it
// cannot do, it says on standard error with its own exit code.

#include "services/history_store.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

struct Exported {
    int exitCode = -1;
    QByteArray out;
    QByteArray errors;
};

struct Row {
    qint64 ms;
    QByteArray line;
    QList<QByteArray> cells;
};

// The local preview's rows of a CSV.
QList<Row> previewRows(const QByteArray& csv) {
    QList<Row> rows;
    const QList<QByteArray> lines = csv.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> cells = lines[i].split(',');
        if (cells.size() < 2 || cells[1] != "local_preview")
            continue;
        const QDateTime time =
            QDateTime::fromString(QString::fromLatin1(cells[0]), Qt::ISODateWithMs);
        rows.push_back({time.isValid() ? time.toMSecsSinceEpoch() : -1, lines[i], cells});
    }
    return rows;
}

} // namespace

class TestHistoryExport : public QObject {
    Q_OBJECT

    QTemporaryDir work_;

    QProcessEnvironment environment(const QString& data) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", work_.filePath("config"));
        environment.insert("XDG_DATA_HOME", data);
        return environment;
    }
    QString data() const { return work_.filePath("data"); }

    Exported exportHistory(const QStringList& arguments, const QString& data) const {
        QProcess process;
        // An export runs where there is no display at all (a server, a cron job).
        QProcessEnvironment headless = environment(data);
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            headless.remove(QString::fromLatin1(name));
        process.setProcessEnvironment(headless);
        process.start(buildPath("runner/talvero-scada"),
                      QStringList{"--export-history"} + arguments);
        Exported result;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.errors = process.readAllStandardError();
        return result;
    }

    std::unique_ptr<QProcess> startClient() const {
        return startChild(buildPath("runner/talvero-scada"), {}, environment(data()));
    }

    // Exports beside the client until `enough` holds for the preview's rows.
    QList<Row> exportUntil(const std::function<bool(const QList<Row>&)>& enough) const {
        QList<Row> rows;
        waitUntil(
            [&] {
                const Exported exported = exportHistory({"--keys", "t1,stator_temp"}, data());
                rows = exported.exitCode == 0 ? previewRows(exported.out) : QList<Row>{};
                return enough(rows);
            },
            60s);
        return rows;
    }

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QDir(work_.path()).mkpath("config/TALVERO");
        QFile settings(work_.filePath("config/TALVERO/TALVERO SCADA.conf"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nlocal_demo=true\n");
    }

    void recordsAcrossAKillAndARestart() {
        auto client = startClient();
        // Read while the client records: the export neither waits for it nor stops it.
        const QList<Row> before =
            exportUntil([](const QList<Row>& rows) { return rows.size() >= 4; });
        QVERIFY2(before.size() >= 4, "the running client recorded nothing");
        // Killed a while after that export, so that the kill does not follow
        // the last write by chance.
        QTest::qWait(4000);
        const qint64 killedAt = QDateTime::currentMSecsSinceEpoch();
        client->kill();
        QVERIFY(client->waitForFinished(10000));

        const Exported afterKill = exportHistory({"--keys", "t1,stator_temp"}, data());
        QCOMPARE(afterKill.exitCode, 0);
        const QList<Row> firstRun = previewRows(afterKill.out);
        // Nothing written before the kill is lost, and the kill lost at most
        // the last two seconds (the last tick before it may be a second old).
        QVERIFY(firstRun.size() >= before.size());
        for (qsizetype i = 0; i < before.size(); ++i)
            QCOMPARE(firstRun[i].line, before[i].line);
        QVERIFY2(firstRun.back().ms >= killedAt - 3000,
                 qPrintable(QStringLiteral("%1 ms").arg(killedAt - firstRun.back().ms)));

        // The second run goes on in the same file.
        client = startClient();
        const qint64 firstEnd = firstRun.back().ms;
        exportUntil([firstEnd](const QList<Row>& rows) {
            return std::count_if(rows.begin(), rows.end(),
                                 [firstEnd](const Row& row) { return row.ms > firstEnd; }) >= 4;
        });
        client->terminate();
        QVERIFY(client->waitForFinished(10000));

        const QString path = work_.filePath("both-runs.csv");
        const Exported written = exportHistory({"--keys", "t1,stator_temp", "--out", path}, data());
        QCOMPARE(written.exitCode, 0);
        QCOMPARE(written.out, QByteArray()); // the CSV went to the file only
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray csv = file.readAll();
        QVERIFY(csv.startsWith("time,source,t1,stator_temp\n"));
        const QList<Row> both = previewRows(csv);
        QVERIFY(both.size() >= firstRun.size() + 4);
        const QRegularExpression time(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
        // The restart breaks the line: an empty row in the first free second
        // after the first run (or a millisecond after it, the second run
        // starting in the next second), where the trend shows a gap.
        const qsizetype gap = firstRun.size();
        QVERIFY(both[gap].ms == (firstRun.back().ms / 1000 + 1) * 1000 ||
                both[gap].ms == firstRun.back().ms + 1);
        QCOMPARE(both[gap].cells.mid(2), QList<QByteArray>({"", ""}));
        for (qsizetype i = 0; i < both.size(); ++i) {
            QVERIFY2(time.match(QString::fromLatin1(both[i].cells[0])).hasMatch(),
                     both[i].line.constData());
            if (i > 0)
                QVERIFY(both[i].ms > both[i - 1].ms);
            if (i < firstRun.size())
                QCOMPARE(both[i].line, firstRun[i].line);
            if (i != gap)
                QCOMPARE(both[i].cells[3], QByteArray("57.4")); // the preview's stator
        }

        // A range: the second run alone.
        const QString secondStart = QString::fromLatin1(both[gap + 1].cells[0]);
        const Exported second = exportHistory({"--keys", "t1,stator_temp", "--from", secondStart,
                                               "--to", QString::fromLatin1(both.back().cells[0])},
                                              data());
        QCOMPARE(second.exitCode, 0);
        const QList<Row> secondRows = previewRows(second.out);
        QCOMPARE(secondRows.size(), both.size() - gap - 1);
        QCOMPARE(secondRows.front().line, both[gap + 1].line);
    }

    void saysWhatItCannotDo_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("history");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("a time that is no time")
            << QStringList{"--from", "yesterday"} << true << 2
            << QStringLiteral("Время «yesterday» не в формате ISO 8601");
        QTest::newRow("a flag it does not know")
            << QStringList{"--since", "2024-05-01"} << true << 2
            << QStringLiteral("Неизвестный аргумент «--since»");
        QTest::newRow("a flag without its value")
            << QStringList{"--keys"} << true << 2 << QStringLiteral("После --keys нужно значение");
        QTest::newRow("a key never recorded") << QStringList{"--keys", "t1,nothing"} << true << 1
                                              << QStringLiteral("В истории нет ключа «nothing»");
        QTest::newRow("no history on this profile")
            << QStringList{} << false << 1 << QStringLiteral("Файл истории не найден: ");
    }
    void saysWhatItCannotDo() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, history);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir profile;
        if (history) {
            HistoryStore::Options options;
            options.directory = profile.filePath("TALVERO/TALVERO SCADA");
            HistoryStore store(options);
            QVERIFY(store.append(store.series("t1", SourceMode::LocalPreview),
                                 QDateTime::currentMSecsSinceEpoch(), 1));
        }
        const Exported exported = exportHistory(arguments, profile.path());
        QCOMPARE(exported.exitCode, exitCode);
        QVERIFY2(QString::fromUtf8(exported.errors).contains(message), exported.errors.constData());
        QCOMPARE(exported.out, QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestHistoryExport)
#include "test_history_export.moc"
