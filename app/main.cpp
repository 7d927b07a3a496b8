#include "app/Application.h"
#include "app/CrashDump.h"
#include "app/Init.h"
#include "core/AppInfo.h"
#include "core/Args.h"
#include "core/Log.h"
#include "platform/HeapTuning.h"
#include "platform/TerminationRequest.h"

#include <QThread>

#include <algorithm>

int main(int argc, char *argv[])
{
    // One heap per core: with a heap per thread, buffers freed on one thread wait
    // there while another thread's heap grows, and a fresh installation peaked some
    // 8 MiB higher for it.
    HeapTuning::limitThreadHeaps(std::max(2, QThread::idealThreadCount()));
    CrashDump::install();
    // Qt 5 already reads every byte-string literal and translation as UTF-8, which is
    // what all literals in this code are.

    // The windows' geometry is in logical pixels: on a 200 % screen Qt doubles it rather
    // than leaving a window of half the size, and draws pictures for that density.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    Application app(argc, argv);
    if (app.quitNow())
        return 0;

    if (Args::crash())
        CrashDump::crashOnRequest();

    Log() << "Vorlix Пелмора. Версия" << AppInfo::version();
    Init::instance();

    // Asked to end from outside (session end, Ctrl+C): end the ordinary way, through Init.
    TerminationRequest termination;
    QObject::connect(&termination, &TerminationRequest::requested, [] {
        Log() << "Termination requested";
        if (Init *init = Init::existing())
            init->deleteLater();
    });
    termination.install();

    const int code = app.exec();
    Log() << "Bye";
    delete Init::existing();
    return code != 0 ? 1 : 0;
}
