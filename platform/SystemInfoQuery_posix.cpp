/*
 * Answers a small set of WMI classes by reading Linux system files into one property map. The
 * query text only selects the class: execQuery() stores its name, and count() does the actual
 * reading and fills the map. The later steps merely test that map, and itemProperty() looks values
 * up in it, so count() has to run after execQuery() and before them. Each class has its own reader
 * function, which takes the root folder as a prefix for its paths. Failures are not signalled;
 * they show up as missing properties or an empty map.
 */
#include "platform/SystemInfoQuery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <QVariantMap>

#include <algorithm>
#include <sys/utsname.h>

// The WMI classes the launcher asks for, answered from what a Linux system tool
// reads. An object exists when at least one of its properties could be read; a
// property that cannot be read (board_serial is readable by root only) is left out
// and reads as empty, as a missing WMI property does.

namespace {

// A sysfs or /proc file's text without its closing line break; null when unreadable.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString text = QString::fromUtf8(file.readAll());
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    // An empty file must stay distinct from an unreadable one, since callers test isNull(); a null
    // text from an empty file is therefore turned into an empty one.
    return text.isNull() ? QStringLiteral("") : text;
}

// Only a null text is left out. An empty but readable file still adds its property, and that alone
// makes the object exist.
void insertIfRead(QVariantMap &object, const QString &property, const QString &text)
{
    if (!text.isNull())
        object.insert(property, text);
}

// os-release(5): KEY=value lines, values optionally quoted with shell escapes.
QString osReleaseValue(const QString &root, const QString &key)
{
    QString text = readText(root + QStringLiteral("etc/os-release"));
    // The second file is tried only when the first cannot be read, not when the first lacks the
    // key.
    if (text.isNull())
        text = readText(root + QStringLiteral("usr/lib/os-release"));
    const QString prefix = key + QLatin1Char('=');
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.startsWith(prefix))
            continue;
        QString value = line.mid(prefix.size()).trimmed();
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
            value.back() == value.front()) {
            value = value.mid(1, value.size() - 2);
            // Drops the backslash only before the characters the shell escapes, so "A \"B\"" reads
            // as A "B"; other backslashes stay.
            value.replace(QRegularExpression(QStringLiteral(R"(\\([\\$"'`]))")), QStringLiteral("\\1"));
        }
        return value;
    }
    return QString();
}

QVariantMap operatingSystem(const QString &root)
{
    QVariantMap object;
    QString caption = osReleaseValue(root, QStringLiteral("PRETTY_NAME"));
    if (caption.isEmpty())
        caption = osReleaseValue(root, QStringLiteral("NAME"));
    if (caption.isEmpty())
        caption = QStringLiteral("Linux"); // the default os-release(5) gives
    object.insert(QStringLiteral("Caption"), caption);
    // A fixed value, there being no service packs here. With Caption it ensures that this object
    // is never empty, even when uname() fails.
    object.insert(QStringLiteral("ServicePackMajorVersion"), 0);

    utsname names{};
    if (::uname(&names) == 0) {
        object.insert(QStringLiteral("Version"), QString::fromLocal8Bit(names.release));
        const QString machine = QString::fromLocal8Bit(names.machine);
        // x86_64, aarch64, ppc64le, riscv64, s390x... are 64-bit systems; i686, armv7l 32-bit.
        const bool wide = machine.contains(QLatin1String("64")) || machine == QLatin1String("s390x");
        object.insert(QStringLiteral("OSArchitecture"),
                      wide ? QStringLiteral("64-bit") : QStringLiteral("32-bit"));
    }
    return object;
}

QString kernelRelease()
{
    utsname names{};
    return ::uname(&names) == 0 ? QString::fromLocal8Bit(names.release) : QString();
}

// Vendor and device names from the PCI id list that lspci uses, when it is installed.
QString pciName(const QString &root, const QString &vendorId, const QString &deviceId)
{
    static const char *const lists[] = {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids",
                                        "usr/share/pci.ids"};
    // The first list that opens decides: an id missing from it is not looked up in the others.
    for (const char *list : lists) {
        QFile file(root + QLatin1String(list));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        QTextStream in(&file);
        in.setCodec("UTF-8");
        QString vendor;
        QString line;
        while (in.readLineInto(&line)) {
            // Vendor lines start at the margin with the id and two spaces; the device lines below
            // them start with one tab. Until the vendor is found, everything else is skipped.
            if (vendor.isEmpty()) {
                if (line.startsWith(vendorId + QLatin1String("  ")))
                    vendor = line.mid(vendorId.size() + 2).trimmed();
                continue;
            }
            if (!line.startsWith(QLatin1Char('\t')) && !line.startsWith(QLatin1Char('#')))
                break; // the next vendor: the device is not listed
            // Subsystem lines start with two tabs and so cannot match. The name begins after the
            // tab, the id and two spaces: at position 7 for a four-digit id.
            if (line.startsWith(QLatin1Char('\t') + deviceId + QLatin1String("  ")))
                return vendor + QLatin1Char(' ') + line.mid(deviceId.size() + 3).trimmed();
        }
        if (!vendor.isEmpty())
            return vendor + QStringLiteral(" device ") + deviceId;
        // Null tells the caller to build a caption from the bare ids.
        return QString();
    }
    return QString();
}

// Brings an id into the form the PCI list uses, as the comparison there is case-sensitive:
// "0x10DE" becomes "10de".
QString hexId(const QString &sysfsId)
{
    QString id = sysfsId.trimmed().toLower();
    if (id.startsWith(QLatin1String("0x")))
        id.remove(0, 2);
    return id;
}

// The first display adapter: the lowest-numbered DRM card with PCI ids.
QVariantMap videoController(const QString &root, const QString &kernel)
{
    QDir drm(root + QStringLiteral("sys/class/drm"));
    QStringList cards =
        drm.entryList({QStringLiteral("card*")}, QDir::Dirs | QDir::System | QDir::NoDotAndDotDot);
    // The wildcard also lets in connectors such as card0-HDMI-A-1; only plain card numbers may
    // stay, which the sort below relies on.
    static const QRegularExpression cardName(QStringLiteral("^card(\\d+)$"));
    cards.erase(std::remove_if(cards.begin(), cards.end(),
                               [](const QString &name) { return !cardName.match(name).hasMatch(); }),
                cards.end());
    // Compares the numbers after "card", since by text card10 would come before card2.
    std::sort(cards.begin(), cards.end(),
              [](const QString &a, const QString &b) { return a.mid(4).toInt() < b.mid(4).toInt(); });

    for (const QString &card : cards) {
        const QString device = drm.filePath(card) + QStringLiteral("/device/");
        const QString vendorId = hexId(readText(device + QStringLiteral("vendor")));
        const QString deviceId = hexId(readText(device + QStringLiteral("device")));
        // A card without both ids is not a PCI device or cannot be read; the next one gets its
        // chance.
        if (vendorId.isEmpty() || deviceId.isEmpty())
            continue;

        QString caption = pciName(root, vendorId, deviceId);
        if (caption.isEmpty())
            caption = QStringLiteral("PCI %1:%2").arg(vendorId, deviceId);
        // The link's target ends in the driver's name. With no driver bound the name is empty, the
        // caption gets no suffix and DriverVersion stays empty.
        const QString driver =
            QFileInfo(QFileInfo(device + QStringLiteral("driver")).symLinkTarget()).fileName();
        QString driverVersion;
        if (!driver.isEmpty()) {
            caption += QStringLiteral(" (%1)").arg(driver);
            // A module that states no version of its own was built with the kernel.
            const QString module = QFileInfo(device + QStringLiteral("driver/module")).symLinkTarget();
            driverVersion = module.isEmpty() ? QString() : readText(module + QStringLiteral("/version"));
            if (driverVersion.isEmpty())
                driverVersion = kernel;
        }
        QVariantMap object;
        object.insert(QStringLiteral("Caption"), caption);
        object.insert(QStringLiteral("DriverVersion"), driverVersion);
        return object;
    }
    return QVariantMap();
}

QVariantMap processor(const QString &root)
{
    // x86 names the model "model name"; other architectures use these older keys.
    static const char *const nameKeys[] = {"model name", "Processor", "cpu model", "cpu"};
    const QStringList lines = readText(root + QStringLiteral("proc/cpuinfo")).split(QLatin1Char('\n'));
    // Keys are the outer loop, so a better key wins wherever it stands in the file. The match is
    // exact and case-sensitive: the "processor : 0" line is not taken for "Processor", nor "cpu
    // family" for "cpu". With several processors the first one's line is used.
    for (const char *key : nameKeys) {
        for (const QString &line : lines) {
            const int colon = line.indexOf(QLatin1Char(':'));
            if (colon > 0 && line.left(colon).trimmed() == QLatin1String(key))
                return QVariantMap{{QStringLiteral("Name"), line.mid(colon + 1).trimmed()}};
        }
    }
    return QVariantMap();
}

QVariantMap computerSystem(const QString &root)
{
    static const QRegularExpression memTotal(QStringLiteral("^MemTotal:\\s*(\\d+)\\s*kB"),
                                             QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = memTotal.match(readText(root + QStringLiteral("proc/meminfo")));
    if (!match.hasMatch())
        return QVariantMap();
    // The kernel counts in units of 1024 bytes and the property is in bytes: 16384000 kB gives
    // 16777216000. The conversion to 64 bits comes before the multiplication, which could overflow
    // 32.
    return QVariantMap{{QStringLiteral("TotalPhysicalMemory"), match.captured(1).toULongLong() * 1024}};
}

QString dmi(const QString &root, const char *name)
{
    return readText(root + QStringLiteral("sys/class/dmi/id/") + QLatin1String(name));
}

QVariantMap baseBoard(const QString &root)
{
    QVariantMap object;
    insertIfRead(object, QStringLiteral("SerialNumber"), dmi(root, "board_serial"));
    insertIfRead(object, QStringLiteral("Product"), dmi(root, "board_name"));
    insertIfRead(object, QStringLiteral("Manufacturer"), dmi(root, "board_vendor"));
    return object;
}

QVariantMap bios(const QString &root)
{
    QVariantMap object;
    insertIfRead(object, QStringLiteral("Version"), dmi(root, "bios_version"));
    insertIfRead(object, QStringLiteral("Manufacturer"), dmi(root, "bios_vendor"));
    // DMI dates read MM/DD/YYYY; WMI gives dates as CIM date-time text.
    const QString date = dmi(root, "bios_date");
    static const QRegularExpression usDate(QStringLiteral("^(\\d\\d)/(\\d\\d)/(\\d{4})$"));
    const QRegularExpressionMatch match = usDate.match(date);
    // "03/15/2021" becomes "20210315000000.000000+000". A date in another form is passed on as it
    // is, and an unreadable one is null and left out.
    insertIfRead(object, QStringLiteral("ReleaseDate"),
                 match.hasMatch() ? match.captured(3) + match.captured(1) + match.captured(2) +
                                        QStringLiteral("000000.000000+000")
                                  : date);
    return object;
}

// Holds the state of one query: the class name from execQuery() and the properties from count().
// Running count() again reads the sources afresh and replaces the map.
class LinuxSystemInfoQuery : public SystemInfoQuery {
public:
    explicit LinuxSystemInfoQuery(const QString &root) : root(root) {}

    bool connectServer() override { return true; }

    bool execQuery(const QString &wql) override
    {
        // The text must end after the class name, so a WHERE clause makes the query fail. The
        // property list is matched but not used: every property the reader knows is filled in.
        static const QRegularExpression select(QStringLiteral("^\\s*SELECT\\s+(.+?)\\s+FROM\\s+(\\w+)\\s*$"),
                                               QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch match = select.match(wql);
        if (!match.hasMatch())
            return false;
        className = match.captured(2);
        return true;
    }

    int count() override
    {
        object = read(className);
        return object.isEmpty() ? 0 : 1;
    }

    bool newEnum() override { return true; }
    bool enumInterface() override { return true; }
    // False until count() has found something, as the map is still empty before that.
    bool fetchFirst() override { return !object.isEmpty(); }
    bool keepItem() override { return !object.isEmpty(); }

    QVariant itemProperty(const QString &name) const override
    {
        // The map's own lookup is case-sensitive, so the few keys are compared one by one.
        for (auto it = object.cbegin(); it != object.cend(); ++it) {
            if (it.key().compare(name, Qt::CaseInsensitive) == 0)
                return it.value();
        }
        return QVariant();
    }

private:
    QVariantMap read(const QString &name) const
    {
        auto is = [&name](const char *known) {
            return name.compare(QLatin1String(known), Qt::CaseInsensitive) == 0;
        };
        if (is("Win32_OperatingSystem"))
            return operatingSystem(root);
        if (is("Win32_VideoController"))
            return videoController(root, kernelRelease());
        if (is("Win32_Processor"))
            return processor(root);
        if (is("Win32_ComputerSystem"))
            return computerSystem(root);
        if (is("Win32_BaseBoard"))
            return baseBoard(root);
        if (is("Win32_BIOS"))
            return bios(root);
        // An unknown class gives an empty map, which count() reports as 0 rather than as an error.
        return QVariantMap();
    }

    // Must end in a slash, because the readers append relative paths directly: "/" and
    // "proc/cpuinfo" make "/proc/cpuinfo".
    const QString root;
    QString className;
    QVariantMap object;
};

} // namespace

std::unique_ptr<SystemInfoQuery> SystemInfoQuery::create()
{
    return std::make_unique<LinuxSystemInfoQuery>(QStringLiteral("/"));
}
