#include "common/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "build_config.h"

AppPaths::AppPaths(bool packaged, const QString& home, const QString& program_dir,
                   const QString& resource_dir)
    : m_packaged(packaged),
      m_home(home),
      m_program_dir(program_dir),
      m_resource_dir(resource_dir) {}

AppPaths AppPaths::from_environment() {
    // Works before the application object exists (the path log is written first).
    const QString program_dir = QCoreApplication::instance()
                                    ? QCoreApplication::applicationDirPath()
                                    : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    // An installed packaged program reads its shipped files from share/korvelssh;
    // run from the build tree, the program's own directory serves.
    QString resource_dir = program_dir;
    const QString installed = QStringLiteral(KORVEL_INSTALL_RESOURCE_DIR);
    if (KORVEL_PACKAGED && !QFileInfo::exists(QDir(program_dir).filePath("ssh.ico")) &&
        QFileInfo(installed).isDir())
        resource_dir = installed;
    return AppPaths(KORVEL_PACKAGED, QDir::homePath(), program_dir, resource_dir);
}

QString AppPaths::settings_dir() const { return QDir(m_home).filePath(".korvelssh"); }

QString AppPaths::settings_file(const QString& name) const {
    return QDir(settings_dir()).filePath(name);
}
