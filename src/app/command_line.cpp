/*
 * Answers the informational command-line options with ready-made text: a scan of the arguments
 * picks the version line or the help, whose database path depends on the build configuration.
 */
#include "app/command_line.h"

#include "build_config.h"

namespace {
QString version_text() {
    // KORVEL_PROGRAM_VERSION must be a string literal, because QStringLiteral builds its data at
    // compile time.
    return QStringLiteral("KorvelSSH %1\n").arg(QStringLiteral(KORVEL_PROGRAM_VERSION));
}

QString help_text() {
    // KORVEL_PACKAGED is read as a value, so it must be defined in every build, as 0 or false when
    // unpackaged.
    const QString data = KORVEL_PACKAGED
                             ? QStringLiteral(
                                   "服务器数据库：~/AppData/Roaming/korvelssh/servers.db"
                                   "（无法创建时为 ~/.korvelssh/servers.db）\n")
                             : QStringLiteral("服务器数据库：程序所在目录的 servers_dev.db\n");
    return QStringLiteral(
               "用法：korvelssh [--help | --version] [Qt 选项]\n"
               "\n"
               "KorvelSSH：通过 SSH 管理 Linux 服务器的桌面程序。\n"
               "不带选项时打开主窗口；其余参数交给 Qt（例如 -platform offscreen）。\n"
               "\n"
               "选项：\n"
               "  -h, --help   显示本帮助并退出\n"
               "  --version    显示版本号并退出\n"
               "\n") +
           data + QStringLiteral("设置文件：~/.korvelssh/\n");
}
}  // namespace

QString informational_answer(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        // Whole, case-sensitive matches in argument order: "--help --version" gives the help,
        // while "--version=1" matches nothing.
        if (argument == QLatin1String("--version")) return version_text();
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            return help_text();
    }
    return QString();
}
