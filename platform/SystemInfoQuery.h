#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

// One query for hardware and system facts, in the steps of the Windows management
// interface (WMI): make the query object (the locator), connect to the service, run a
// WQL text of the form "SELECT <properties> FROM <class>", count the result, open its
// enumeration, fetch the first object and keep it. GetHwInfo walks the steps in this
// order and stops at the first that fails; each step assumes the ones before it
// succeeded. After keepItem() the object stands for the first object of the result,
// and itemProperty() reads it; what the earlier steps made may be gone by then.
//
// Linux has no WMI. Its query answers the same classes and properties from the
// sources a system tool reads (os-release, uname, /proc, sysfs and DMI); every step
// succeeds except count(), which is 0 for a class it does not know or whose source
// cannot be read here, and execQuery(), which fails for a text it cannot parse.
class SystemInfoQuery : public QObject {
    Q_OBJECT
public:
    // The system's own query (the locator). Empty when it cannot be made.
    static std::unique_ptr<SystemInfoQuery> create();

    // ConnectServer to the local standard namespace.
    virtual bool connectServer() = 0;
    // ExecQuery: false when no result set came back.
    virtual bool execQuery(const QString &wql) = 0;
    // The number of objects in the result set.
    virtual int count() = 0;
    // The result set's enumerator (_NewEnum).
    virtual bool newEnum() = 0;
    // The enumerator's iteration interface (IEnumVARIANT).
    virtual bool enumInterface() = 0;
    // Resets the enumeration and fetches one element; false unless exactly one object came.
    virtual bool fetchFirst() = 0;
    // Keeps the fetched object as this query's answer and lets go of the rest.
    virtual bool keepItem() = 0;

    // A property of the kept object; an invalid value when the object has none by
    // that name. Property names compare without regard to case, as in WMI.
    virtual QVariant itemProperty(const QString &name) const = 0;

signals:
    // A failure reported by the system while a step or a property read ran (a COM
    // exception on Windows); the step then gives its empty value.
    void exception(int code, const QString &source, const QString &description, const QString &help);
};
