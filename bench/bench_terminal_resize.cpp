// Width changes with a full scrollback: the terminal view (offscreen, at the
// window's 1200 x 600) holds N lines of output and is dragged across 30
// widths, one step per event-loop turn, as a window edge dragged by the user.
// Reports the largest event-loop gap (the resize, its layout and paint), the
// whole drag, and the process's resident memory before and after; then the
// same drag on the core alone. Asserts nothing.
//
//   bench_terminal_resize [--lines N] [--cases plain,colour]
//
// The cases: plain (lines of 70-150 ASCII characters) and colour (a 256-colour
// SGR change on every cell and a combining mark on every tenth, the costliest
// content per line).
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <random>

#include "terminal/terminal_emulator.h"
#include "terminal/terminal_view.h"

namespace {

long rss_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

QByteArray make_lines(const QString& kind, int count) {
    std::mt19937 rng(7);
    QByteArray out;
    for (int line = 0; line < count; ++line) {
        const int length = 70 + static_cast<int>(rng() % 81);
        for (int i = 0; i < length; ++i) {
            const char ch = static_cast<char>('a' + rng() % 26);
            if (kind == QLatin1String("colour")) {
                out += "\x1b[38;5;" + QByteArray::number(static_cast<int>(rng() % 256)) + "m";
                out += ch;
                if (i % 10 == 0) out += "\xcc\x81";
            } else {
                out += ch;
            }
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

struct Drag {
    double largest_ms = 0;
    double total_ms = 0;
};

QList<int> widths() {
    QList<int> out;
    for (int i = 0; i < 30; ++i) out << 1200 - i * 23;
    return out;
}

Drag drag_view(TerminalView* view) {
    Drag drag;
    QElapsedTimer whole;
    whole.start();
    for (int width : widths()) {
        QElapsedTimer step;
        step.start();
        view->resize(width, 600);
        QApplication::processEvents();
        view->repaint();
        drag.largest_ms = std::max(drag.largest_ms, step.nsecsElapsed() / 1e6);
    }
    drag.total_ms = whole.nsecsElapsed() / 1e6;
    return drag;
}

Drag drag_core(TerminalEmulator* emulator) {
    Drag drag;
    QElapsedTimer whole;
    whole.start();
    for (int width : widths()) {
        QElapsedTimer step;
        step.start();
        emulator->resize(emulator->rows(), width / 8);
        // What a paint reads: the rows on show.
        for (int r = 0; r < emulator->rows(); ++r)
            (void)emulator->scrollback(emulator->scrollback_size() - 1 - r);
        drag.largest_ms = std::max(drag.largest_ms, step.nsecsElapsed() / 1e6);
    }
    drag.total_ms = whole.nsecsElapsed() / 1e6;
    return drag;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"lines", "lines of output", "N", "100000"});
    parser.addOption({"cases", "plain,colour", "list", "plain,colour"});
    parser.process(app);
    const int lines = parser.value("lines").toInt();

    std::printf(
        "| case | lines | where | scrollback rows | largest gap ms | drag ms | RSS before MiB | "
        "RSS after MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const QString& kind : parser.value("cases").split(',')) {
        const QByteArray output = make_lines(kind, lines);
        {
            TerminalView view;
            view.set_scrollback_lines(lines);
            view.resize(1200, 600);
            view.show();
            for (int at = 0; at < output.size(); at += 65536)
                view.feed(QString::fromUtf8(output.mid(at, 65536)));
            view.flush();
            QApplication::processEvents();
            const long before = rss_kib();
            const Drag drag = drag_view(&view);
            const long after = rss_kib();
            std::printf("| %s | %d | view | %d | %.1f | %.0f | %ld | %ld |\n", qPrintable(kind),
                        lines, view.emulator()->scrollback_size(), drag.largest_ms, drag.total_ms,
                        before / 1024, after / 1024);
        }
        {
            TerminalEmulator emulator(30, 150, lines);
            for (int at = 0; at < output.size(); at += 65536) emulator.feed(output.mid(at, 65536));
            const long before = rss_kib();
            const Drag drag = drag_core(&emulator);
            const long after = rss_kib();
            std::printf("| %s | %d | core | %d | %.1f | %.0f | %ld | %ld |\n", qPrintable(kind),
                        lines, emulator.scrollback_size(), drag.largest_ms, drag.total_ms,
                        before / 1024, after / 1024);
        }
        std::fflush(stdout);
    }
    return 0;
}
