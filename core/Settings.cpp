#include "core/Settings.h"

#include "core/BoundedInflate.h"
#include "core/ClientEnvironment.h"
#include "core/Log.h"

#include <QFile>
#include <QtEndian>
#include <QSettings>
#include <QTemporaryFile>

namespace {
Settings *current = nullptr;
}

Settings::Settings(QObject *parent) : QObject(parent)
{
    current = this;
    load();
    loadMaxRate();
}

Settings::~Settings()
{
    if (current == this)
        current = nullptr;
}

Settings *Settings::instance()
{
    return current;
}

void Settings::load()
{
    // QSettings reads INI only from a file, so the unpacked text goes through a
    // temporary file that is gone again when this function returns.
    QTemporaryFile ini;
    if (!QFile::exists(QLatin1String(fileName))) {
        Log() << "pelmora.cfg is not exists!";
        return;
    }
    QFile packed{QLatin1String(fileName)};
    if (!ini.open() || !packed.open(QIODevice::ReadOnly)) {
        Log() << "can not open file cfg!";
        return;
    }
    // A damaged or uncompressed file unpacks to nothing and so lacks the required keys.
    // The first four bytes claim the text's size; the zlib stream follows. A claim or a
    // result beyond any real configuration counts as damage.
    const QByteArray bytes = packed.size() <= maxPackedSize ? packed.read(maxPackedSize) : QByteArray();
    const bool plausible = bytes.size() >= 4 && qFromBigEndian<quint32>(bytes.constData()) <= quint32(maxTextSize);
    QByteArray text;
    if (plausible && inflateBounded(bytes.mid(4), maxTextSize, &text))
        ini.write(text);
    ini.flush();

    QSettings game(ini.fileName(), QSettings::IniFormat);
    game.setIniCodec("UTF-8");
    projectId = game.value(QLatin1String(projectIdKey)).toString();
    launcher = game.value(QLatin1String(launcherKey)).toString();
    linkRegister = game.value(QLatin1String(linkRegisterKey)).toString();
    fileList = game.value(QLatin1String(fileListKey)).toStringList();
    if (projectId.isEmpty() || launcher.isEmpty() || linkRegister.isEmpty())
        return;

    projectNumber = projectId == QLatin1String(devProjectId) ? devProjectNumber : projectId.toInt();

    QSettings orvane{QLatin1String(ClientEnvironment::organization),
                     QLatin1String(ClientEnvironment::orvaneApplication)};
    orvane.beginGroup(QLatin1String(ClientEnvironment::referralGroup));
    const QString referral = orvane.value(QString::number(projectNumber)).toString();
    if (!referral.isEmpty())
        linkRegister += QLatin1String("&rsuid=") + referral;

    QSettings own{QLatin1String(ClientEnvironment::organization),
                  QLatin1String(ClientEnvironment::launcherApplication)};
    login = own.value(QLatin1String(loginKey)).toString();
    valid = true;
}

void Settings::loadMaxRate()
{
    // A player who caps the rate wants it for every game project, configured or not.
    const QSettings own{QLatin1String(ClientEnvironment::organization),
                        QLatin1String(ClientEnvironment::launcherApplication)};
    maxRate = own.value(QLatin1String(maxRateKey));
}

void Settings::save() const
{
    if (!valid)
        return;
    QSettings own{QLatin1String(ClientEnvironment::organization),
                  QLatin1String(ClientEnvironment::launcherApplication)};
    if (login.isEmpty())
        own.remove(QLatin1String(loginKey));
    else
        own.setValue(QLatin1String(loginKey), login);
}
