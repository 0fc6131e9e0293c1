// Answers a modal dialog from a test while it runs.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace sveltor::test {

// Which round of waits is current: CancelModalWaits starts a new one.
inline int& ModalWaitRound() {
    static int round = 0;
    return round;
}

// Acts on the next modal window once it is open: a single-shot timer that looks for
// QApplication::activeModalWidget() and tries again until one is there.
inline void WhenModal(std::function<void(QWidget*)> act, int triesLeft = 500) {
    const int round = ModalWaitRound();
    QTimer::singleShot(triesLeft == 500 ? 0 : 10,
                       [act = std::move(act), triesLeft, round]() mutable {
                           if (round != ModalWaitRound())
                               return;
                           if (QWidget* modal = QApplication::activeModalWidget()) {
                               act(modal);
                           } else if (triesLeft > 0) {
                               WhenModal(std::move(act), triesLeft - 1);
                           }
                       });
}

// Stops every wait still looking for a modal window: a test that expected none must not
// leave one to act on the next test's windows.
inline void CancelModalWaits() {
    ++ModalWaitRound();
}

} // namespace sveltor::test
