#pragma once

#include <QObject>
#include <QString>

#include <memory>

// A message that the service's programs broadcast to each other by name, with a
// code (wParam) and a value (lParam). Posting reaches every program of the same
// user that listens for the name, the poster included when it listens, once per
// post; posting when nobody listens is harmless.
class BroadcastMessage : public QObject {
    Q_OBJECT
public:
    explicit BroadcastMessage(const QString &name, QObject *parent = nullptr);
    ~BroadcastMessage() override;

    const QString &name() const { return messageName; }

    // The id the system gives the name; the same in every process of the session.
    static quint32 registeredId(const QString &name);

    // Broadcasts one message. False when it could not be handed to the system.
    static bool post(const QString &name, quint32 wParam, qint64 lParam = 0);

    // Starts delivering received() for this name. False when the system channel
    // is unavailable (then nothing will arrive).
    bool listen();

signals:
    void received(quint32 wParam, qint64 lParam);

private:
    struct Private;
    QString messageName;
    std::unique_ptr<Private> d;
};
