// PLACEHOLDER: being written; replace entirely.
#include "platform/BroadcastMessage.h"
struct BroadcastMessage::Private {};
BroadcastMessage::BroadcastMessage(const QString &name, QObject *parent) : QObject(parent), messageName(name) {}
BroadcastMessage::~BroadcastMessage() = default;
quint32 BroadcastMessage::registeredId(const QString &) { return 0; }
bool BroadcastMessage::post(const QString &, quint32, qint64) { return false; }
bool BroadcastMessage::listen() { return false; }
