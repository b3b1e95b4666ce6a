// Start-up with the command catalogue: from process start to the main window
// shown with its catalogue loaded from the reference catalogue server (a CA made
// for the run, 127.0.0.1), against the same program whose catalogue endpoint
// is unreachable (nothing listens), and against curl fetching the catalogue
// once with the same signed request. Runs each alternately and prints medians;
// asserts nothing.
//
//   bench_startup [--runs N]
//
// Each window run is this program started again with --child: it builds the
// window as main.cpp does (offscreen), shows it and prints the monotonic clock.
#include <time.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include <curl/curl.h>

#include "app/ssh_client.h"
#include "app/startup.h"
#include "catalogue/catalogue_client.h"
#include "common/console.h"
#include "support/catalogue_test_server.h"
#include "support/test_home.h"
#include "support/test_window.h"

namespace {

qint64 monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The program's start, as main.cpp does it, with the given home.
int run_child(int argc, char** argv, const QString& home, const QString& program_dir) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const AppPaths paths(false, home, program_dir, program_dir);
    write_path_log(paths);
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Arial"), 9));
    if (qEnvironmentVariableIsEmpty("KORVEL_BENCH_VERBOSE")) set_console_sink([](const QString&) {});
    SSHClient window(paths);
    window.show();
    QCoreApplication::processEvents();
    std::printf("shown_ns=%lld categories=%d\n", static_cast<long long>(monotonic_ns()),
                window.category_list->count());
    curl_global_cleanup();
    return 0;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? -1 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Seconds from starting the child until it showed its window; -1 on failure.
double time_window(const QString& program, const TestHome& home, int* categories) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.home());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    const qint64 start = monotonic_ns();
    child.start(program, {QStringLiteral("--child"), home.home(), home.program_dir()});
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const QRegularExpression re(QStringLiteral("shown_ns=(\\d+) categories=(\\d+)"));
    const QRegularExpressionMatch m = re.match(out);
    if (!m.hasMatch()) return -1;
    *categories = m.captured(2).toInt();
    if (!qEnvironmentVariableIsEmpty("KORVEL_BENCH_VERBOSE"))
        std::fprintf(stderr, "%s%s", qPrintable(out), child.readAllStandardError().constData());
    return (m.captured(1).toLongLong() - start) / 1e9;
}

// Seconds for one curl run fetching the catalogue as the program's first request does.
double time_curl(const CatalogueTestServer& server, const Config& config) {
    const QString timestamp = CatalogueClient::timestamp_for(
        QDateTime::currentSecsSinceEpoch(), config.catalogue_period);
    QProcess curl;
    const QStringList args = {
        QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("-o"),
        QStringLiteral("/dev/null"), QStringLiteral("--cacert"), server.ca_file(),
        QStringLiteral("-u"), config.catalogue_user + ':' + config.catalogue_password,
        QStringLiteral("-H"),
        "X-App-Signature: " + CatalogueClient::signature_for(config.catalogue_secret, timestamp),
        QStringLiteral("-H"), "X-Timestamp: " + timestamp, server.url()};
    const qint64 start = monotonic_ns();
    curl.start(QStringLiteral("curl"), args);
    if (!curl.waitForFinished(60000) || curl.exitCode() != 0) return -1;
    return (monotonic_ns() - start) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && QByteArray(argv[1]) == "--child")
        return run_child(argc, argv, argv[2], argv[3]);

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption runs_opt("runs", "runs of each", "n", "5");
    parser.addOption(runs_opt);
    parser.process(app);
    const int runs = parser.value(runs_opt).toInt();

    CatalogueTestServer server;
    QString error;
    if (!server.start(CatalogueTestServer::Options(), &error)) {
        std::fprintf(stderr, "catalogue server: %s\n", qPrintable(error));
        return 1;
    }
    TestHome with_catalogue;
    write_test_config(with_catalogue, server.url(), server.ca_file());
    TestHome without_catalogue;
    write_test_config(without_catalogue);  // a port where nothing listens
    const Config config = server.config();
    const QString program = QCoreApplication::applicationFilePath();

    QList<double> loaded;
    QList<double> empty;
    QList<double> curl;
    int categories = 0;
    int empty_categories = 0;
    for (int i = 0; i < runs; ++i) {
        loaded << time_window(program, with_catalogue, &categories);
        empty << time_window(program, without_catalogue, &empty_categories);
        curl << time_curl(server, config);
    }
    if (loaded.contains(-1) || empty.contains(-1) || curl.contains(-1) || categories == 0) {
        std::fprintf(stderr, "a run failed (categories loaded: %d)\n", categories);
        return 1;
    }
    const double overhead = median(loaded) - median(empty);
    std::printf("runs=%d loaded_s=%.3f empty_s=%.3f overhead_s=%.3f curl_s=%.3f ratio=%.2f "
                "categories=%d empty_categories=%d\n",
                runs, median(loaded), median(empty), overhead, median(curl),
                overhead / median(curl), categories, empty_categories);
    return 0;
}
