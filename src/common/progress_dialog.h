#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <functional>

#include "common/background_task.h"
#include "common/transfer_progress.h"

class QLabel;
class QProgressBar;
class QPushButton;

// A modal dialog for long work (file transfers, FTP backup): what is being
// copied, files and bytes done, the rate, and "取消". run() does the work on a
// thread of its own and keeps the event loop turning meanwhile, so the window
// repaints and session output keeps arriving while the rest of the program
// stays blocked for input, as during any modal dialog.
class ProgressDialog : public QDialog {
    Q_OBJECT

public:
    // Runs work on a thread of its own and returns once it has returned. The
    // dialog appears only when the work takes longer than a moment; until then
    // input waits. Cancelling (the button, Escape, closing the dialog) only
    // asks progress to stop: run() still waits for the work to end.
    static void run(QWidget* parent, const QString& title, TransferProgress* progress,
                    const std::function<void()>& work);

    // Work the user may walk away from (a connection test): as run(), the
    // dialog saying "正在连接...", but "取消" returns at once, false, leaving
    // the work to end on its own once told to stop (BackgroundTask: the work
    // takes nothing by reference). True when the work returned.
    static bool run_abandonable(QWidget* parent, const QString& title,
                                const BackgroundTask::Work& work);

    // "提示" / "已取消，已完成 {files} 个文件": the box that follows a cancel.
    static void show_cancelled(QWidget* parent, int files);

    // Human-readable byte counts: "512 B", "1.5 KB", "12.3 MB".
    static QString format_bytes(qint64 bytes);

protected:
    void reject() override;

private:
    ProgressDialog(QWidget* parent, const QString& title, TransferProgress* progress);
    void _refresh();

    TransferProgress* m_progress;
    QLabel* m_current;
    QLabel* m_counts;
    QProgressBar* m_bar;
    QPushButton* m_cancel;
    QElapsedTimer m_clock;
    // Set by run_abandonable: what "取消" does instead of asking progress to stop.
    std::function<void()> m_on_cancel;
};
