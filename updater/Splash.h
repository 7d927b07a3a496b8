#pragma once

#include <QLabel>
#include <QString>

class QProgressBar;

// The small borderless picture window that stays on top of the desktop while the
// update runs and shows the update driver's latest status line. It is visible as soon
// as it is constructed, takes no input except a text link, and lives until the
// start-up code deletes it when the update step ends (the driver is its child and
// goes with it).
//
// The status line is rich text whenever the text carries markup (the driver colours
// the figure of its progress line that way). The progress bar's value follows every
// status line, but the bar itself is never shown.
class Splash : public QLabel {
    Q_OBJECT
public:
    static constexpr char facePicture[] = ":/splash.png";
    static constexpr char progressPicture[] = ":/progress.png";
    static constexpr char checkingText[] = "Проверка обновлений. Пожалуйста, подождите";
    // A link to this target in a status line ends the run.
    static constexpr char quitLink[] = "#quit";
    static constexpr int progressMaximum = 1000;
    static constexpr int statusFontPixelSize = 12;

    // Builds and shows the window; the start-up code passes no parent.
    explicit Splash(QWidget *parent);

public slots:
    // Shows `txt` as the status line and sets the progress value (per mille, 0 to 1000).
    void downloadInfo(QString txt, int progressBar);
    // "#quit" emits signalQuit(); any other link does nothing.
    void slotlinkActivated(QString link);

signals:
    // The user asked to end the run. The start-up code, which made this window, connects
    // it to its own deferred deletion: this window knows nothing of the orchestrator.
    void signalQuit();

private:
    QProgressBar *progressBar;
    QLabel *label;
};
