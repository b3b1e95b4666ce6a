#include <QApplication>
#include <QFont>

#include <curl/curl.h>

#include "app/ssh_client.h"
#include "app/startup.h"
#include "common/app_paths.h"

int main(int argc, char* argv[]) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The path log is written before the application object exists; the home
    // directory is all it needs.
    write_path_log(AppPaths::from_environment());

    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Arial"), 9));

    SSHClient window(AppPaths::from_environment());
    window.show();
    const int code = app.exec();
    curl_global_cleanup();
    return code;
}
