#pragma once

#include <QObject>
#include <QSharedMemory>
#include <QString>
#include <QTimer>

// The client environment's side of the automatic sign-in: a login and a password MD5
// in the shared memory segment that a starting launcher reads. The segment exists as
// long as this object holds it, as it does while the client environment runs.
class CredentialsHolder : public QObject {
    Q_OBJECT
public:
    CredentialsHolder(const QString &login, const QString &passwordMd5, QObject *parent = nullptr);
    ~CredentialsHolder() override;

    // Creates the segment and fills it. False, with error(), when another live program
    // holds the segment already or the system refuses it.
    bool publish();
    // Lets go of the segment after `seconds`, then emits finished().
    void holdFor(int seconds);
    QString error() const { return errorText; }

    // The segment's contents: {"login", "password"} as the launcher reads them.
    static QByteArray contents(const QString &login, const QString &passwordMd5);

signals:
    void finished();

private:
    bool create(int size);

    QString login;
    QString passwordMd5;
    QSharedMemory segment;
    QTimer holdTimer;
    QString errorText;
};
