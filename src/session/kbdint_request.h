#pragma once

#include <QMetaType>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "session/ssh_credentials.h"

// A server's questions on their way from the connecting thread to the window
// and the answers on their way back. The connecting thread waits in short
// steps (wait_answered), looking at its stop flag in between; the window
// answers once, from its own thread.
class KbdintRequest {
public:
    explicit KbdintRequest(KbdintQuestions questions) : m_questions(std::move(questions)) {}
    Q_DISABLE_COPY(KbdintRequest)

    const KbdintQuestions& questions() const { return m_questions; }
    // The user's answers, or nullopt: declined. Only the first call counts.
    void answer(const std::optional<QStringList>& answers);
    // True once answered; waits up to timeout_ms for it.
    bool wait_answered(int timeout_ms);
    std::optional<QStringList> answers() const;

private:
    const KbdintQuestions m_questions;
    mutable std::mutex m_mutex;
    std::condition_variable m_answered_cv;
    bool m_answered = false;
    std::optional<QStringList> m_answers;
};

Q_DECLARE_METATYPE(std::shared_ptr<KbdintRequest>)
