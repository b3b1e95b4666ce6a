/*
 * Two independent start-up steps: one logs the working directory and the packaged flag under the
 * home folder, the other installs Qt's Chinese texts. A failed log costs only a console line; a
 * failed translation is reported to the caller.
 */
#include "app/startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QTranslator>

#include "common/app_paths.h"
#include "common/console.h"
#include "common/database.h"
#include "common/private_files.h"

void write_path_log(const AppPaths& paths) {
    QFile log(QDir(paths.home()).filePath("ssh_path_debug.log"));
    QString error;
    if (!make_private_file(log.fileName(), &error)) {
        console_line(QStringLiteral("日志写入失败: %1").arg(error));
        return;
    }
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        console_line(QStringLiteral("日志写入失败: %1").arg(log.errorString()));
        return;
    }
    // The two-argument arg() fills both places in one pass, so a folder named "a%2" is logged as
    // it stands.
    const QString text = QStringLiteral("当前工作目录: %1\n是否打包环境: %2\n")
                             .arg(QDir::currentPath(),
                                  paths.packaged() ? QStringLiteral("True") : QStringLiteral("False"));
    const QByteArray bytes = text.toUtf8();
    // write() may only fill QFile's buffer, so a full disk can first show at flush().
    if (log.write(bytes) != bytes.size() || !log.flush())
        console_line(QStringLiteral("日志写入失败: %1").arg(log.errorString()));
}

bool install_qt_translations(QCoreApplication* app, QString* error) {
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    // qt_zh_CN names Qt's own catalogues (qtbase_zh_CN and the others); the
    // translator stays with the application for its whole life.
    auto* translator = new QTranslator(app);
    if (!translator->load(QStringLiteral("qt_zh_CN"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        // Otherwise app, its parent, would keep the unused translator until exit.
        delete translator;
        if (error) *error = QStringLiteral("%1 中没有 Qt 的中文翻译 qt_zh_CN.qm").arg(folder);
        return false;
    }
    return true;
}
