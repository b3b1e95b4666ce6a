// Opening the server manager over 10,000 stored servers, and typing into its
// search box one character at a time. Prints timings; asserts nothing.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <cstdio>

#include "common/app_paths.h"
#include "common/console.h"
#include "common/database.h"
#include "common/password_protector.h"
#include "common/server_database.h"
#include "servers/server_manager.h"

namespace {
constexpr int server_count = 10000;

// Milliseconds with their fraction, since a keystroke can take less than one. Reading does not
// stop the timer, so later calls give larger values until it is restarted.
double ms(const QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

// Fills the database with server_count rows inside one transaction, so the inserts do not each pay
// for a commit. Returns false at the first failure, before commit() is reached.
bool seed(const AppPaths& paths, const QString& db_path) {
    init_database(db_path);
    const PasswordProtector protector = PasswordProtector::for_paths(paths);
    Database db(db_path);
    if (!db.begin()) return false;
    for (int n = 1; n <= server_count; ++n) {
        const auto password = protector.protect(QStringLiteral("password-%1").arg(n), nullptr);
        if (!password ||
            !db.exec(QStringLiteral("INSERT INTO servers (name, ip, username, port, password) "
                                    "VALUES (?, ?, ?, ?, ?)"),
                     {QStringLiteral("服务器-%1").arg(n),
                      QStringLiteral("10.%1.%2.%3").arg(n / 65536).arg(n / 256 % 256).arg(n % 256),
                      QStringLiteral("user%1").arg(n % 97), 22, *password})) {
            std::fprintf(stderr, "seeding failed: %s\n", qPrintable(db.error()));
            return false;
        }
    }
    return db.commit();
}
}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when constructed. A value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    set_console_sink([](const QString&) {});

    // Declared before the manager so that it is destroyed after it: the destructor deletes the
    // directory holding the database.
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("home");
    QDir(dir.path()).mkpath("program");
    const AppPaths paths(false, dir.filePath("home"), dir.filePath("program"), dir.path());
    const QString db_path = QDir(dir.filePath("program")).absoluteFilePath("servers_dev.db");
    if (!seed(paths, db_path)) return 1;

    QElapsedTimer timer;
    timer.start();
    ServerManager manager(paths, nullptr);
    const double built = ms(timer);
    manager.show();
    // show() leaves painting to the event loop, so the events are run here to count it.
    app.processEvents();
    std::printf("%d servers: open %.1f ms (built %.1f ms, shown and painted %.1f ms)\n",
                server_count, ms(timer), built, ms(timer) - built);

    auto* search = manager.findChild<QLineEdit*>("search_input");
    const QString typed = QStringLiteral("user42 服务器-99");
    double total = 0;
    double worst = 0;
    for (const QChar c : typed) {
        timer.restart();
        search->insert(QString(c));
        app.processEvents();
        // Taken before printing, so terminal output does not count towards the keystroke.
        const double elapsed = ms(timer);
        total += elapsed;
        worst = qMax(worst, elapsed);
        std::printf("  typed \"%s\": %.2f ms, %d listed\n", qPrintable(search->text()), elapsed,
                    manager.model().count());
    }
    // Removes "-99" again, one character at a time; these times stay out of the mean and the
    // worst.
    for (int i = 0; i < 3; ++i) {
        timer.restart();
        search->backspace();
        app.processEvents();
        std::printf("  erased to \"%s\": %.2f ms, %d listed\n", qPrintable(search->text()),
                    ms(timer), manager.model().count());
    }
    timer.restart();
    search->clear();
    app.processEvents();
    std::printf("  cleared: %.2f ms, %d listed\n", ms(timer), manager.model().count());
    std::printf("per keystroke: mean %.2f ms, worst %.2f ms\n", total / typed.size(), worst);

    // The search box is empty again here, so the reload is timed without a search text.
    timer.restart();
    manager.load_servers();
    app.processEvents();
    std::printf("reload after a change: %.1f ms\n", ms(timer));
    return 0;
}
