#include <curl/curl.h>

#include <QApplication>
#include <QFont>
#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/ssh_client.h"
#include "app/startup.h"
#include "common/app_paths.h"
#include "common/console.h"
#include "session/ssh_thread.h"

int main(int argc, char* argv[]) {
    // "--version" and "--help" answer on standard output and end there: no
    // path log, no application object, no display needed.
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const QString answer = informational_answer(arguments);
    if (!answer.isEmpty()) {
        const QByteArray bytes = answer.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The path log is written before the application object exists; the home
    // directory is all it needs.
    write_path_log(AppPaths::from_environment());

    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Arial"), 9));
    // Qt's own texts (box buttons, file dialogs) in Chinese like the rest.
    QString translation_error;
    if (!install_qt_translations(&app, &translation_error)) console_line(translation_error);

    SSHClient window(AppPaths::from_environment());
    window.show();
    const int code = app.exec();
    // A session worker left to finish on its own (it outran the window's wait
    // as the window closed) gets a moment more; one that still runs then must
    // not meet libraries being torn down under it, so the process ends here.
    if (!SSHThread::wait_for_all(3000)) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    curl_global_cleanup();
    return code;
}
