/*
 * Turns one JSON message of the demo stream into a LinuxDemoFrame or throws. The text passes a
 * nesting check, then readableNumbers() replaces numbers too large for a double, and a FrameReader
 * collects the wanted values during a streaming parse. LinuxDemoFrame::parse() then checks these
 * values in a fixed order: identity, sequence and names, period, age, tags, and at last units and
 * relations between tags. The first failed check decides the exception. The list of overflowed
 * numbers links readableNumbers() and FrameReader, so both must count numbers alike.
 */
#include "model/linux_demo.h"

#include "common/failures.h"
#include "common/json.h"
#include "common/json_depth.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <vector>

namespace talvero {

namespace {

const QString kNotV4 = QStringLiteral("Нужен Linux-кадр v4: температура статора и два канала");
const QString kFrameId = QStringLiteral("Идентификатор кадра");
const QString kPeriod = QStringLiteral("Период сообщения");
const QString kExpired = QStringLiteral("Кадр просрочен или часы источника не согласованы");
const QString kMechanics = QStringLiteral("Дистрибьютор 0–100% и передача 1:5");
const QString kChannel = QStringLiteral("Открытие/расход независимого канала");
const QString kFlowSum = QStringLiteral("Суммарный расход каналов");
const QString kSwitchState = QStringLiteral("Состояние аппарата должно быть 0/1");
const QString kTempUnits = QStringLiteral("Единицы температуры");
const QString kMechUnits = QStringLiteral("Единицы механики");
const QString kVoltUnits = QStringLiteral("Фазное напряжение L–N");

// The widest date range a frame may carry: ±100 000 000 days around 1970.
constexpr double kMaxEpochMs = 8.64e15;
// A sender clock ahead by more than this is refused.
constexpr qint64 kMaxLeadMs = 5000;
constexpr double kMaxChannelFlow = 0.5;
constexpr double kFlowSumTolerance = 0.00021;
// At a turbine speed of 480 rpm a generator speed of 2400.005 passes and 2400.02 does not.
constexpr double kBeltTolerance = 0.01;

[[noreturn]] void fail(const QString& message) { throw FormatFailure(message); }

[[noreturn]] void typeError(const char* member, const char* expected) {
    throw Failure(QStringLiteral("Type error: \"%1\" is not %2")
                      .arg(QLatin1String(member), QLatin1String(expected)));
}

// One JSON value as the checks see it: its kind and, for scalars, its content.
struct Value {
    enum Kind : std::uint8_t { Missing, Null, Bool, Int, Uint, Float, String, Object, Array };
    Kind kind = Missing;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double real = 0;
    std::string text;

    bool isNumber() const { return kind == Int || kind == Uint || kind == Float; }
    bool isInteger() const { return kind == Int || kind == Uint; }
    // NaN stands for each kind that is not a number, so one isfinite() test refuses missing, null,
    // text and boolean tags together.
    double number() const {
        return kind == Int    ? static_cast<double>(integer)
               : kind == Uint ? static_cast<double>(unsignedInteger)
               : kind == Float ? real
                               : std::nan("");
    }
    bool is(std::string_view expected) const { return kind == String && text == expected; }
    // The value written as text, as a topic would carry it.
    QString display() const {
        switch (kind) {
        case String: return QString::fromStdString(text);
        case Bool: return boolean ? QStringLiteral("true") : QStringLiteral("false");
        case Int: return QString::number(integer);
        case Uint: return QString::number(unsignedInteger);
        case Float: return jsonText(Json(real));
        case Object: return QStringLiteral("{…}");
        case Array: return QStringLiteral("[…]");
        default: return QStringLiteral("null");
        }
    }
};

// The members of a frame that the checks read; everything else is skipped while
// parsing, so a frame costs no document tree. Later duplicates win, as in a tree.
enum Member { Schema, Simulated, Source, Station, Sequence, StreamId, Hostname, Interval, SentAt,
              Tags, Units, Mechanics, MemberCount };
// The order must match Member, because key() uses a position in this table as the enum value.
constexpr std::array<std::string_view, MemberCount> kMembers{
    "schema", "simulated", "source", "station", "sequence", "stream_id",
    "hostname", "interval_s", "sent_at", "tags", "units", "mechanics"};

// Receives the parser's events and keeps just the values that target() finds a place for. The last
// keys seen at depths 1 and 2 and the current depth say where a value belongs; anything deeper is
// passed over without being stored.
class FrameReader : public nlohmann::json_sax<Json> {
public:
    std::array<Value, MemberCount> members;
    std::array<Value, demoTags.size()> tags;
    std::array<Value, demoTags.size()> units;
    Value beltRatio;
    bool rootIsObject = false;
    std::string error;

    bool null() override { return put([](Value& v) { v.kind = Value::Null; }); }
    bool boolean(bool b) override {
        return put([b](Value& v) { v.kind = Value::Bool; v.boolean = b; });
    }
    // overflowed() has to run for every number, wanted or not, since it counts them; when it
    // returns true it has already put an infinity where the substituted 0 would go.
    bool number_integer(number_integer_t n) override {
        if (overflowed())
            return true;
        return put([n](Value& v) { v.kind = Value::Int; v.integer = n; });
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (overflowed())
            return true;
        return put([n](Value& v) { v.kind = Value::Uint; v.unsignedInteger = n; });
    }
    bool number_float(number_float_t n, const string_t&) override {
        if (overflowed())
            return true;
        return put([n](Value& v) { v.kind = Value::Float; v.real = n; });
    }

    // Numbers too large for a double, by their place among all numbers of the text,
    // with their sign; the parser saw a 0 in their place (see readableNumbers).
    std::vector<std::pair<std::size_t, bool>> overflows;
    bool string(string_t& s) override {
        return put([&s](Value& v) { v.kind = Value::String; v.text = std::move(s); });
    }
    bool binary(binary_t&) override { return put([](Value& v) { v.kind = Value::Null; }); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Keys nested deeper than 2 change nothing. An unknown name sets -1, which makes target()
        // return null for the value that follows.
        if (depth_ == 1) {
            topKey_ = -1;
            for (int i = 0; i < MemberCount; ++i)
                if (k == kMembers[static_cast<std::size_t>(i)])
                    topKey_ = i;
        } else if (depth_ == 2) {
            // Tags and units share the index of demoTags, so units[i] is the unit of tags[i].
            // Under mechanics, index 0 just means that the key was belt_ratio.
            innerKey_ = topKey_ == Mechanics ? (k == "belt_ratio" ? 0 : -1) : demoTagIndex(k);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // Returning false stops the parse, and LinuxDemoFrame::parse() throws the text kept here.
        error = e.what();
        return false;
    }

private:
    // At a number the parser could not hold: ±infinity, a number that is not finite.
    bool overflowed() {
        // The position is taken and advanced before the early return; skipping a number here would
        // shift all later places. overflows is in ascending order, so one cursor is enough.
        const std::size_t at = numbers_++;
        if (nextOverflow_ >= overflows.size() || overflows[nextOverflow_].first != at)
            return false;
        const bool negative = overflows[nextOverflow_++].second;
        put([negative](Value& v) {
            v.kind = Value::Float;
            v.real = negative ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
        });
        return true;
    }

    std::size_t numbers_ = 0;
    std::size_t nextOverflow_ = 0;

    // Where a value at the current position belongs, or null when no check reads it.
    Value* target() {
        if (depth_ == 1 && topKey_ >= 0)
            return &members[static_cast<std::size_t>(topKey_)];
        // An array member such as "tags": [1, 2] also has its elements at depth 2, but they have
        // no key and so no place.
        if (depth_ != 2 || !innerIsObject_ || innerKey_ < 0)
            return nullptr;
        const auto i = static_cast<std::size_t>(innerKey_);
        switch (topKey_) {
        case Tags: return &tags[i];
        case Units: return &units[i];
        case Mechanics: return &beltRatio;
        default: return nullptr;
        }
    }
    template <typename F> bool put(F&& set) {
        // The reset drops what an earlier duplicate left, and a value without a place is ignored
        // while the parse goes on.
        if (Value* v = target()) {
            *v = Value{};
            set(*v);
        }
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) {
            rootIsObject = object;
        } else if (Value* v = target()) {
            *v = Value{};
            v->kind = object ? Value::Object : Value::Array;
            if (depth_ == 1) {
                innerIsObject_ = object;
                innerKey_ = -1;
                // A repeated section replaces the earlier one whole: after
                // {"tags":{"t1":1},"tags":{"t2":2}} t1 is missing, not 1.
                if (topKey_ == Tags)
                    tags.fill(Value{});
                else if (topKey_ == Units)
                    units.fill(Value{});
                else if (topKey_ == Mechanics)
                    beltRatio = Value{};
            }
        } else if (depth_ == 1) {
            innerIsObject_ = false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    int topKey_ = -1;
    int innerKey_ = -1;
    bool innerIsObject_ = false;
};

// Whether `token` is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view token) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < token.size() && token[i] == '.' && (++i, !digits()))
        return false;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == token.size();
}

// The JSON library refuses a whole text for one number too large for a double
// ("1e400"), in English. For the checks such a number is simply not finite: find
// them (outside strings), note their places among all numbers and their signs, and
// give the parser a text with a 0 in their place. Returns the text unchanged, and
// no places, when there is none.
QByteArray readableNumbers(const QByteArray& text, std::vector<std::pair<std::size_t, bool>>& places) {
    // strtod follows the process locale; under one with a decimal comma "1.5e999" would be read as
    // 1 and the overflow missed. The C locale is created once and kept for the life of the
    // process.
    static const locale_t plain = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    QByteArray readable;
    std::size_t numbers = 0;
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Tracks the backslash so that an escaped quote does not end the string and digits
            // inside text are not taken for numbers.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9'))
            continue;
        qsizetype end = i;
        // Takes every character a number can contain, so a malformed run such as 1-2 is one token.
        // isJsonNumber() turns it down, it stays in the text, and the parser reports it.
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '-' || text[end] == '+' || text[end] == '.' ||
                                     text[end] == 'e' || text[end] == 'E'))
            ++end;
        const std::string token(text.constData() + i, std::size_t(end - i));
        if (isJsonNumber(token) && std::isinf(strtod_l(token.c_str(), nullptr, plain))) {
            if (readable.isEmpty())
                readable = text;
            // The place is the count of numbers before this one. In [1, -1e400] it is 1 with a
            // negative sign, and the token becomes a 0 and five spaces.
            places.emplace_back(numbers, token.front() == '-');
            // Same length, so the places of the text stay where they were.
            readable.replace(i, end - i, QByteArray(end - i, ' ').replace(0, 1, "0"));
        }
        ++numbers;
        i = end - 1;
    }
    return places.empty() ? text : readable;
}

// Length in UTF-16 code units, the unit of the identifier limits; the text is valid UTF-8.
std::size_t utf16Length(const std::string& utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes (10xxxxxx) add nothing. A two-byte letter counts 1, a four-byte emoji
        // 1 here and 1 more below, so 2.
        if ((c & 0xC0) != 0x80)
            ++units;
        if (c >= 0xF0) // outside the basic plane: a surrogate pair
            ++units;
    }
    return units;
}

} // namespace

int demoTagIndex(std::string_view key) {
    // Sorted once; every frame looks up some sixty keys.
    static const auto sorted = [] {
        // Each key is paired with its position in demoTags, because sorting changes the order and
        // callers need the original index.
        std::array<std::pair<std::string_view, int>, demoTags.size()> table{};
        for (std::size_t i = 0; i < demoTags.size(); ++i)
            table[i] = {demoTags[i], static_cast<int>(i)};
        std::sort(table.begin(), table.end());
        return table;
    }();
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                     [](const auto& entry, std::string_view k) {
                                         return entry.first < k;
                                     });
    return it != sorted.end() && it->first == key ? it->second : -1;
}

qint64 demoMaxAgeMs(double intervalSeconds) {
    // Periods of 0.5, 2 and 5 s give 5000, 6000 and 15000 ms.
    return std::llround(std::clamp(3000.0 * intervalSeconds, 5000.0, 15000.0));
}

double LinuxDemoFrame::tag(std::string_view key) const {
    const int i = demoTagIndex(key);
    return i < 0 ? std::nan("") : tags[static_cast<std::size_t>(i)];
}

LinuxDemoFrame LinuxDemoFrame::parse(const QByteArray& text, const QString& topic,
                                     const QDateTime& now) {
    if (!jsonDepthWithin(std::string_view(text.constData(), std::size_t(text.size()))))
        fail(QStringLiteral("Кадр вложен глубже %1 уровней").arg(kMaxJsonDepth));
    FrameReader reader;
    const QByteArray readable = readableNumbers(text, reader.overflows);
    if (!Json::sax_parse(readable.begin(), readable.end(), &reader))
        throw FormatFailure(QString::fromStdString(reader.error));
    if (!reader.rootIsObject)
        typeError("frame", "an object");
    const auto& m = reader.members;

    const Value& station = m[Station];
    // Identity goes first, so a message of another kind gets this one answer and not a complaint
    // about some member. simulated has to be the JSON value true; 1 does not do. Station a1 fits
    // only the topic demo/a1/snapshot.
    if (!m[Schema].is(kDemoSchema) || m[Simulated].kind != Value::Bool || !m[Simulated].boolean ||
        !m[Source].is("linux-simulator") ||
        topic != QStringLiteral("demo/") + station.display() + QStringLiteral("/snapshot"))
        fail(kNotV4);

    LinuxDemoFrame frame;
    {
        // The parser delivers integers without a minus sign as unsigned and negative ones as
        // signed, so both kinds are handled. 1.0 or a number beyond 64 bits arrives as a float and
        // is refused.
        const Value& sequence = m[Sequence];
        const Value& streamId = m[StreamId];
        const Value& hostname = m[Hostname];
        // A sequence number beyond the signed 64-bit range is refused, never clipped.
        if (!sequence.isInteger() ||
            (sequence.kind == Value::Uint
                 ? sequence.unsignedInteger < 1 || sequence.unsignedInteger > INT64_MAX
                 : sequence.integer < 1) ||
            streamId.kind != Value::String || utf16Length(streamId.text) > 80 ||
            hostname.kind != Value::String || utf16Length(hostname.text) > 128)
            fail(kFrameId);
        frame.sequence = sequence.kind == Value::Uint ? static_cast<std::int64_t>(sequence.unsignedInteger)
                                                      : sequence.integer;
        frame.streamId = QString::fromStdString(streamId.text);
        frame.hostname = QString::fromStdString(hostname.text);
    }

    if (!m[Interval].isNumber())
        typeError("interval_s", "a number");
    frame.intervalSeconds = m[Interval].number();
    if (!std::isfinite(frame.intervalSeconds) || frame.intervalSeconds < 0.5 ||
        frame.intervalSeconds > 5)
        fail(kPeriod);

    {
        const qint64 maxAge = demoMaxAgeMs(frame.intervalSeconds);
        if (!m[SentAt].isNumber())
            typeError("sent_at", "a number");
        // Both tests below work on the double, since casting an infinity or a too large value to
        // qint64 is undefined. 1700000000.1234 s becomes 1700000000123 ms.
        const double ms = std::round(m[SentAt].number() * 1000.0);
        if (!std::isfinite(ms) || std::abs(ms) > kMaxEpochMs)
            throw Failure(QStringLiteral("Range error: \"sent_at\" is outside the date range"));
        const qint64 sentMs = static_cast<qint64>(ms);
        frame.sentAt = QDateTime::fromMSecsSinceEpoch(sentMs, Qt::UTC);
        const qint64 nowMs = now.toMSecsSinceEpoch();
        // With a period of 2 s a frame sent 6001 ms ago is refused, as is one dated 5001 ms ahead;
        // exactly 6000 or 5000 ms still passes.
        if (nowMs - sentMs > maxAge || sentMs - nowMs > kMaxLeadMs)
            fail(kExpired);
    }

    if (m[Tags].kind != Value::Object)
        typeError("tags", "an object");
    for (std::size_t i = 0; i < demoTags.size(); ++i) {
        // A value that is absent or not a number gives NaN and an overflowed one infinity, so both
        // end here. The first such tag in demoTags order is the one named.
        const double number = reader.tags[i].number();
        if (!std::isfinite(number))
            fail(QStringLiteral("Нет числового тега ") + QLatin1String(demoTags[i]));
        frame.tags[i] = number;
    }
    // Usable from here on, when all tags are filled and finite; the range tests below rely on
    // that, as a NaN would slip through comparisons such as open < 0.
    auto t = [&frame](const char* key) { return frame.tag(key); };
    // "units" must be an object: without one, the first unit lookup fails on its own terms.
    auto unit = [&](const char* key, std::string_view expected) {
        if (m[Units].kind != Value::Object)
            throw Failure(QStringLiteral("Lookup error: no \"units\" object for \"%1\"")
                              .arg(QLatin1String(key)));
        // key must be in demoTags: the -1 for any other key would index far outside the array.
        return reader.units[static_cast<std::size_t>(demoTagIndex(key))].is(expected);
    };

    {
        const double distributor = t("distributor_open_pct");
        const Value& belt = reader.beltRatio;
        // The unit comes first, so this is where a missing units object is reported. The ratio
        // must be exactly 5, while the two speeds may differ by the tolerance.
        if (!unit("distributor_open_pct", "pct") || distributor < 0 || distributor > 100 ||
            m[Mechanics].kind != Value::Object || !belt.isNumber() || belt.number() != 5.0 ||
            std::abs(t("generator_rpm") - 5 * t("turbine_rpm")) > kBeltTolerance)
            fail(kMechanics);
    }
    for (const auto& [openKey, flowKey] :
         {std::pair{"channel1_open_pct", "channel1_flow_m3_s"},
          std::pair{"channel2_open_pct", "channel2_flow_m3_s"}}) {
        const double open = t(openKey);
        const double flow = t(flowKey);
        if (!unit(openKey, "pct") || !unit(flowKey, "m3/s") || open < 0 || open > 100 ||
            flow < 0 || flow > kMaxChannelFlow)
            fail(kChannel);
    }
    if (std::abs(t("channel1_flow_m3_s") + t("channel2_flow_m3_s") - t("flow_m3_s")) >
        kFlowSumTolerance)
        fail(kFlowSum);
    // Booleans are refused earlier, as they give no number; here fractions such as 0.5 and other
    // numbers fail.
    for (const char* key : {"running", "QF1", "QS1", "QF2", "QS2"}) {
        const double state = t(key);
        if (state != 0 && state != 1)
            fail(kSwitchState);
    }
    for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "stator_temp"})
        if (!unit(key, "degC"))
            fail(kTempUnits);
    if (!unit("turbine_rpm", "rpm") || !unit("generator_rpm", "rpm") || !unit("flow_m3_s", "m3/s"))
        fail(kMechUnits);
    for (const char* key : {"low_a", "low_b", "low_c", "high_a", "high_b", "high_c"})
        if (!unit(key, "V_LN"))
            fail(kVoltUnits);

    // display() let a station of another kind match its topic, so the number 7 on demo/7/snapshot
    // gets this far and is refused here.
    if (station.kind != Value::String)
        typeError("station", "a string");
    frame.station = QString::fromStdString(station.text);
    return frame;
}

} // namespace talvero
