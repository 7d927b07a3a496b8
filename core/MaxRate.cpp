/*
 * Chooses the download speed cap in KiB/s, where 0 means that no cap was accepted. The
 * command-line switch is tried first and the stored setting second; both go through accept(),
 * which logs the outcome either way.
 */
#include "core/MaxRate.h"

#include "core/Args.h"
#include "core/Log.h"
#include "core/Settings.h"

#include <QStringList>
#include <QVariant>

namespace {

const char capText[] = "Скорость скачивания ограничена: %1 КиБ/с (%2)";
const char refusedText[] =
    "Неверное ограничение скорости (%1) не действует: \"%2\"; нужно целое число КиБ/с от 1 до %3";
const char settingSource[] = "настройка %1";

void logRefused(const QString &source, const QString &text)
{
    Log() << QString::fromUtf8(refusedText)
                 .arg(source, text.left(MaxRate::maxQuotedChars))
                 .arg(MaxRate::largestKibPerSecond);
}

qint64 accept(const QString &source, const QString &text)
{
    const qint64 kib = MaxRate::parse(text);
    if (kib > 0)
        Log() << QString::fromUtf8(capText).arg(kib).arg(source);
    else
        logRefused(source, text);
    return kib;
}

} // namespace

qint64 MaxRate::parse(const QString &text)
{
    // Longer than the largest value has digits is too large, and is never converted.
    const int longest = QString::number(largestKibPerSecond).size();
    // Refusing a leading zero turns down "0" as well as "007", which leaves 0 free to mean
    // refusal.
    if (text.isEmpty() || text.size() > longest || text.at(0) == QLatin1Char('0'))
        return 0;
    // Only ASCII digits pass, so a sign, a space or a digit of another script is refused.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    const qint64 kib = text.toLongLong();
    // The length test lets through larger numbers with as many digits as the limit.
    return kib <= largestKibPerSecond ? kib : 0;
}

qint64 MaxRate::chosen()
{
    const QString fromSwitch = Args::value(Args::maxRateSwitch);
    // An empty but non-null value still reaches accept() and is logged as refused. After a refusal
    // the setting gets its turn.
    if (!fromSwitch.isNull()) {
        if (const qint64 kib = accept(QLatin1String(Args::maxRateSwitch), fromSwitch))
            return kib;
    }
    const Settings *settings = Settings::instance();
    if (!settings || !settings->maxRate.isValid())
        return 0;
    // A list (an INI line with a comma) is no number, whatever its first item says.
    const QVariant &stored = settings->maxRate;
    // Joining keeps the comma, so "100,200" fails in parse() and the log can quote it.
    const QString text = stored.userType() == QMetaType::QStringList
                             ? stored.toStringList().join(QLatin1Char(','))
                             : stored.toString();
    return accept(QString::fromUtf8(settingSource).arg(QLatin1String(Settings::maxRateKey)), text);
}
