#pragma once

#include "platform/SystemInfoQuery.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

// Hardware and system facts for the service, asked for one use at a time: the login
// window makes one, calls collect() and drops it; the serial number code makes one,
// calls generateSerial() and drops it. Nothing is cached, every call asks again.
// GUI thread only: the queries are synchronous.
class GetHwInfo : public QObject {
    Q_OBJECT
public:
    // Why a query gave nothing: the first of its steps that failed.
    enum WmiFailure {
        WmiLocatorFailed = 6,
        WmiServiceFailed = 7,
        WmiQueryFailed = 8,
        WmiEmptyResult = 9,
        WmiEnumFailed = 10,
        WmiInterfaceFailed = 11,
        WmiNextFailed = 12,
        WmiItemFailed = 13,
    };

    GetHwInfo();

    // URL query text: "mac", "win", "video", "enc", "proc", "mem", each only when it
    // has something to say ("enc" always). Queries are made with reporting off. Never
    // throws: a failure leaves out what could not be had.
    QByteArray collect();

    // The properties named in `fields` (split at ",", empty names kept) of the first
    // object of "SELECT <fields> FROM <className>"; empty when the query failed or
    // found nothing. A property the object lacks maps to an invalid value.
    QVariantMap wmiQuery(const QString &className, const QString &fields, bool report);

    // The first object of a query, or none. A failed step writes its log line and, with
    // `report`, sends a "wmi_error" record for `className`.
    std::unique_ptr<SystemInfoQuery> execQuery(const QString &wql, bool report, const QString &className);

    // Sends the "wmi_error" hand-over record: "class" unless empty, "code" (as text)
    // unless 0.
    void reportWmiError(int code, const QString &className);

    // A new machine serial number: the lower-case hex MD5 of the base board's serial
    // number and product, the BIOS version and release date (the BIOS only when the
    // board answered) and the hardware address. Sends the "generate_sn" record with
    // the facts used. Always 32 hex digits, whatever failed.
    QByteArray generateSerial();

    // Where queries go: the system's own source by default. A stand-in answers instead
    // while one is set (tests drive every step's failure this way); an empty function
    // brings back the default.
    using QueryFactory = std::function<std::unique_ptr<SystemInfoQuery>()>;
    static void setQueryFactory(QueryFactory factory);

public slots:
    // Failures the system reports while a query runs; they are only logged, and the
    // failed call gives its empty value.
    void slotWmiError(int code, QString source, QString desc, QString help);
};

// The hardware address of the first network interface, in the system's order, that is
// not a loopback interface: upper-case hex pairs joined by ":", as the system lists it.
// Empty when there is none.
QString firstHardwareAddress();
