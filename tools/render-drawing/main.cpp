// render-drawing: writes one plant drawing as a PNG for a chosen size, phase and
// snapshot, so that a drawing can be looked at and compared without the pages.

#include "snapshot_options.h"

#include "common/failures.h"
#include "ui/drawings/crossflow.h"
#include "ui/drawings/schematics.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <cmath>
#include <cstdio>
#include <functional>

using namespace talvero;

namespace {

// Pairs the name typed after --drawing with a callback that builds the matching painter for one
// snapshot and phase and paints once into the given logical size.
struct DrawingEntry {
    const char* name;
    std::function<void(const PlantSnapshot&, double, QPainter&, const QSizeF&)> paint;
};

// A new drawing needs an entry here. The lookup and its error message follow the table, but the
// help text of --drawing and the "is required" message spell the names out by hand and must be
// changed with it.
const DrawingEntry kDrawings[] = {
    {"crossflow", [](const PlantSnapshot& s, double phase, QPainter& p,
                     const QSizeF& size) { MechanicalPainter(s, phase).paint(p, size); }},
    {"electrical", [](const PlantSnapshot& s, double phase, QPainter& p,
                      const QSizeF& size) { ElectricalPainter(s, phase).paint(p, size); }},
};

// The alpha byte is 0xFF, so the premultiplied pixel equals the plain colour and can be written by
// fill as it stands.
constexpr QRgb kBackground = 0xFF09131F;
// Limits each logical side, before the pixel ratio. With the largest ratio of 8 a side reaches
// 131072 pixels, which still fits an int.
constexpr int kMaxSide = 16384;
// 134217728 pixels, or 512 MiB at four bytes each. It is a double because the product of two
// permitted sides can exceed an int.
constexpr double kMaxPixels = 128.0 * 1024 * 1024;

// Matches the exact name, case included. The reference points into the static table, so it stays
// valid for the whole run.
const DrawingEntry& drawingNamed(const QString& name) {
    for (const auto& entry : kDrawings)
        if (name == QLatin1String(entry.name))
            return entry;
    QStringList names;
    for (const auto& entry : kDrawings)
        names << QString::fromLatin1(entry.name);
    throw Failure(QStringLiteral("--drawing: unknown drawing \"%1\" (one of: %2)")
                      .arg(name, names.join(QStringLiteral(", "))));
}

// A text that does not match leaves both sides at 0, so bad form and bad range share one error.
// "1000x480" gives 1000 by 480, while "0x480" and "20000x10" match the pattern and then fail the
// range test.
QSize parseSize(const QString& text) {
    // Five digits at most keep toInt from overflowing, and the static pattern is compiled once.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,5})[xX](\\d{1,5})$"));
    const auto match = pattern.match(text.trimmed());
    const int w = match.hasMatch() ? match.captured(1).toInt() : 0;
    const int h = match.hasMatch() ? match.captured(2).toInt() : 0;
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide)
        throw Failure(QStringLiteral("--size: expected WIDTHxHEIGHT in logical pixels, each 1 "
                                     "to %1, got \"%2\"")
                          .arg(kMaxSide)
                          .arg(text));
    return {w, h};
}

double parseFinite(const QString& text, const QString& option) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        throw Failure(QStringLiteral("%1: expected a finite number, got \"%2\"").arg(option, text));
    return v;
}

// Checks the drawing, size, phase and ratio first, then gathers the tag values, builds the
// snapshot, paints and saves. Problems leave as exceptions for main to print, and the output file
// is touched only by the last step.
int run(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes a plant drawing as a PNG (ARGB32 premultiplied, antialiased, dark background)."));
    parser.addHelpOption();
    const QCommandLineOption drawing(QStringLiteral("drawing"),
                                     QStringLiteral("crossflow or electrical."),
                                     QStringLiteral("name"));
    // The default goes through parseSize like typed text, so an absent option needs no branch of
    // its own. --phase and --dpr work the same way.
    const QCommandLineOption size(QStringLiteral("size"),
                                  QStringLiteral("Logical size WxH (default 1000x480)."),
                                  QStringLiteral("WxH"), QStringLiteral("1000x480"));
    const QCommandLineOption phase(QStringLiteral("phase"),
                                   QStringLiteral("Animation phase in turns (default 0)."),
                                   QStringLiteral("P"), QStringLiteral("0"));
    const QCommandLineOption dpr(QStringLiteral("dpr"),
                                 QStringLiteral("Device pixel ratio, 0.25 to 8 (default 1)."),
                                 QStringLiteral("ratio"), QStringLiteral("1"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("PNG file to write."),
                                 QStringLiteral("file"));
    const QCommandLineOption running(QStringLiteral("running"),
                                     QStringLiteral("The unit runs (running=1)."));
    const QCommandLineOption stopped(QStringLiteral("stopped"),
                                     QStringLiteral("The unit stands still (running=0)."));
    const QCommandLineOption switches(
        QStringLiteral("switch"),
        QStringLiteral("Switch state, repeatable: QF1|QS1|QF2|QS2 = closed|open|unknown."),
        QStringLiteral("ID=STATE"));
    const QCommandLineOption low(QStringLiteral("low"),
                                 QStringLiteral("Measured 0.4 kV phase voltages, nan = missing."),
                                 QStringLiteral("A,B,C"));
    const QCommandLineOption high(QStringLiteral("high"),
                                  QStringLiteral("Measured 10 kV phase voltages, nan = missing."),
                                  QStringLiteral("A,B,C"));
    const QCommandLineOption turbineRpm(QStringLiteral("turbine-rpm"),
                                        QStringLiteral("Measured turbine speed, nan = missing."),
                                        QStringLiteral("rpm"));
    const QCommandLineOption generatorRpm(
        QStringLiteral("generator-rpm"), QStringLiteral("Measured generator speed, nan = missing."),
        QStringLiteral("rpm"));
    const QCommandLineOption measured(
        QStringLiteral("measured"),
        QStringLiteral("Assemble the snapshot like live data: every tag not given is missing. "
                       "Implied by --low, --high, --turbine-rpm, --generator-rpm."));
    const QCommandLineOption value(QStringLiteral("value"),
                                   QStringLiteral("Any tag value, repeatable (t1, stator_temp, "
                                                  "channel1_open_pct, …), nan = missing."),
                                   QStringLiteral("KEY=V"));
    parser.addOptions({drawing, size, phase, dpr, out, running, stopped, switches, low, high,
                       turbineRpm, generatorRpm, measured, value});
    // parse() reports an error to the caller, whereas process() would print it and end the program
    // itself. That keeps the message format and the exit status in main.
    if (!parser.parse(app.arguments()))
        throw Failure(parser.errorText());
    // Help is handled before the required options are checked, so --help works alone. With parse()
    // the help option has no effect until it is tested here.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        throw Failure(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    if (!parser.isSet(drawing))
        throw Failure(QStringLiteral("--drawing is required (crossflow or electrical)"));
    // "--out=" counts as set but has an empty value, hence the second test.
    if (!parser.isSet(out) || parser.value(out).isEmpty())
        throw Failure(QStringLiteral("--out is required"));
    // Without this check --stopped would win silently, because it is stored second under the same
    // key.
    if (parser.isSet(running) && parser.isSet(stopped))
        throw Failure(QStringLiteral("--running and --stopped exclude each other"));

    const DrawingEntry& entry = drawingNamed(parser.value(drawing));
    const QSize logical = parseSize(parser.value(size));
    const double turns = parseFinite(parser.value(phase), QStringLiteral("--phase"));
    const double ratio = parseFinite(parser.value(dpr), QStringLiteral("--dpr"));
    if (ratio < 0.25 || ratio > 8)
        throw Failure(
            QStringLiteral("--dpr: expected 0.25 to 8, got \"%1\"").arg(parser.value(dpr)));
    // Rounded up so that a fractional last row or column still gets a pixel: 333x101 at a ratio of
    // 1.5 is 499.5x151.5 and becomes 500x152.
    const QSize pixels(int(std::ceil(logical.width() * ratio)),
                       int(std::ceil(logical.height() * ratio)));
    // Two permitted options can still be too much together: 4000x3000 at a ratio of 4 gives
    // 16000x12000, which is 192 million pixels and is refused. One operand is made double before
    // the multiplication.
    if (double(pixels.width()) * pixels.height() > kMaxPixels)
        throw Failure(QStringLiteral("--size and --dpr: the image would be too large (%1x%2 "
                                     "pixels)")
                          .arg(pixels.width())
                          .arg(pixels.height()));

    render::SnapshotRequest request;
    // Only the explicit flag is stored here. buildSnapshot also switches to the measured form when
    // it finds a measurement key among the values.
    request.measured = parser.isSet(measured);
    if (parser.isSet(running))
        request.values[tag::running] = 1;
    if (parser.isSet(stopped))
        request.values[tag::running] = 0;
    // A later write to a key replaces the earlier one. A --value for the same key therefore
    // overrides --running or --stopped, and the options handled below override --value.
    for (const QString& assignment : parser.values(value))
        render::addValue(request, assignment);
    for (const QString& assignment : parser.values(switches))
        render::addSwitch(request, assignment);
    if (parser.isSet(low))
        render::addVoltages(request, tag::low, parser.value(low), QStringLiteral("--low"));
    if (parser.isSet(high))
        render::addVoltages(request, tag::high, parser.value(high), QStringLiteral("--high"));
    // parseReading is used rather than parseFinite because a missing reading is allowed here.
    // "nan" still stores the key, so it selects the measured form as a number would.
    if (parser.isSet(turbineRpm))
        request.values[tag::turbineRpm] =
            render::parseReading(parser.value(turbineRpm), QStringLiteral("--turbine-rpm"));
    if (parser.isSet(generatorRpm))
        request.values[tag::generatorRpm] =
            render::parseReading(parser.value(generatorRpm), QStringLiteral("--generator-rpm"));
    const PlantSnapshot snapshot = render::buildSnapshot(request);

    // A failed allocation gives a null image instead of an exception, so it has to be tested
    // before painting.
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        throw Failure(QStringLiteral("cannot allocate a %1x%2 image")
                          .arg(pixels.width())
                          .arg(pixels.height()));
    // Set before the painter is opened, so that painting uses logical coordinates. At a ratio of 2
    // a 1000x480 drawing fills 2000x960 pixels, yet the callback still receives 1000x480.
    image.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised memory, so every pixel must be filled before anything is
    // drawn over it.
    image.fill(kBackground);
    {
        // The inner block ends the painter before the image is saved; an image should not be read
        // out while a painter is still active on it.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        entry.paint(snapshot, turns, painter, QSizeF(logical));
    }
    const QString file = parser.value(out);
    // The format is given explicitly, so the result is PNG whatever suffix the file name has.
    if (!image.save(file, "PNG"))
        throw Failure(QStringLiteral("cannot write \"%1\"").arg(file));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A renderer needs no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen while this object is constructed, so the environment variable
    // has to be set first. A value the user has already set is kept.
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("render-drawing"));
    // An exception from run ends as one message on stderr and exit status 2; help and a written
    // image both return 0.
    try {
        return run(app);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "render-drawing: %s\n", error.what());
        std::fprintf(stderr, "Try 'render-drawing --help'.\n");
        return 2;
    }
}
