#pragma once

#include <QObject>

#include <memory>

// The system or the user asking the program to end (a session ending, a service
// manager stopping it, Ctrl+C in a terminal), delivered on the event loop so that
// the run can end the ordinary way. One per process.
class TerminationRequest : public QObject {
    Q_OBJECT
public:
    explicit TerminationRequest(QObject *parent = nullptr);
    ~TerminationRequest() override;

    // Starts watching. False when the system would not let it.
    bool install();

signals:
    void requested();

private:
    void readPending();

    struct Private;
    std::unique_ptr<Private> d;
};
