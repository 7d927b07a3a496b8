#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

class QWidget;
struct SharedCredentials;

// The start-up orchestrator: runs the update step, then the login step. One per
// process. Deleting it (always deferred: Init::instance()->deleteLater()) ends the
// run, since its destruction quits the event loop.
class Init : public QObject {
    Q_OBJECT
public:
    // The orchestrator, made on first use.
    static Init *instance();
    // The orchestrator if it still exists; never makes one.
    static Init *existing();

    ~Init() override;

    // Shows the login window, or the automatic sign-in when the client environment left
    // credentials; the window is shown once they have been read, off the GUI thread.
    void showLogin();

public slots:
    void update();
    void updateFinished();

private:
    Init();
    void dropUpdateStep();
    // The rest of showLogin(), once the shared credentials have been read.
    void showLoginWith(const SharedCredentials &credentials);

    QPoint splashPos;
    QPointer<QWidget> splash;        // the update splash window
    QPointer<QObject> checker;       // the update driver; a child of the splash when there is one
    QPointer<QWidget> loginWindow;   // the login window
};
