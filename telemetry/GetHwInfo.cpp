/*
 * Asks the system about its hardware and software through WMI queries and turns the answers into
 * two things: a query text of facts and a machine serial number. Both go through wmiQuery, which
 * builds a SELECT statement, has execQuery walk the query object through its steps up to the first
 * result, and copies the wanted properties into a map. An empty map means the query failed, so
 * callers test for that and go on without the fact. The query factory is the one piece of state
 * shared by all instances.
 */
#include "telemetry/GetHwInfo.h"

#include "core/Log.h"
#include "handover/HandOverMessage.h"
#include "net/QueryText.h"
#include "platform/LocaleIds.h"

#include <QCryptographicHash>
#include <QNetworkInterface>

namespace {

constexpr char wmiErrorAction[] = "wmi_error";
constexpr char generateSerialAction[] = "generate_sn";

// The log line of each failed step, in the order of the steps (code 6 first).
constexpr const char *failureLines[] = {
    "Error getting WMI data: WbemScripting.SWbemLocator not created",
    "Error getting WMI data: WMIService not created",
    "Error getting WMI data: Answer from ExecQuery is null",
    "Error getting WMI data: objInterList count is 0",
    "Error getting WMI data: Query _NewEnum failed",
    "Error getting WMI data: Query interface failed",
    "Error getting WMI data: Enum next failed",
    "Error getting WMI data: Getting result item failed",
};

GetHwInfo::QueryFactory &queryFactory()
{
    // Made on first use, so a factory can be set during static initialisation of another source
    // file without depending on the order in which the files are initialised.
    static GetHwInfo::QueryFactory factory;
    return factory;
}

} // namespace

GetHwInfo::GetHwInfo() = default;

void GetHwInfo::setQueryFactory(QueryFactory factory)
{
    queryFactory() = std::move(factory);
}

std::unique_ptr<SystemInfoQuery> GetHwInfo::execQuery(const QString &wql, bool report,
                                                      const QString &className)
{
    // The code doubles as an index into the log lines once the first code is taken off:
    // WmiEmptyResult is 9, 9 - 6 = 3, the line about a count of 0. A new failure code therefore
    // needs its line at the same position.
    auto fail = [&](WmiFailure code) {
        Log() << failureLines[code - WmiLocatorFailed];
        if (report)
            reportWmiError(code, className);
        return nullptr; // the query and all it made go with it
    };

    // A factory that is set but hands back null counts as a failed locator, just as a failed
    // create() does.
    std::unique_ptr<SystemInfoQuery> query = queryFactory() ? queryFactory()() : SystemInfoQuery::create();
    if (!query)
        return fail(WmiLocatorFailed);
    // Connected before the first step, so that an exception signalled by any of the steps below
    // reaches the log.
    connect(query.get(), &SystemInfoQuery::exception, this, &GetHwInfo::slotWmiError);
    if (!query->connectServer())
        return fail(WmiServiceFailed);
    if (!query->execQuery(wql))
        return fail(WmiQueryFailed);
    if (query->count() == 0)
        return fail(WmiEmptyResult);
    if (!query->newEnum())
        return fail(WmiEnumFailed);
    if (!query->enumInterface())
        return fail(WmiInterfaceFailed);
    if (!query->fetchFirst())
        return fail(WmiNextFailed);
    // The last step: a query that is returned has passed all of them, so wmiQuery can read
    // properties from it without further checks.
    if (!query->keepItem())
        return fail(WmiItemFailed);
    return query;
}

QVariantMap GetHwInfo::wmiQuery(const QString &className, const QString &fields, bool report)
{
    const std::unique_ptr<SystemInfoQuery> item = execQuery(
        QStringLiteral("SELECT ") + fields + QStringLiteral(" FROM ") + className, report, className);
    QVariantMap result;
    if (!item)
        return result;
    // Names are not trimmed: "A, B" would ask for " B" and store it under that key. Even an empty
    // field list splits into one name, so after a successful query the map is never empty.
    for (const QString &name : fields.split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive))
        result.insert(name, item->itemProperty(name));
    return result;
}

void GetHwInfo::reportWmiError(int code, const QString &className)
{
    HandOverMessage message;
    message.params.insert(QStringLiteral("action"), QLatin1String(wmiErrorAction));
    if (!className.isEmpty())
        message.params.insert(QStringLiteral("class"), className);
    if (code != 0)
        message.params.insert(QStringLiteral("code"), QString::number(code));
    message.send();
}

void GetHwInfo::slotWmiError(int code, QString source, QString desc, QString help)
{
    Log() << "Error getting WMI data: error" << qint32(code) << source << desc << help;
}

QByteArray GetHwInfo::collect()
{
    QueryItems items;
    // Whatever goes wrong, the items gathered so far still travel with the sign-in.
    try {
        const QString mac = firstHardwareAddress();
        if (!mac.isEmpty())
            items.append({QStringLiteral("mac"), mac});

        const QVariantMap os = wmiQuery(QStringLiteral("Win32_OperatingSystem"),
                                        QStringLiteral("Version,Caption,ServicePackMajorVersion"), false);
        if (!os.isEmpty()) {
            QString text;
            // The caption goes in only together with a version. With caption "Windows 7", version
            // "6.1.7601", service pack 1 and "64-bit" the text becomes "Windows 7 6.1.7601 SP1
            // 64-bit".
            const QString version = os.value(QStringLiteral("Version")).toString();
            if (!version.isEmpty())
                text += os.value(QStringLiteral("Caption")).toString() + QLatin1Char(' ') + version;
            const QVariant servicePack = os.value(QStringLiteral("ServicePackMajorVersion"));
            if (servicePack.toInt() != 0)
                text += QStringLiteral(" SP") + servicePack.toString();
            // Windows before Vista (version 6) has no OSArchitecture property.
            if (version.section(QLatin1Char('.'), 0, 0).toInt() >= 6) {
                // Asked in a query of its own: WMI rejects a SELECT that names an unknown
                // property, which on older systems would cost the version and caption too.
                const QVariantMap arch = wmiQuery(QStringLiteral("Win32_OperatingSystem"),
                                                  QStringLiteral("OSArchitecture"), false);
                if (!arch.isEmpty())
                    text += QLatin1Char(' ') + arch.value(QStringLiteral("OSArchitecture")).toString();
            }
            // Without a version the text may hold just " SP1"; simplified() drops the leading
            // blank and squeezes runs of blanks inside.
            if (!text.isEmpty())
                items.append({QStringLiteral("win"), text.simplified()});
        }

        const QVariantMap video =
            wmiQuery(QStringLiteral("Win32_VideoController"), QStringLiteral("Caption,DriverVersion"), false);
        if (!video.isEmpty()) {
            QString text = video.value(QStringLiteral("Caption")).toString();
            const QString driverVersion = video.value(QStringLiteral("DriverVersion")).toString();
            if (!driverVersion.isEmpty())
                text += QStringLiteral(" v") + driverVersion;
            if (!text.isEmpty())
                items.append({QStringLiteral("video"), text.simplified()});
        }

        const LocaleIds locale = LocaleIds::current();
        // Each arg() fills the lowest marker left, so the order of the calls is the order of the
        // values.
        items.append({QStringLiteral("enc"), QStringLiteral("%1,%2,%3")
                                                 .arg(locale.systemLocale)
                                                 .arg(locale.userLocale)
                                                 .arg(locale.ansiCodePage)});

        const QVariantMap cpu = wmiQuery(QStringLiteral("Win32_Processor"), QStringLiteral("Name"), false);
        if (!cpu.isEmpty())
            items.append({QStringLiteral("proc"), cpu.value(QStringLiteral("Name")).toString().simplified()});

        const QVariantMap computer =
            wmiQuery(QStringLiteral("Win32_ComputerSystem"), QStringLiteral("TotalPhysicalMemory"), false);
        // A failed query leaves an invalid value, which converts to 0 and is skipped below.
        // 17179869184 bytes give "16.0Gb".
        const double bytes = computer.value(QStringLiteral("TotalPhysicalMemory")).toDouble();
        if (bytes > 0) {
            const QString gib = QString::number(bytes / 1024 / 1024 / 1024, 'f', 1);
            items.append({QStringLiteral("mem"), QStringLiteral("%1Gb").arg(gib).simplified()});
        }
    } catch (...) {
    }
    return encodeQueryText(items);
}

QByteArray GetHwInfo::generateSerial()
{
    QByteArray seed;
    QueryItems details;
    // Keeps the hashed text and the reported facts in step. The values are joined without
    // separators, so their order is part of the serial: moving, adding or dropping a call gives
    // the same machine another one.
    auto use = [&](const QString &key, const QString &text) {
        seed += text.toUtf8();
        details.append({key, text});
    };

    // A board or BIOS that cannot be asked leaves its facts out; the serial is still made.
    try {
        const QVariantMap board =
            wmiQuery(QStringLiteral("Win32_BaseBoard"), QStringLiteral("SerialNumber,Product"), true);
        if (!board.isEmpty()) {
            use(QStringLiteral("SerialNumber"), board.value(QStringLiteral("SerialNumber")).toString());
            use(QStringLiteral("Product"), board.value(QStringLiteral("Product")).toString());
            const QVariantMap bios =
                wmiQuery(QStringLiteral("Win32_BIOS"), QStringLiteral("Version,ReleaseDate"), true);
            if (!bios.isEmpty()) {
                use(QStringLiteral("Version"), bios.value(QStringLiteral("Version")).toString());
                use(QStringLiteral("ReleaseDate"), bios.value(QStringLiteral("ReleaseDate")).toString());
            }
        }
    } catch (...) {
    }
    // Outside the try block, so the address is added even when the board or BIOS query threw.
    use(QStringLiteral("MAC"), firstHardwareAddress());

    HandOverMessage message;
    message.params.insert(QStringLiteral("action"), QLatin1String(generateSerialAction));
    for (const auto &detail : details)
        message.params.insert(detail.first, detail.second);
    message.send();

    // An MD5 digest is 16 bytes whatever the seed's length, so the hex text has 32 digits even for
    // an empty seed.
    return QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex();
}

QString firstHardwareAddress()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &network : interfaces) {
        // The first match decides, whether or not the interface is up; its address is returned
        // even if empty, and later interfaces are not tried.
        if (!network.flags().testFlag(QNetworkInterface::IsLoopBack))
            return network.hardwareAddress();
    }
    return QString();
}
