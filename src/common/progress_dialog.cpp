/*
 * Runs long work on a background task while the calling function turns an event loop, and shows a
 * modal dialog if the work outlasts a short delay. Both entry points wait in two stages: first
 * without a dialog and with user input held back, then with the dialog open. Progress passes
 * through a TransferProgress that the dialog only polls, and cancelling goes through reject(),
 * which either asks that object to stop or calls the handler set by run_abandonable().
 */
#include "common/progress_dialog.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <thread>

#include "common/dialogs.h"
#include "common/plain_widgets.h"

namespace {

// Work that ends sooner shows no dialog at all.
constexpr int kShowAfterMs = 300;
constexpr int kRefreshMs = 100;

}  // namespace

ProgressDialog::ProgressDialog(QWidget* parent, const QString& title, TransferProgress* progress)
    : QDialog(parent), m_progress(progress) {
    setObjectName(QStringLiteral("progress_dialog"));
    setWindowTitle(title);
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(420);

    auto* layout = new QVBoxLayout(this);
    m_current = new PlainLabel;
    m_current->setObjectName(QStringLiteral("progress_current"));
    m_current->setWordWrap(true);
    m_counts = new PlainLabel;
    m_counts->setObjectName(QStringLiteral("progress_counts"));
    m_bar = new QProgressBar;
    // An empty range makes the bar a busy indicator until _refresh() learns a total.
    m_bar->setRange(0, 0);
    m_cancel = new QPushButton(QStringLiteral("取消"));
    m_cancel->setObjectName(QStringLiteral("progress_cancel"));
    connect(m_cancel, &QPushButton::clicked, this, &ProgressDialog::reject);

    layout->addWidget(m_current);
    layout->addWidget(m_bar);
    layout->addWidget(m_counts);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);

    // Must start before _refresh(), which divides by the elapsed time.
    m_clock.start();
    _refresh();
}

// QDialog::reject() is not called, so the dialog does not close itself; the function that opened
// it hides it once its wait loop ends.
void ProgressDialog::reject() {
    if (m_on_cancel) {
        m_on_cancel();
        return;
    }
    // Stays open (and the window blocked) until the work has stopped.
    m_progress->request_cancel();
    m_cancel->setEnabled(false);
    m_cancel->setText(QStringLiteral("正在取消..."));
}

QString ProgressDialog::format_bytes(qint64 bytes) {
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    // At least one pass is certain here, so unit is a valid index afterwards: 1536 gives 1.5 and
    // unit 0, "1.5 KB". Stopping at unit 3 leaves larger values in TB.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

void ProgressDialog::_refresh() {
    const QString current = m_progress->current();
    m_current->setText(current.isEmpty() ? QStringLiteral("正在连接...")
                                         : QStringLiteral("正在复制：%1").arg(current));
    const qint64 bytes = m_progress->bytes.load();
    const qint64 total = m_progress->total_bytes.load();
    // At least one millisecond is assumed, since the constructor's call can come at elapsed time 0
    // and would divide by zero.
    const double seconds = std::max<qint64>(m_clock.elapsed(), 1) / 1000.0;
    m_counts->setText(QStringLiteral("已完成 %1 个文件，%2，%3/s")
                          .arg(m_progress->files.load())
                          .arg(format_bytes(bytes))
                          .arg(format_bytes(static_cast<qint64>(bytes / seconds))));
    if (total > 0) {
        // A fixed scale of thousandths, because the bar takes int values and byte totals may not
        // fit: 300 of 1200 bytes gives 250. The cap holds the bar at full if more bytes than the
        // total are counted.
        m_bar->setRange(0, 1000);
        m_bar->setValue(static_cast<int>(std::min<qint64>(1000, bytes * 1000 / total)));
    }
}

void ProgressDialog::show_cancelled(QWidget* parent, int files) {
    Dialogs::information(parent, QStringLiteral("提示"),
                         QStringLiteral("已取消，已完成 %1 个文件").arg(files));
}

void ProgressDialog::run(QWidget* parent, const QString& title, TransferProgress* progress,
                         const std::function<void()>& work) {
    // Waited for to the end, so the work may use what the caller holds.
    BackgroundTask task([&work](const std::atomic<bool>&) { work(); });

    // A moment without the dialog: input waits meanwhile, as it would behind it.
    QTimer show_timer;
    show_timer.setSingleShot(true);
    // Ends only the wait, not the work: wait() then returns false and the dialog stage begins.
    QObject::connect(&show_timer, &QTimer::timeout, [&task] { task.stop_waiting(); });
    show_timer.start(kShowAfterMs);
    if (task.wait(QEventLoop::ExcludeUserInputEvents)) return;

    ProgressDialog dialog(parent, title, progress);
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, &dialog, &ProgressDialog::_refresh);
    refresh.start(kRefreshMs);
    dialog.show();
    // A wait that ends early is simply resumed, because work may use the caller's data and must
    // have finished before this function returns.
    while (!task.wait()) {
    }
    dialog.hide();
}

bool ProgressDialog::run_abandonable(QWidget* parent, const QString& title,
                                     const BackgroundTask::Work& work) {
    BackgroundTask task(work);

    // A moment without the dialog: input waits meanwhile, as it would behind it.
    QTimer show_timer;
    show_timer.setSingleShot(true);
    QObject::connect(&show_timer, &QTimer::timeout, [&task] { task.stop_waiting(); });
    show_timer.start(kShowAfterMs);
    if (task.wait(QEventLoop::ExcludeUserInputEvents)) return true;

    TransferProgress progress;  // nothing to count: the dialog says "正在连接..."
    ProgressDialog dialog(parent, title, &progress);
    dialog.m_counts->hide();
    bool cancelled = false;
    // The flag is set before the wait is stopped, so the loop below sees it and does not wait
    // again. Unlike in run(), no stop request goes through progress, which the work never
    // receives.
    dialog.m_on_cancel = [&cancelled, &task] {
        cancelled = true;
        task.stop_waiting();
    };
    // No refresh timer is needed: the constructor has already filled in the text, and nothing
    // updates this progress object.
    dialog.show();
    while (!cancelled && !task.wait()) {
    }
    dialog.hide();
    // A cancelled task still running is told to stop and left to end by itself.
    return !cancelled;
}
