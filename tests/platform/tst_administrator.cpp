#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

// The administrator check of the sign-in request, asked by a probe that runs as other
// users and with other groups (setpriv changes both without a login).
class TestAdministrator : public QObject {
    Q_OBJECT

    // The probe's answer; "unreachable" when that user may not run it at all (a build
    // folder inside a private home).
    static QString probeAs(const QStringList &identity)
    {
        QProcess probe;
        probe.start(QStringLiteral("setpriv"), identity + QStringList{QStringLiteral(ADMIN_PROBE_PATH)});
        if (!probe.waitForFinished(15000))
            return QStringLiteral("hung");
        if (probe.exitCode() == 126 || probe.exitCode() == 127)
            return QStringLiteral("unreachable");
        if (probe.exitCode() != 0)
            return QStringLiteral("failed: ") + QString::fromLocal8Bit(probe.readAllStandardError());
        return QString::fromLatin1(probe.readAllStandardOutput()).trimmed();
    }

private slots:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("changing to other users needs the superuser");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv (util-linux) is not installed");
    }

    void answers_data()
    {
        QTest::addColumn<QStringList>("identity");
        QTest::addColumn<QString>("expected");
        QTest::newRow("superuser") << QStringList{} << "1";
        QTest::newRow("plain user") << QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} << "0";
        QTest::newRow("member of sudo") << QStringList{"--reuid=65534", "--regid=65534", "--groups=sudo"} << "1";
        QTest::newRow("sudo as primary group") << QStringList{"--reuid=65534", "--regid=sudo", "--clear-groups"}
                                               << "1";
        QTest::newRow("other groups") << QStringList{"--reuid=65534", "--regid=65534", "--groups=users,audio"}
                                      << "0";
    }

    void answers()
    {
        QFETCH(QStringList, identity);
        QFETCH(QString, expected);
        const QString answer = probeAs(identity);
        if (answer == QLatin1String("unreachable"))
            QSKIP("the probe's folder is closed to the other user");
        QCOMPARE(answer, expected);
    }
};

QTEST_GUILESS_MAIN(TestAdministrator)
#include "tst_administrator.moc"
