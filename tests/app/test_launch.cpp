/*
 * Checks how the client turns its command line and standard input into launch options, and how its
 * window and event loop start and end. The table-driven flag tests call parseLaunchOptions in this
 * process with a reader that yields no session, so they cover flag matching alone. The
 * standard-input tests start the launch-probe child, feed its pipe, and compare the options line
 * it prints and the hex of the bytes it left unread. The remaining tests build ScadaApp directly,
 * run the real runner offscreen, and call talveroAppMain inside the test process.
 */
#include "app.h"
#include "launch.h"
#include "support/test_support.h"
#include "ui/shell/dashboard.h"
#include "ui/shell/scada_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <unistd.h>

using namespace talvero;
using namespace talvero::testing;

class TestLaunch : public QObject {
    Q_OBJECT
private slots:
    // Every row expects sessionRead to be false, because flags() supplies a reader that returns
    // nothing. The rows with --admin-session-stdin therefore show that the flag without a session
    // does not open page 3.
    void flags_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("sessionRead");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("join");
        QTest::newRow("none") << QStringList{} << false << 0 << false;
        // The unknown leading "x" is skipped, so a flag counts wherever it stands in the list.
        QTest::newRow("admin") << QStringList{"x", "--admin"} << false << 3 << false;
        QTest::newRow("join alone") << QStringList{"--join-demo"} << false << 0 << true;
        QTest::newRow("stdin is not admin, silent input")
            << QStringList{"--admin-session-stdin"} << false << 0 << false;
        // Flags must equal the whole argument: a longer word that merely begins with one changes
        // neither the page nor the join request.
        QTest::newRow("prefix does not match") << QStringList{"--admin=1", "--join-demo-now"}
                                               << false << 0 << false;
        // A session that never arrives does not cancel --admin, which still selects page 3 by
        // itself.
        QTest::newRow("admin and silent stdin")
            << QStringList{"--admin-session-stdin", "--admin"} << false << 3 << false;
    }
    void flags() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, sessionRead);
        QFETCH(int, page);
        QFETCH(bool, join);
        bool asked = false;
        // The reader notes that it was called. The first comparison below then proves that input
        // is consulted exactly when the flag is given; an ordinary launch must not wait on
        // standard input.
        const auto options = parseLaunchOptions(arguments, [&] {
            asked = true;
            return std::optional<QString>();
        });
        QCOMPARE(asked, arguments.contains("--admin-session-stdin"));
        QCOMPARE(options.adminSession.has_value(), sessionRead);
        QCOMPARE(options.initialPage, page);
        QCOMPARE(options.joinDemo, join);
    }

    // "--import-access FILE" opens the administration page with the file; the
    // desktop entry's "%f" launched without a file leaves the flag alone.
    void importAccess_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("file"); // null: none
        QTest::addColumn<int>("page");
        QTest::newRow("a file") << QStringList{"--import-access", "a.talvero"} << "a.talvero" << 3;
        // A path with a space arrives as one argument and must come through unsplit, whatever
        // flags surround it.
        QTest::newRow("among other flags")
            << QStringList{"--join-demo", "--import-access", "/tmp/x y.talvero", "-geometry", "1x1"}
            << "/tmp/x y.talvero" << 3;
        QTest::newRow("no file") << QStringList{"--import-access"} << QString() << 0;
        // The word after --import-access is not swallowed as a file name when it is a flag:
        // --admin still takes effect, hence page 3 with no file.
        QTest::newRow("a flag where the file would be")
            << QStringList{"--import-access", "--admin"} << QString() << 3;
        QTest::newRow("an empty file name") << QStringList{"--import-access", ""} << QString() << 0;
    }
    void importAccess() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, file);
        QFETCH(int, page);
        const auto options = parseLaunchOptions(arguments, [] { return std::optional<QString>(); });
        // A null and an empty QString compare equal, so this line alone would accept an option
        // that holds an empty name. The has_value() check after it tells the two apart.
        QCOMPARE(options.importAccess.value_or(QString()), file);
        QCOMPARE(options.importAccess.has_value(), !file.isNull());
        QCOMPARE(options.initialPage, page);
    }

    // Real standard input of a real process.
    void sessionFromStandardInput_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QByteArray>("rest");
        QTest::newRow("one line") << QByteArray("tok-123\n") << "page=3 join=0 session=[tok-123]"
                                  << QByteArray();
        // The line ends at its "\r": the "\n" after it is not waited for, and stays unread.
        QTest::newRow("crlf") << QByteArray("tok\r\n") << "page=3 join=0 session=[tok]"
                              << QByteArray("\n");
        QTest::newRow("lone cr") << QByteArray("tok\rnext") << "page=3 join=0 session=[tok]"
                                 << QByteArray("next");
        // An empty line still counts as a session, with empty text, and opens page 3. Only end of
        // input before any byte, as in the "no input at all" row, means there is none.
        QTest::newRow("empty line is a session")
            << QByteArray("\n") << "page=3 join=0 session=[]" << QByteArray();
        QTest::newRow("several lines, rest unread")
            << QByteArray("first\nsecond\nthird") << "page=3 join=0 session=[first]"
            << QByteArray("second\nthird");
        QTest::newRow("cyrillic") << QByteArray("сессия\n") << "page=3 join=0 session=[сессия]"
                                  << QByteArray();
        // The rejected line is still consumed up to its line end, so only "next" remains unread.
        QTest::newRow("invalid utf-8") << QByteArray("to\xffken\nnext")
                                       << "page=0 join=0 session=none" << QByteArray("next");
        QTest::newRow("no input at all") << QByteArray() << "page=0 join=0 session=none"
                                         << QByteArray();
        QTest::newRow("line cut by end of input")
            << QByteArray("tail") << "page=3 join=0 session=[tail]" << QByteArray();
    }
    void sessionFromStandardInput() {
        QFETCH(QByteArray, input);
        QFETCH(QString, line);
        QFETCH(QByteArray, rest);
        auto probe = startChild(buildPath("tests/launch-probe"), {"--admin-session-stdin"});
        probe->write(input);
        // Closing the pipe gives the probe its end of input, which the rows without any line end
        // depend on.
        probe->closeWriteChannel();
        QVERIFY(probe->waitForFinished(10000));
        // value() yields an empty string when a line is absent, so short output fails the
        // comparison instead of indexing out of range. For the "crlf" row the second line is
        // "rest=0a".
        const QStringList out = QString::fromUtf8(probe->readAllStandardOutput()).split('\n');
        QCOMPARE(out.value(0), line);
        QCOMPARE(out.value(1), "rest=" + QString::fromLatin1(rest.toHex()));
    }

    void silentInputGivesUpAfterThreeSeconds() {
        auto probe = startChild(buildPath("tests/launch-probe"),
                                {"--join-demo", "--admin-session-stdin"});
        // The clock starts only after startChild returns, so it can read less than the probe's own
        // wait. The lower bound of 2500 ms leaves room for that.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(probe->waitForReadyRead(10000));
        const qint64 waited = clock.elapsed();
        QCOMPARE(QString::fromUtf8(probe->readLine()).trimmed(),
                 QString("page=0 join=1 session=none"));
        QVERIFY2(waited >= 2500, qPrintable(QString::number(waited)));
        // Giving up must not eat later input: these bytes have to come back as "rest=6c6174650a".
        probe->write("late\n");
        probe->closeWriteChannel();
        QVERIFY(probe->waitForFinished(5000));
        QCOMPARE(QString::fromUtf8(probe->readAll()).trimmed(),
                 "rest=" + QString::fromLatin1(QByteArray("late\n").toHex()));
    }

    // The three values differ from what an empty command line gives, so an option lost on the way
    // to the dashboard would show.
    void rootWindowCarriesOptions() {
        LaunchOptions options;
        options.initialPage = 3;
        options.adminSession = QString("t");
        options.joinDemo = true;
        ScadaApp root(options);
        QCOMPARE(root.windowTitle(), QString("TALVERO SCADA"));
        QCOMPARE(root.dashboard()->initialPage(), 3);
        QVERIFY(root.dashboard()->hasAdminSession());
        QVERIFY(root.dashboard()->joinDemo());
    }

    // The real runner starts, shows its window and keeps running while it is open.
    void runnerStaysUpWhileItsWindowIsOpen() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        auto runner = startChild(buildPath("runner/talvero-scada"), {"--admin"}, env);
        // Still running after 1.5 s means that the runner neither crashed at start nor dropped out
        // of its event loop.
        QVERIFY(!runner->waitForFinished(1500));
        runner->terminate();
        QVERIFY(runner->waitForFinished(5000));
    }

    // What the runner calls: the entry point shows the one window and runs the
    // event loop until that window closes, then returns 0. The window is closed
    // as the operator does, through the window itself.
    void closingTheWindowEndsTheClient() {
        // QPointer turns null when the widget is destroyed, which lets the check after the loop
        // prove that the window is gone without touching a dangling pointer.
        QPointer<QWidget> shown;
        bool closed = false;
        QTimer closer;
        closer.setInterval(20);
        // talveroAppMain blocks and creates the window itself, so the test can reach it only from
        // a timer that fires inside that loop. It polls every 20 ms until a visible ScadaApp
        // appears.
        connect(&closer, &QTimer::timeout, this, [&] {
            if (shown)
                return;
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (qobject_cast<ScadaApp*>(widget) && widget->isVisible()) {
                    shown = widget;
                    closed = widget->close();
                }
        });
        closer.start();
        // Should the loop not end by itself, the test fails instead of hanging.
        QTimer guard;
        guard.setSingleShot(true);
        // Exit code 99 makes the final comparison with 0 fail.
        connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
        guard.start(15000);
        // argv needs writable characters and a closing null pointer, as in a real main(), so the
        // name is an array and not a literal.
        char name[] = "talvero-scada";
        char* argv[] = {name, nullptr};
        const int code = talveroAppMain(1, argv);
        closer.stop();
        guard.stop();
        QVERIFY(closed);
        QVERIFY(!shown); // the window went with the loop
        QCOMPARE(code, 0);
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<ScadaApp*>(widget));
    }
};

QTEST_MAIN(TestLaunch)
#include "test_launch.moc"
