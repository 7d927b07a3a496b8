#include "net/ProxyDetector.h"
#include "net/UrlReq.h"
#include "platform/InternetSettings.h"

#include "support/HttpTestServer.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

namespace {

using Variables = QMap<QString, QString>;

const char *const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};

// Each case starts with none of the proxy variables and leaves them as it found them.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char *name : proxyVariables) {
            saved.append(qgetenv(name));
            qunsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        int i = 0;
        for (const char *name : proxyVariables) {
            const QByteArray &value = saved.at(i++);
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    ProxyEnvironment(const ProxyEnvironment &) = delete;
    ProxyEnvironment &operator=(const ProxyEnvironment &) = delete;

    static void set(const Variables &variables)
    {
        for (auto it = variables.begin(); it != variables.end(); ++it)
            qputenv(it.key().toLatin1().constData(), it.value().toUtf8());
    }

private:
    QList<QByteArray> saved;
};

// Stands for "whatever the application proxy was before": detection must leave it.
QNetworkProxy sentinelProxy()
{
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("sentinel.invalid"), 9);
}

bool sameProxy(const QNetworkProxy &a, const QNetworkProxy &b)
{
    return a.type() == b.type() && a.hostName() == b.hostName() && a.port() == b.port() &&
           a.user() == b.user() && a.password() == b.password();
}

QByteArray describe(const QNetworkProxy &proxy)
{
    return QStringLiteral("type %1 %2:%3@%4:%5")
        .arg(proxy.type())
        .arg(proxy.user(), proxy.password(), proxy.hostName())
        .arg(proxy.port())
        .toUtf8();
}

} // namespace

class TestProxyDetector : public QObject {
    Q_OBJECT

private slots:
    void serverValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        QTest::newRow("user, password, host, port")
            << "alice:s3cret@proxy.example:8080" << true << "proxy.example" << 8080 << "alice"
            << "s3cret";
        QTest::newRow("credentials with an empty port")
            << "alice:s3cret@proxy.example:" << true << "proxy.example" << 0 << "alice"
            << "s3cret";
        QTest::newRow("host and port") << "proxy.example:3128" << true << "proxy.example" << 3128 << ""
                                       << "";
        QTest::newRow("address and port") << "10.0.0.7:80" << true << "10.0.0.7" << 80 << ""
                                          << "";
        QTest::newRow("empty port is 0") << "proxy.example:" << true << "proxy.example" << 0 << ""
                                         << "";
        QTest::newRow("five-digit port") << "proxy.example:65535" << true << "proxy.example" << 65535 << ""
                                         << "";
        QTest::newRow("http entry after another protocol")
            << "ftp=ftp.example:21;http=proxy.example:3128" << true << "proxy.example" << 3128 << ""
            << "";
        QTest::newRow("http entry before others")
            << "http=proxy.example:3128;https=secure.example:443" << true << "proxy.example" << 3128 << ""
            << "";
        QTest::newRow("http entry alone")
            << "http=proxy.example:8000" << true << "proxy.example" << 8000 << ""
            << "";
        QTest::newRow("host without port") << "proxy.example" << false << "" << 0 << ""
                                           << "";
        QTest::newRow("six-digit port") << "proxy.example:123456" << false << "" << 0 << ""
                                        << "";
        QTest::newRow("port above 65535") << "proxy.example:70000" << false << "" << 0 << ""
                                          << "";
        QTest::newRow("port with letters") << "proxy.example:80a" << false << "" << 0 << ""
                                           << "";
        QTest::newRow("list without http entry")
            << "ftp=ftp.example:21;https=secure.example:443" << false << "" << 0 << ""
            << "";
        QTest::newRow("protocol names are case-sensitive")
            << "HTTP=proxy.example:3128" << false << "" << 0 << ""
            << "";
        QTest::newRow("literal {,5} is no port") << "proxy.example:{,5}" << false << "" << 0 << ""
                                                 << "";
        QTest::newRow("empty") << "" << false << "" << 0 << ""
                               << "";
    }

    void serverValue()
    {
        QFETCH(QString, value);
        QFETCH(bool, matches);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, user);
        QFETCH(QString, password);

        const std::optional<QNetworkProxy> proxy = ProxyDetector::proxyFromServerValue(value);
        QCOMPARE(proxy.has_value(), matches);
        if (!matches)
            return;
        QCOMPARE(proxy->type(), QNetworkProxy::HttpProxy);
        QCOMPARE(proxy->hostName(), host);
        QCOMPARE(int(proxy->port()), port);
        QCOMPARE(proxy->user(), user);
        QCOMPARE(proxy->password(), password);
    }

    void settings_data()
    {
        QTest::addColumn<bool>("hasProxyEnable");
        QTest::addColumn<int>("proxyEnable");
        QTest::addColumn<QString>("proxyServer");
        QTest::addColumn<bool>("decides");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");

        QTest::newRow("no choice leaves the proxy") << false << 1 << "proxy.example:3128" << false << 0 << "";
        QTest::newRow("switched off: direct even with a server")
            << true << 0 << "proxy.example:3128" << true << int(QNetworkProxy::NoProxy) << "";
        QTest::newRow("switched off without a server")
            << true << 0 << "" << true << int(QNetworkProxy::NoProxy) << "";
        QTest::newRow("switched on") << true << 1 << "proxy.example:3128" << true
                                     << int(QNetworkProxy::HttpProxy) << "proxy.example";
        QTest::newRow("any non-zero is on")
            << true << 7 << "proxy.example:3128" << true << int(QNetworkProxy::HttpProxy) << "proxy.example";
        QTest::newRow("switched on, unusable server leaves the proxy")
            << true << 1 << "proxy.example" << false << 0 << "";
    }

    void settings()
    {
        QFETCH(bool, hasProxyEnable);
        QFETCH(int, proxyEnable);
        QFETCH(QString, proxyServer);
        QFETCH(bool, decides);
        QFETCH(int, type);
        QFETCH(QString, host);

        InternetSettings settings;
        settings.hasProxyEnable = hasProxyEnable;
        settings.proxyEnable = proxyEnable;
        settings.proxyServer = proxyServer;
        const std::optional<QNetworkProxy> proxy = ProxyDetector::proxyFromSettings(settings);
        QCOMPARE(proxy.has_value(), decides);
        if (!decides)
            return;
        QCOMPARE(int(proxy->type()), type);
        QCOMPARE(proxy->hostName(), host);
    }

    void environment_data()
    {
        QTest::addColumn<Variables>("variables");
        QTest::addColumn<bool>("hasProxyEnable");
        QTest::addColumn<int>("proxyEnable");
        QTest::addColumn<QString>("proxyServer");

        QTest::newRow("nothing set") << Variables{} << false << 0 << "";
        QTest::newRow("URL with credentials")
            << Variables{{"http_proxy", "http://alice:s3cret@proxy.example:3128/"}} << true << 1
            << "alice:s3cret@proxy.example:3128";
        QTest::newRow("URL with host and port")
            << Variables{{"http_proxy", "http://proxy.example:8080"}} << true << 1 << "proxy.example:8080";
        QTest::newRow("bare host and port")
            << Variables{{"http_proxy", "proxy.example:3128"}} << true << 1 << "proxy.example:3128";
        QTest::newRow("URL without port")
            << Variables{{"http_proxy", "http://proxy.example/"}} << true << 1 << "proxy.example";
        QTest::newRow("encoded credentials are decoded")
            << Variables{{"http_proxy", "http://al%20ice:pa%2Fss@proxy.example:3128"}} << true << 1
            << "al ice:pa/ss@proxy.example:3128";
        QTest::newRow("upper-case name")
            << Variables{{"HTTP_PROXY", "http://upper.example:1"}} << true << 1 << "upper.example:1";
        QTest::newRow("lower case wins")
            << Variables{{"http_proxy", "http://lower.example:2"}, {"HTTP_PROXY", "http://upper.example:1"}}
            << true << 1 << "lower.example:2";
        QTest::newRow("empty variable") << Variables{{"http_proxy", ""}} << false << 0 << "";
        QTest::newRow("not an HTTP proxy")
            << Variables{{"http_proxy", "socks5://proxy.example:1080"}} << false << 0 << "";
        QTest::newRow("no_proxy * means direct")
            << Variables{{"http_proxy", "http://proxy.example:3128"}, {"no_proxy", "*"}} << true << 0 << "";
        QTest::newRow("NO_PROXY * alone means direct") << Variables{{"NO_PROXY", "*"}} << true << 0 << "";
        QTest::newRow("no_proxy host list changes nothing")
            << Variables{{"http_proxy", "http://proxy.example:3128"}, {"no_proxy", "localhost,127.0.0.1"}}
            << true << 1 << "proxy.example:3128";
    }

    void environment()
    {
        QFETCH(Variables, variables);
        QFETCH(bool, hasProxyEnable);
        QFETCH(int, proxyEnable);
        QFETCH(QString, proxyServer);

        ProxyEnvironment environment;
        ProxyEnvironment::set(variables);
        const InternetSettings settings = InternetSettings::read();
        QCOMPARE(settings.hasProxyEnable, hasProxyEnable);
        if (hasProxyEnable)
            QCOMPARE(settings.proxyEnable, proxyEnable);
        if (hasProxyEnable && proxyEnable != 0)
            QCOMPARE(settings.proxyServer, proxyServer);
    }

    void detectInstallsTheApplicationProxy_data()
    {
        QTest::addColumn<Variables>("variables");
        QTest::addColumn<QNetworkProxy>("expected");

        QTest::newRow("no choice keeps the proxy") << Variables{} << sentinelProxy();
        QTest::newRow("proxy from the environment")
            << Variables{{"http_proxy", "http://alice:s3cret@proxy.example:3128/"}} << [] {
                   QNetworkProxy proxy(QNetworkProxy::HttpProxy, "proxy.example", 3128, "alice", "s3cret");
                   return proxy;
               }();
        QTest::newRow("direct when switched off")
            << Variables{{"http_proxy", "proxy.example:3128"}, {"no_proxy", "*"}}
            << QNetworkProxy(QNetworkProxy::NoProxy);
        QTest::newRow("unusable address keeps the proxy")
            << Variables{{"http_proxy", "http://proxy.example/"}} << sentinelProxy();
    }

    void detectInstallsTheApplicationProxy()
    {
        QFETCH(Variables, variables);
        QFETCH(QNetworkProxy, expected);

        ProxyEnvironment environment;
        ProxyEnvironment::set(variables);
        QNetworkProxy::setApplicationProxy(sentinelProxy());
        ProxyDetector::detectProxy();
        QVERIFY2(sameProxy(QNetworkProxy::applicationProxy(), expected),
                 describe(QNetworkProxy::applicationProxy()).constData());
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    }

    // A thread's first request detects the proxy again, and requests then go through
    // it: the loopback server plays the proxy and sees the absolute address asked for.
    void newThreadManagerDetectsAndRequestsUseIt()
    {
        ProxyEnvironment environment;
        HttpTestServer proxyServer;
        QVERIFY(proxyServer.isListening());
        proxyServer.route("/update/game.hash", HttpTestServer::Response::ok("via proxy"));
        qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1/").arg(proxyServer.port()).toUtf8());
        QNetworkProxy::setApplicationProxy(sentinelProxy());

        QThread *thread = QThread::create([] { UrlReq::networkManager(); });
        thread->start();
        QVERIFY(thread->wait(10000));
        delete thread;
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("127.0.0.1"));
        QCOMPARE(QNetworkProxy::applicationProxy().port(), proxyServer.port());

        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.get(QUrl("http://files.example/update/game.hash?rnd=5"), false, UrlReq::userAgent(), 5000,
                    false);
        QVERIFY(finished.wait(10000));
        QCOMPARE(request.status(), 200);
        QCOMPARE(request.body, QByteArray("via proxy"));
        QCOMPARE(proxyServer.requests().size(), 1);
        QCOMPARE(proxyServer.requests().first().target,
                 QByteArray("http://files.example/update/game.hash?rnd=5"));
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    }
};

QTEST_GUILESS_MAIN(TestProxyDetector)
#include "tst_proxydetector.moc"
